/*
 * registryTest.cpp --
 *
 *    The registry calls as Windows answers them: byte counts of the ANSI
 *    query, ERROR_MORE_DATA, the appended NUL, what a failed query leaves
 *    alone, access rights, the WOW64 view, keys created with their parents.
 */

#include <cstring>

#include "machineTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using win::HKEY;

const char kKey[] = "SOFTWARE\\Scribant\\SBAutoConnect";

HKEY Open(const char *path, win::REGSAM access) {
   win::HKEY key = nullptr;
   EXPECT_EQ(win::RegOpenKeyExA(win::LocalMachine(), path, 0, access, &key), win::ERROR_SUCCESS)
       << path;
   return key;
}

/* --- RegQueryValueExA ------------------------------------------------------- */

struct QueryCase {
   const char *name;
   winsim::Value stored;
   bool withData;   /* a buffer, or data NULL */
   win::DWORD size; /* in */
   win::LONG rc;
   win::DWORD sizeOut;
   std::string buffer; /* the buffer afterwards; '#' stands for an untouched byte */
};

std::vector<QueryCase> QueryCases() {
   using winsim::Value;
   return {
       {"TextWithNul", MakeValue(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), true, 8,
        win::ERROR_SUCCESS, 5, std::string("COM3\0###", 8)},
       {"TextExactFit", MakeValue(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), true, 5,
        win::ERROR_SUCCESS, 5, std::string("COM3\0###", 8)},
       {"TextTooSmall", MakeValue(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), true, 4,
        win::ERROR_MORE_DATA, 5, "########"},
       {"TextSizeOnly", MakeValue(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), false, 0,
        win::ERROR_SUCCESS, 5, "########"},
       {"NoNulGetsOneNotCounted", MakeValue(win::REG_SZ, Utf16(u"COM3")), true, 8,
        win::ERROR_SUCCESS, 4, std::string("COM3\0###", 8)},
       {"NoNulNoRoomForIt", MakeValue(win::REG_SZ, Utf16(u"COM3")), true, 4, win::ERROR_SUCCESS, 4,
        "COM3####"},
       {"InnerNulKept", MakeValue(win::REG_SZ, Utf16(std::u16string(u"a\0b\0", 4))), true, 8,
        win::ERROR_SUCCESS, 4, std::string("a\0b\0####", 8)},
       {"EmptyWithoutNul", MakeValue(win::REG_SZ, {}), true, 8, win::ERROR_SUCCESS, 0,
        std::string("\0#######", 8)},
       {"ExpandNotExpanded", MakeValue(win::REG_EXPAND_SZ, Utf16(std::u16string(u"%T%\0", 4))),
        true, 8, win::ERROR_SUCCESS, 4, std::string("%T%\0####", 8)},
       {"MultiCountedInAnsi", MakeValue(win::REG_MULTI_SZ, Utf16(std::u16string(u"a\0bc\0\0", 6))),
        true, 8, win::ERROR_SUCCESS, 6, std::string("a\0bc\0\0##", 8)},
       {"AnsiOfWindows1252", MakeValue(win::REG_SZ, Utf16(std::u16string(u"\u00e9\u20ac\0", 3))),
        true, 8, win::ERROR_SUCCESS, 3, std::string("\xe9\x80\0#####", 8)},
       {"NotInCodePage", MakeValue(win::REG_SZ, Utf16(std::u16string(u"\u3042\0", 2))), true, 8,
        win::ERROR_SUCCESS, 2, std::string("?\0######", 8)},
       {"DwordFits", winsim::DwordValue(0x01020304), true, 4, win::ERROR_SUCCESS, 4,
        "\x04\x03\x02\x01####"},
       {"DwordTooSmall", winsim::DwordValue(7), true, 2, win::ERROR_MORE_DATA, 4, "########"},
       {"BinaryGetsNoNul", MakeValue(win::REG_BINARY, {1, 2, 3}), true, 8, win::ERROR_SUCCESS, 3,
        "\x01\x02\x03#####"},
       {"BinaryTooSmall", MakeValue(win::REG_BINARY, {1, 2, 3}), true, 0, win::ERROR_MORE_DATA, 3,
        "########"},
   };
}

class QueryTest : public MachineTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, AnswersAsWindows) {
   const QueryCase &c = GetParam();
   winsim::SetValue(kKey, "Value", c.stored);
   HKEY key = Open(kKey, win::KEY_READ);
   char buffer[8];
   memset(buffer, '#', sizeof buffer);
   win::DWORD type = 99;
   win::DWORD size = c.size;

