/*
 * viewTest.cpp --
 *
 *    The registry view of a 64-bit and of a WOW64 process, on any tests'
 *    machine: the simulation plays both; a real one plays the process its
 *    build makes (the 64-bit build native, the 32-bit one under WOW64) and
 *    skips the other.
 */

#include "logicFixture.h"
#include "win/faults.h"

namespace {

using ::testing::ElementsAreArray;

struct ProcessViewCase {
   const char *name;
   bool wow64;
   win::DWORD expected;
};

class ProcessViewTest : public LogicTest, public ::testing::WithParamInterface<ProcessViewCase> {};

TEST_P(ProcessViewTest, DeterminedOnceWithItsLines) {
   const ProcessViewCase &c = GetParam();
   if (!testbed::SetWow64(c.wow64)) {
      GTEST_SKIP() << "Cannot: this build's process is " << (c.wow64 ? "not " : "")
                   << "under WOW64";
   }

   std::vector<std::string> expected = ViewLines();
   ASSERT_EQ(expected.size(), 3u);
   EXPECT_EQ(expected[2], Format("Registry redirect: using 0x%08x\n", c.expected));

   ExpectViewDeterminedOnce(c.expected, expected);
}

INSTANTIATE_TEST_SUITE_P(Processes, ProcessViewTest,
                         ::testing::Values(ProcessViewCase{"native64", false, 0},
                                           ProcessViewCase{"wow64", true, 0x100}),
                         [](const ::testing::TestParamInfo<ProcessViewCase> &info) {
                            return std::string(info.param.name);
                         });

/* A WOW64 process, where this machine can run one; false after skipping the test. */
#define UNDER_WOW64()                                                    \
   if (!testbed::SetWow64(true)) {                                       \
      GTEST_SKIP() << "Cannot: this build's process is not under WOW64"; \
   }

TEST_F(LogicTest, WowViewLandsInTheNativeView) {
   UNDER_WOW64();
   testbed::CreateKey(kLangKey);

   SBSetLanguage();

   EXPECT_TRUE(testbed::GetValue(kLangKey, "Lang").has_value());
   EXPECT_FALSE(testbed::KeyExists("SOFTWARE\\WOW6432Node\\Scribant"));
}

TEST_F(LogicTest, WowProcessWithoutTheViewBitsIsRedirected) {
   /* What the plug-in would do if it forgot the view: the value lands elsewhere. */
   UNDER_WOW64();
   testbed::CreateKey(kLangKey);
   registryViewKnown = true; /* view bits forced to 0 */

   SBSetLanguage();

   EXPECT_FALSE(testbed::GetValue(kLangKey, "Lang").has_value());
   EXPECT_THAT(TakeLog(),
               ElementsAreArray({"Could not open registry path: SOFTWARE\\Scribant, ret = 2\n"}));
}

}  // namespace
