/*
 * viewLanguageSimTest.cpp --
 *
 *    The registry view determination and the language value, on simulated
 *    machines of the kinds only the simulation can be: kernel32 without the
 *    functions asked for, failing calls, and users of every language (the
 *    64-bit and WOW64 processes are in viewTest.cpp).
 */

#include "win/faults.h"
#include "logicFixture.h"
#include "winsim/winsim.h"

namespace {

using ::testing::ElementsAreArray;
using winsim::System;

// lines is the number of log lines the determination writes: three when it runs through, one when
// it stops at kernel32.
struct ViewCase {
   const char *name;
   System::Wow64 wow64;
   bool kernel32Found;
   win::DWORD expected;
   size_t lines;
};

class ViewTest : public LogicTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(ViewTest, DeterminedOnceWithItsLines) {
   const ViewCase &c = GetParam();
   System system = winsim::GetSystem();
   system.wow64 = c.wow64;
   system.kernel32Found = c.kernel32Found;
   winsim::SetSystem(system);

   // Computed after SetSystem, because the expected lines depend on the machine as it is now set.
   std::vector<std::string> expected = ViewLines();
   // Asserted, since the checks below index into the vector and a shorter one would be read past
   // its end.
   ASSERT_EQ(expected.size(), c.lines);
   if (c.lines == 3) {
      EXPECT_EQ(expected[2], Format("Registry redirect: using 0x%08x\n", c.expected));
   }
   if (c.wow64 == System::Wow64::Absent) {
      EXPECT_EQ(expected[1], Format("Registry redirect: found IsWow64Process %p\n", nullptr));
   }
   if (!c.kernel32Found) {
      EXPECT_EQ(expected[0], Format("Registry redirect: found kernel32 %p\n", nullptr));
   }

   ExpectViewDeterminedOnce(c.expected, expected);
}

// All three expect 0, no special view, for different reasons. In the last case the process is set
// as WOW64, yet without kernel32 the question cannot be asked.
INSTANTIATE_TEST_SUITE_P(
    Machines, ViewTest,
    ::testing::Values(ViewCase{"notExported", System::Wow64::Absent, true, 0, 3},
                      ViewCase{"callFails", System::Wow64::Fails, true, 0, 3},
                      ViewCase{"noKernel32", System::Wow64::Yes, false, 0, 1}),
    [](const ::testing::TestParamInfo<ViewCase> &info) { return std::string(info.param.name); });

// An empty uiLangId stands for a kernel32 that does not export the user language function.
struct LanguageCase {
   const char *name;
   int majorVersion;
   win::LANGID defaultLangId;
   std::optional<win::LANGID> uiLangId;
   const char *expected;
};

class LanguageTest : public LogicTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageTest, WritesTheCodeWithItsNul) {
   const LanguageCase &c = GetParam();
   System system = winsim::GetSystem();
   system.majorVersion = c.majorVersion;
   system.defaultLangId = c.defaultLangId;
   system.uiLangId = c.uiLangId;
   winsim::SetSystem(system);
   // The old value is longer than any code written, so remains of it would show in the comparison.
   testbed::SetValue(kLangKey, "Lang", testbed::Text("XXXXXXXX"));
   KnowView();

   SBSetLanguage();

   EXPECT_THAT(TakeLog(), ::testing::IsEmpty());
   std::optional<testbed::Value> lang = testbed::GetValue(kLangKey, "Lang");
   ASSERT_TRUE(lang.has_value());
   EXPECT_EQ(*lang, testbed::Text(c.expected));
   EXPECT_EQ(lang->data.size(), 8u); /* 4 ANSI bytes stored as UTF-16LE */
}

// The low ten bits of a LANGID are its primary language: 0x0807 and 0xFC07 both give 0x007,
// German, and 0x0411 gives 0x011, Japanese. Others, such as French 0x00C, become ENU. Versions 3
// and 4 take the default language, version 5 and up the user's. In functionMissing the default is
// German but the result is ENU, so there is no falling back to it.
INSTANTIATE_TEST_SUITE_P(
    Users, LanguageTest,
    ::testing::Values(LanguageCase{"germanGermany", 10, 0x0409, 0x0407, "DEU"},
                      LanguageCase{"germanSwitzerland", 6, 0x0409, 0x0807, "DEU"},
                      LanguageCase{"japanese", 10, 0x0409, 0x0411, "JPN"},
                      LanguageCase{"french", 10, 0x0407, 0x040C, "ENU"},
                      LanguageCase{"english", 5, 0x0411, 0x0409, "ENU"},
                      LanguageCase{"neutralGermanUpperBits", 10, 0x0409, 0xFC07, "DEU"},
                      LanguageCase{"version4UsesDefaultLanguage", 4, 0x0407, 0x0411, "DEU"},
                      LanguageCase{"version3UsesDefaultLanguage", 3, 0x0411, 0x0409, "JPN"},
                      LanguageCase{"functionMissing", 10, 0x0407, std::nullopt, "ENU"}),
    [](const ::testing::TestParamInfo<LanguageCase> &info) {
       return std::string(info.param.name);
    });

// The user's language is German, so ENU shows that it could not be read. KnowView is not called,
// which is why the single view line is in the log.
TEST_F(LogicTest, LanguageWithoutKernel32IsEnglish) {
   System system = winsim::GetSystem();
   system.kernel32Found = false;
   system.uiLangId = 0x0407;
   winsim::SetSystem(system);
   testbed::CreateKey(kLangKey);

   SBSetLanguage();

   EXPECT_THAT(TakeLog(),
               ElementsAreArray({Format("Registry redirect: found kernel32 %p\n", nullptr)}));
   EXPECT_EQ(testbed::GetValue(kLangKey, "Lang"), testbed::Text("ENU"));
}

// The key is opened before the language is worked out, so GetVersion is not called at all. The 2
// is ERROR_FILE_NOT_FOUND.
TEST_F(LogicTest, LanguageKeyAbsentIsOpenedNotCreated) {
   SBSetLanguage();

   EXPECT_THAT(TakeLog(),
               ElementsAreArray(Concat(
                   ViewLines(), {"Could not open registry path: SOFTWARE\\Scribant, ret = 2\n"})));
   EXPECT_FALSE(testbed::KeyExists(kLangKey));
   EXPECT_EQ(faults::CallCount(faults::Op::GetVersion), 0u);
}

// The earlier value differs from the ENU fallback and must survive the failed write unchanged.
TEST_F(LogicTest, LanguageSetFailingIsLoggedAndTheKeyClosed) {
   testbed::SetValue(kLangKey, "Lang", testbed::Text("JPN"));
   KnowView();
   faults::FailCall(faults::Op::RegSetValueExA, 1, win::ERROR_ACCESS_DENIED);

   SBSetLanguage();

   EXPECT_THAT(TakeLog(),
               ElementsAreArray({"Could not set the language registry entry for Scribant.\n"}));
   EXPECT_EQ(testbed::GetValue(kLangKey, "Lang"), testbed::Text("JPN"));
}

// The key exists here, so the 5, ERROR_ACCESS_DENIED, comes from the injected failure. The message
// is the one for an absent key, and the code is what tells the two apart.
TEST_F(LogicTest, LanguageKeyNotWritableLogsTheCode) {
   testbed::CreateKey(kLangKey);
   KnowView();
   faults::FailCall(faults::Op::RegOpenKeyExA, 1, win::ERROR_ACCESS_DENIED);

   SBSetLanguage();

   EXPECT_THAT(TakeLog(),
               ElementsAreArray({"Could not open registry path: SOFTWARE\\Scribant, ret = 5\n"}));
}

}  // namespace