   win::LONG rc =
       win::RegQueryValueExA(key, "Value", nullptr, &type,
                             c.withData ? reinterpret_cast<win::BYTE *>(buffer) : nullptr, &size);

   EXPECT_EQ(rc, c.rc);
   EXPECT_EQ(size, c.sizeOut);
   EXPECT_EQ(type, c.stored.type);
   EXPECT_EQ(std::string(buffer, sizeof buffer), c.buffer);
   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Values, QueryTest, ::testing::ValuesIn(QueryCases()),
                         [](const ::testing::TestParamInfo<QueryCase> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(MachineTest, QueryOfMissingValueLeavesTypeAndSize) {
   winsim::SetValue(kKey, "Other", winsim::StringValue("x"));
   HKEY key = Open(kKey, win::KEY_READ);
   char buffer[8] = "keep";
   win::DWORD type = 77;
   win::DWORD size = sizeof buffer;

   EXPECT_EQ(win::RegQueryValueExA(key, "ListenToWTS", nullptr, &type,
                                   reinterpret_cast<win::BYTE *>(buffer), &size),
             win::ERROR_FILE_NOT_FOUND);

   EXPECT_EQ(type, 77u);
   EXPECT_EQ(size, sizeof buffer);
   EXPECT_STREQ(buffer, "keep");
   win::RegCloseKey(key);
}

TEST_F(MachineTest, ValueNamesIgnoreCaseAndEmptyNameIsTheDefault) {
   winsim::SetValue(kKey, "", winsim::StringValue("default"));
   winsim::SetValue(kKey, "Host", winsim::StringValue("COM1"));
   HKEY key = Open(kKey, win::KEY_READ);
   win::DWORD size = 0;

   EXPECT_EQ(win::RegQueryValueExA(key, "HOST", nullptr, nullptr, nullptr, &size), 0);
   EXPECT_EQ(size, 5u);
   EXPECT_EQ(win::RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size), 0);
   EXPECT_EQ(size, 8u);
   EXPECT_EQ(win::RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), 0);
   EXPECT_EQ(size, 8u);
   win::RegCloseKey(key);
}

TEST_F(MachineTest, QueryWithBadArguments) {
   winsim::SetValue(kKey, "Host", winsim::StringValue("COM1"));
   HKEY key = Open(kKey, win::KEY_READ);
   win::BYTE buffer[8];
   win::DWORD reserved = 0;
   win::DWORD size = sizeof buffer;

   EXPECT_EQ(win::RegQueryValueExA(key, "Host", nullptr, nullptr, buffer, nullptr),
             win::ERROR_INVALID_PARAMETER);
   EXPECT_EQ(win::RegQueryValueExA(key, "Host", &reserved, nullptr, buffer, &size),
             win::ERROR_INVALID_PARAMETER);
   win::RegCloseKey(key);
}

/* --- RegSetValueExA ------------------------------------------------------------ */

struct SetCase {
   const char *name;
   win::DWORD type;
   std::string buffer; /* what the caller's memory holds */
   win::DWORD count;   /* the byte count passed */
   winsim::Value stored;
};

std::vector<SetCase> SetCases() {
   return {
       {"TextWithNul", win::REG_SZ, std::string("COM3\0", 5), 5,
        MakeValue(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5)))},
       /* Windows counts the NUL that follows a count which left it out, reading past the
        * data it is given; the simulated machine reads nothing past it. */
       {"ForgottenNulNotRead", win::REG_SZ, std::string("COM3\0", 5), 4,
        MakeValue(win::REG_SZ, Utf16(u"COM3"))},
       {"NoNulAfterCount", win::REG_SZ, "COM3X", 4, MakeValue(win::REG_SZ, Utf16(u"COM3"))},
       {"Windows1252ToUtf16", win::REG_SZ, std::string("\xe9\x80\0", 3), 3,
        MakeValue(win::REG_SZ, Utf16(std::u16string(u"\u00e9\u20ac\0", 3)))},
       {"ExpandConverted", win::REG_EXPAND_SZ, std::string("%T%\0", 4), 4,
        MakeValue(win::REG_EXPAND_SZ, Utf16(std::u16string(u"%T%\0", 4)))},
       {"MultiConverted", win::REG_MULTI_SZ, std::string("a\0b\0\0", 5), 5,
        MakeValue(win::REG_MULTI_SZ, Utf16(std::u16string(u"a\0b\0\0", 5)))},
       {"DwordRaw", win::REG_DWORD, std::string("\x05\0\0\0", 4), 4, winsim::DwordValue(5)},
       {"BinaryRawEvenWithoutNul", win::REG_BINARY, "\xe9\x80X", 2,
        MakeValue(win::REG_BINARY, {0xe9, 0x80})},
       {"Empty", win::REG_SZ, "", 0, MakeValue(win::REG_SZ, {})},
   };
}

class SetTest : public MachineTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetTest, StoresAsWindows) {
   const SetCase &c = GetParam();
   winsim::CreateKey(kKey);
   HKEY key = Open(kKey, win::KEY_WRITE);

   EXPECT_EQ(win::RegSetValueExA(key, "Value", 0, c.type,
                                 reinterpret_cast<const win::BYTE *>(c.buffer.c_str()), c.count),
             win::ERROR_SUCCESS);

   EXPECT_EQ(winsim::GetValue(kKey, "Value"), c.stored);
   win::RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(Values, SetTest, ::testing::ValuesIn(SetCases()),
                         [](const ::testing::TestParamInfo<SetCase> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(MachineTest, SetWithoutDataButWithCountIsNoAccess) {
   winsim::CreateKey(kKey);
   HKEY key = Open(kKey, win::KEY_WRITE);

   EXPECT_EQ(win::RegSetValueExA(key, "Value", 0, win::REG_BINARY, nullptr, 4),
             winsim::ERROR_NOACCESS);

   EXPECT_EQ(winsim::GetValue(kKey, "Value"), std::nullopt);
   win::RegCloseKey(key);
}

/* --- Access rights and handles ----------------------------------------------------- */

struct AccessCase {
   const char *name;
   win::REGSAM access;
   win::LONG query;
   win::LONG set;
};

class AccessTest : public MachineTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTest, QueryNeedsQueryValueAndSetNeedsSetValue) {
   const AccessCase &c = GetParam();
   winsim::SetValue(kKey, "Lang", winsim::StringValue("ENU"));
   HKEY key = Open(kKey, c.access);
   win::DWORD size = 0;

   EXPECT_EQ(win::RegQueryValueExA(key, "Lang", nullptr, nullptr, nullptr, &size), c.query);
   EXPECT_EQ(win::RegSetValueExA(key, "Lang", 0, win::REG_SZ,
                                 reinterpret_cast<const win::BYTE *>("DEU"), 4),
             c.set);

   EXPECT_EQ(winsim::AnsiOf(*winsim::GetValue(kKey, "Lang")),
             std::string(c.set == 0 ? "DEU" : "ENU", 4));
   win::RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, AccessTest,
    ::testing::Values(AccessCase{"Read", win::KEY_READ, 0, win::ERROR_ACCESS_DENIED},
                      AccessCase{"Write", win::KEY_WRITE, win::ERROR_ACCESS_DENIED, 0},
                      AccessCase{"Both", win::KEY_READ | win::KEY_WRITE, 0, 0},
                      AccessCase{"BothWith64BitView",
                                 win::KEY_READ | win::KEY_WRITE | win::KEY_WOW64_64KEY, 0, 0},
                      AccessCase{"GenericRead", win::GENERIC_READ, 0, win::ERROR_ACCESS_DENIED},
                      AccessCase{"None", 0, win::ERROR_ACCESS_DENIED, win::ERROR_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<AccessCase> &info) { return std::string(info.param.name); });

TEST_F(MachineTest, ClosedOrUnknownKeyIsAnInvalidHandle) {
   winsim::SetValue(kKey, "Lang", winsim::StringValue("ENU"));
   HKEY key = Open(kKey, win::KEY_READ);
   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);
   win::DWORD size = 0;
   HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x12345));

   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_INVALID_HANDLE);
   EXPECT_EQ(win::RegQueryValueExA(key, "Lang", nullptr, nullptr, nullptr, &size),
             win::ERROR_INVALID_HANDLE);
   EXPECT_EQ(win::RegSetValueExA(bogus, "Lang", 0, win::REG_SZ,
                                 reinterpret_cast<const win::BYTE *>("x"), 2),
             win::ERROR_INVALID_HANDLE);
   HKEY sub = nullptr;
   EXPECT_EQ(win::RegOpenKeyExA(bogus, "x", 0, win::KEY_READ, &sub), win::ERROR_INVALID_HANDLE);
   EXPECT_EQ(win::RegCloseKey(win::LocalMachine()), win::ERROR_SUCCESS);
}

TEST_F(MachineTest, KeyDeletedUnderAnOpenHandle) {
   winsim::SetValue(kKey, "Lang", winsim::StringValue("ENU"));
   HKEY key = Open(kKey, win::KEY_READ | win::KEY_WRITE);
   winsim::DeleteKey("SOFTWARE\\Scribant");
   win::DWORD size = 0;

   EXPECT_EQ(win::RegQueryValueExA(key, "Lang", nullptr, nullptr, nullptr, &size),
             win::ERROR_KEY_DELETED);
   EXPECT_EQ(win::RegSetValueExA(key, "Lang", 0, win::REG_SZ,
                                 reinterpret_cast<const win::BYTE *>("x"), 2),
             win::ERROR_KEY_DELETED);
   EXPECT_FALSE(winsim::KeyExists(kKey));
   win::RegCloseKey(key);
}

/* --- Opening and creating ------------------------------------------------------------ */

TEST_F(MachineTest, OpenOnlyOpens) {
   winsim::CreateKey("SOFTWARE");
   HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x999));

   EXPECT_EQ(win::RegOpenKeyExA(win::LocalMachine(), kKey, 0, win::KEY_READ, &key),
             win::ERROR_FILE_NOT_FOUND);

   EXPECT_EQ(key, nullptr);
   EXPECT_FALSE(winsim::KeyExists("SOFTWARE\\Scribant"));
}

TEST_F(MachineTest, CreateMakesEveryMissingKeyAndTellsWhetherItWasNew) {
   const char path[] =
       "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For "
       "Corvane\\Ports\\SBGX:";
   winsim::CreateKey("SYSTEM\\CurrentControlSet");
   HKEY key = nullptr;
   win::DWORD disposition = 0;

   ASSERT_EQ(
       win::RegCreateKeyExA(win::LocalMachine(), path, 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                            win::KEY_WRITE, nullptr, &key, &disposition),
       win::ERROR_SUCCESS);
   EXPECT_EQ(disposition, win::REG_CREATED_NEW_KEY);
   EXPECT_TRUE(winsim::KeyExists("SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors"));
   EXPECT_THAT(winsim::OpenHandles(), ElementsAre(std::string("key HKLM\\") + path));
   win::RegCloseKey(key);

   ASSERT_EQ(win::RegCreateKeyExA(win::LocalMachine(), "system\\currentcontrolset\\control", 0,
                                  nullptr, 0, win::KEY_WRITE, nullptr, &key, &disposition),
             win::ERROR_SUCCESS);
   EXPECT_EQ(disposition, win::REG_OPENED_EXISTING_KEY);
   EXPECT_THAT(winsim::OpenHandles(), ElementsAre("key HKLM\\SYSTEM\\CurrentControlSet\\Control"));
   win::RegCloseKey(key);
}

TEST_F(MachineTest, SubKeysOfAnOpenKey) {
   winsim::CreateKey("SOFTWARE\\Scribant");
   HKEY software = Open("SOFTWARE", win::KEY_READ);
   HKEY key = nullptr;
   win::DWORD disposition = 0;

   EXPECT_EQ(win::RegOpenKeyExA(software, "scribant", 0, win::KEY_READ, &key), 0);
   EXPECT_THAT(winsim::OpenHandles(),
               ElementsAre("key HKLM\\SOFTWARE", "key HKLM\\SOFTWARE\\Scribant"));
   win::RegCloseKey(key);
   /* Creating below a key needs KEY_CREATE_SUB_KEY on it; opening does not. */
   EXPECT_EQ(win::RegCreateKeyExA(software, "New", 0, nullptr, 0, win::KEY_WRITE, nullptr, &key,
                                  &disposition),
             win::ERROR_ACCESS_DENIED);
   EXPECT_FALSE(winsim::KeyExists("SOFTWARE\\New"));
   EXPECT_EQ(win::RegCreateKeyExA(software, "Scribant", 0, nullptr, 0, win::KEY_WRITE, nullptr,
                                  &key, &disposition),
             0);
   win::RegCloseKey(key);
   win::RegCloseKey(software);
}

TEST_F(MachineTest, PathNames) {
   winsim::CreateKey(kKey);
   struct {
      const char *path;
      win::LONG rc;
   } cases[] = {
       {"SOFTWARE\\Scribant\\", win::ERROR_SUCCESS},
       {"\\SOFTWARE\\Scribant", winsim::ERROR_BAD_PATHNAME},
       {"SOFTWARE\\\\Scribant", winsim::ERROR_BAD_PATHNAME},
       {"SOFTWARE/Scribant", win::ERROR_FILE_NOT_FOUND},
   };
   for (const auto &c : cases) {
      HKEY key = nullptr;
      EXPECT_EQ(win::RegOpenKeyExA(win::LocalMachine(), c.path, 0, win::KEY_READ, &key), c.rc)
          << c.path;
      if (key != nullptr) {
         win::RegCloseKey(key);
      }
   }
}

/* --- The WOW64 view ----------------------------------------------------------------------- */

struct ViewCase {
   const char *name;
   winsim::System::Wow64 wow64;
   win::REGSAM viewBits;
   const char *path;
   const char *opened; /* the handle's key */
};

class ViewTest : public MachineTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(ViewTest, CreateLandsInTheView) {
   const ViewCase &c = GetParam();
   SetWow64(c.wow64);
   winsim::CreateKey("SOFTWARE");
   HKEY key = nullptr;

   ASSERT_EQ(win::RegCreateKeyExA(win::LocalMachine(), c.path, 0, nullptr, 0,
                                  win::KEY_WRITE | c.viewBits, nullptr, &key, nullptr),
             win::ERROR_SUCCESS);

   EXPECT_THAT(winsim::OpenHandles(), ElementsAre(std::string("key ") + c.opened));
   EXPECT_TRUE(winsim::KeyExists(std::string(c.opened).substr(5)));
   win::RegCloseKey(key);
}

using Wow64 = winsim::System::Wow64;

INSTANTIATE_TEST_SUITE_P(
    Views, ViewTest,
    ::testing::Values(
        ViewCase{"Wow64Redirected", Wow64::Yes, 0, "SOFTWARE\\Scribant",
                 "HKLM\\SOFTWARE\\WOW6432Node\\Scribant"},
        ViewCase{"Wow64CaseIgnored", Wow64::Yes, 0, "software\\Scribant",
                 "HKLM\\SOFTWARE\\WOW6432Node\\Scribant"},
        ViewCase{"Wow64AskingFor64", Wow64::Yes, win::KEY_WOW64_64KEY, "SOFTWARE\\Scribant",
                 "HKLM\\SOFTWARE\\Scribant"},
        ViewCase{"Wow64SystemIsShared", Wow64::Yes, 0, "SYSTEM\\Scribant",
                 "HKLM\\SYSTEM\\Scribant"},
        ViewCase{"Wow64NodeNamedItself", Wow64::Yes, 0, "SOFTWARE\\WOW6432Node\\Scribant",
                 "HKLM\\SOFTWARE\\WOW6432Node\\Scribant"},
        ViewCase{"NativeUnchanged", Wow64::No, 0, "SOFTWARE\\Scribant", "HKLM\\SOFTWARE\\Scribant"},
        ViewCase{"NativeAskingFor64", Wow64::No, win::KEY_WOW64_64KEY, "SOFTWARE\\Scribant",
                 "HKLM\\SOFTWARE\\Scribant"},
        ViewCase{"NativeAskingFor32", Wow64::No, win::KEY_WOW64_32KEY, "SOFTWARE\\Scribant",
                 "HKLM\\SOFTWARE\\WOW6432Node\\Scribant"},
        ViewCase{"NoWow64BitsIgnored", Wow64::Absent, win::KEY_WOW64_32KEY, "SOFTWARE\\Scribant",
                 "HKLM\\SOFTWARE\\Scribant"}),
    [](const ::testing::TestParamInfo<ViewCase> &info) { return std::string(info.param.name); });

TEST_F(MachineTest, Wow64OpenSeesOnlyItsView) {
   SetWow64(Wow64::Yes);
   winsim::SetValue("SOFTWARE\\Scribant", "Lang", winsim::StringValue("ENU"));
   HKEY key = nullptr;

   EXPECT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0, win::KEY_READ, &key),
             win::ERROR_FILE_NOT_FOUND);
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0,
                                win::KEY_READ | win::KEY_WOW64_64KEY, &key),
             win::ERROR_SUCCESS);
   win::RegCloseKey(key);
   EXPECT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0,
                                win::KEY_READ | win::KEY_WOW64_64KEY | win::KEY_WOW64_32KEY, &key),
             win::ERROR_INVALID_PARAMETER);
}

}  // namespace
