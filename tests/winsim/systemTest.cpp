/*
 * systemTest.cpp --
 *
 *    DOS device names, the system folder, kernel32 and what it exports, on
 *    the simulated machine and on a real Windows API alike.
 */

#include <cstring>
#include <thread>

#include "machineFixture.h"

namespace {

using ::testing::ElementsAre;

/* --- QueryDosDeviceA ---------------------------------------------------------- */

struct DeviceCase {
   // The row's __LINE__, handed to Answers with __FILE__, so that a report can point at the row
   // and not at the shared test body.
   int line;
   const char *name;
   const char *query; /* nullptr: every name */
   // The size told to the call, at most the 40 bytes of the test's real buffer. A smaller value
   // lets the bytes behind it show whether the call kept to its limit.
   win::DWORD max;
   // Counts each NUL as well: "\Device\Serial0" has 15 characters, plus its own NUL and the one
   // that ends the list, which makes 17.
   win::DWORD count;
   // Compared only when the count is 0; rows that succeed put 0 here and it is not looked at.
   win::DWORD error;
   // Its size also decides how many bytes are compared. Rows with a NUL inside must give the
   // length to std::string, or the text would end at the first NUL.
   std::string buffer; /* afterwards; '#' is untouched */
   OnWindows on;
};

// GoogleTest finds this through the namespace of DeviceCase and prints the row's name; without it
// a failure would dump the struct's raw bytes.
void PrintTo(const DeviceCase &c, std::ostream *os) {
   *os << c.name;
}

class DosDeviceTest : public MachineTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DosDeviceTest, TargetsAsADoubleNulList) {
   const DeviceCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   testbed::SetDevice("COM3", "\\Device\\Serial0");
   testbed::SetDevice("COM1", "\\Device\\Old");
   // COM1 gets a second target on top of the first, which gives NewestFirst a list of two: 15 + 1
   // + 11 + 1 characters and the closing NUL, 29 in all.
   testbed::SetDevice("COM1", "\\Device\\Serial9");
   char buffer[40];
   // The fill makes untouched bytes visible: in ExactFit the 18th byte must still be '#', so
   // nothing was written past the 17 allowed.
   memset(buffer, '#', sizeof buffer);

   win::DWORD count = win::QueryDosDeviceA(c.query, buffer, c.max);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("the count", count, c.count);
   if (count == 0) {
      answers.Equal("the error", win::GetLastError(), c.error);
   }
   answers.Equal("the buffer", std::string(buffer, c.buffer.size()), c.buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, DosDeviceTest,
    ::testing::Values(
        DeviceCase{__LINE__, "OneTarget", "COM3", 40, 17, 0,
                   std::string("\\Device\\Serial0\0\0#", 18)},
        DeviceCase{
            __LINE__, "NewestFirst", "COM1", 40, 29, 0,
            std::string("\\Device\\Serial9\0\\Device\\Old\0\0#", 30),
            Differs("Wine 8 keeps a name's first target: a later definition is not put first",
                    "the count", "the buffer")},
        DeviceCase{__LINE__, "ExactFit", "COM3", 17, 17, 0,
                   std::string("\\Device\\Serial0\0\0#", 18)},
        DeviceCase{__LINE__, "OneShort", "COM3", 16, 0, win::ERROR_INSUFFICIENT_BUFFER,
                   "################"},
        DeviceCase{__LINE__, "CaseIgnored", "com3", 40, 17, 0,
                   std::string("\\Device\\Serial0\0\0", 17)},
        DeviceCase{__LINE__, "Undefined", "COM4", 40, 0, win::ERROR_FILE_NOT_FOUND, "####"},
        DeviceCase{__LINE__, "EveryName", nullptr, 40, 11, 0, std::string("COM1\0COM3\0\0#", 12),
                   Cannot("a real machine defines more names (C:, NUL, ...) than 40 bytes hold")}),
    [](const ::testing::TestParamInfo<DeviceCase> &info) { return std::string(info.param.name); });

// Unlike the EveryName row, this one also suits a machine with many more names: the buffer is
// large and the list is searched for the two names, not compared as a whole.
TEST_F(MachineTest, EveryNameListsTheDefinedOnes) {
   testbed::SetDevice("COM3", "\\Device\\Serial0");
   testbed::SetDevice("COM1", "\\Device\\Serial9");
   std::vector<char> buffer(65536, '#');

   win::DWORD count = win::QueryDosDeviceA(nullptr, buffer.data(), buffer.size());

   // Must stop the test here: with a count of 0 or 1, count - 2 would wrap round and index far
   // outside the buffer.
   ASSERT_GE(count, 2u);
   EXPECT_EQ(buffer[count - 1], '\0');
   EXPECT_EQ(buffer[count - 2], '\0');
   std::vector<std::string> names;
   // Each step skips the name just stored and its NUL. For "COM1", "COM3" and a count of 11, i
   // goes 0, 5, 10 and stops there, because the byte at 10 is only the list's closing NUL.
   for (size_t i = 0; i + 1 < count; i += names.back().size() + 1) {
      names.push_back(&buffer[i]);
   }
   EXPECT_THAT(names, ::testing::Contains("COM1"));
   EXPECT_THAT(names, ::testing::Contains("COM3"));
}

// A removed name must answer just as one that was never defined: count 0 and ERROR_FILE_NOT_FOUND.
TEST_F(MachineTest, RemovedDeviceIsUndefined) {
   testbed::SetDevice("COM3", "\\Device\\Serial0");
   testbed::RemoveDevice("COM3");
   char buffer[260];

   EXPECT_EQ(win::QueryDosDeviceA("COM3", buffer, sizeof buffer), 0u);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_FILE_NOT_FOUND));
}

/* --- System folder ----------------------------------------------------------------- */

struct FolderCase {
   int line;
   win::UINT size;
   win::UINT answer; /* its length without the NUL, or (too small) the size it needs */
   // True when the path is expected in the buffer, false when the buffer must be left alone.
   bool filled;
};

// The answer has two meanings: on success the length without the NUL, on a short buffer the size
// with it. So size 20 answers 19 and fills the buffer, while size 19 answers 20 and writes
// nothing.
TEST_F(MachineTest, SystemDirectoryLengthOrSizeNeeded) {
   /* A real system may spell it otherwise: Wine has "C:\windows\system32". */
   const std::string path = "C:\\Windows\\system32";
   const win::UINT length = 19;
   const FolderCase cases[] = {
       {__LINE__, 260, length, true},
       {__LINE__, length + 1, length, true},
       {__LINE__, length, length + 1, false},
       {__LINE__, 0, length + 1, false},
   };
   for (const FolderCase &c : cases) {
      char buffer[260];
      memset(buffer, '#', sizeof buffer);
      win::UINT answer = win::GetSystemDirectoryA(buffer, c.size);
      Answers answers(__FILE__, c.line);
      answers.Equal("the answer", answer, c.answer);
      // Takes in the NUL after the path, so a missing terminator fails too. For a refused size the
      // first four bytes stand for the whole buffer.
      std::string shown(buffer, c.filled ? path.size() + 1 : 4);
      bool same = testbed::Simulated() ? shown == path + '\0' : SamePath(shown, path + '\0');
      answers.True(("the buffer " + shown).c_str(), c.filled ? same : shown == "####");
   }
   // A null buffer of size 0 is how a caller asks for the size to allocate: 20 here.
   EXPECT_EQ(win::GetSystemDirectoryA(nullptr, 0), length + 1);
}

/* --- kernel32 and what it exports -------------------------------------------------- */

TEST_F(MachineTest, Kernel32ByAnyOfItsNames) {
   win::HMODULE kernel32 = win::GetModuleHandleA("KERNEL32.DLL");
   ASSERT_NE(kernel32, nullptr);
   // Letter case does not matter, and a name without an extension gets ".dll" added, so each
   // spelling must give the very same handle.
   for (const char *name : {"kernel32.dll", "Kernel32.Dll", "kernel32"}) {
      EXPECT_EQ(win::GetModuleHandleA(name), kernel32) << name;
   }
   // GetModuleHandleA only looks among modules already in the process and loads nothing, so a DLL
   // not loaded there is an error.
   EXPECT_EQ(win::GetModuleHandleA("user32.dll"), nullptr);
   EXPECT_EQ(win::GetLastError(), codes::ERROR_MOD_NOT_FOUND);
   /* Exports are found by their exact name. */
   EXPECT_NE(win::GetProcAddress(kernel32, "GetUserDefaultUILanguage"), nullptr);
   EXPECT_EQ(win::GetProcAddress(kernel32, "getuserdefaultuilanguage"), nullptr);
   EXPECT_EQ(win::GetLastError(), codes::ERROR_PROC_NOT_FOUND);
}

struct Wow64Case {
   int line;
   const char *name;
   // The setting made through SetWow64 before the call; flag is what IsWow64Process must then
   // report.
   bool wow64;
   win::BOOL flag;
};

void PrintTo(const Wow64Case &c, std::ostream *os) {
   *os << c.name;
}

class IsWow64Test : public MachineTest, public ::testing::WithParamInterface<Wow64Case> {};

TEST_P(IsWow64Test, AnswersItsSetting) {
   const Wow64Case &c = GetParam();
   // False means that the setting cannot be imposed here, so the row is skipped rather than
   // failed.
   if (!testbed::SetWow64(c.wow64)) {
      GTEST_SKIP() << "a real process is WOW64 by its build: the other build plays this row";
   }
   win::FARPROC proc = win::GetProcAddress(win::GetModuleHandleA("kernel32.dll"), "IsWow64Process");
   ASSERT_NE(proc, nullptr);
   // Neither 0 nor 1, so a call that succeeds without writing the flag fails both rows.
   win::BOOL flag = -1;

   win::BOOL ok = win::ProcAs<win::IsWow64ProcessFn>(proc)(win::GetCurrentProcess(), &flag);

   Answers answers(__FILE__, c.line);
   answers.Equal("the answer", ok, 1);
   answers.Equal("the flag", flag, c.flag);
}

INSTANTIATE_TEST_SUITE_P(Settings, IsWow64Test,
                         ::testing::Values(Wow64Case{__LINE__, "No", false, 0},
                                           Wow64Case{__LINE__, "Yes", true, 1}),
                         [](const ::testing::TestParamInfo<Wow64Case> &info) {
                            return std::string(info.param.name);
                         });

// An empty setting stands for a system without the function: the export itself must be missing,
// which is why callers look it up by name.
TEST_F(MachineTest, IsWow64ProcessAbsent) {
   if (!testbed::SetWow64(std::nullopt)) {
      GTEST_SKIP() << "only a system older than WOW64 lacks IsWow64Process";
   }

   EXPECT_EQ(win::GetProcAddress(win::GetModuleHandleA("kernel32.dll"), "IsWow64Process"), nullptr);

   EXPECT_EQ(win::GetLastError(), codes::ERROR_PROC_NOT_FOUND);
}

TEST_F(MachineTest, IsWow64ProcessOfABogusHandle) {
   win::FARPROC proc = win::GetProcAddress(win::GetModuleHandleA("kernel32.dll"), "IsWow64Process");
   win::BOOL flag = -1;

   EXPECT_FALSE(win::ProcAs<win::IsWow64ProcessFn>(proc)(
       reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(0x4242)), &flag));

   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));
   // A failed call must leave the caller's flag as it was.
   EXPECT_EQ(flag, -1);
}

TEST_F(MachineTest, LastErrorIsPerThread) {
   // Starts at 1 so that the 0 expected below can only come from the new thread, whose last error
   // begins at 0 whatever this thread's is.
   win::DWORD inThread = 1;
   EXPECT_EQ(win::GetModuleHandleA("user32.dll"), nullptr);
   /* Read before the thread starts: starting one may set this thread's own. */
   win::DWORD mine = win::GetLastError();
   // The join comes before inThread is read: it ends the other thread's write, and the lambda
   // holds a reference to this local.
   std::thread([&inThread] { inThread = win::GetLastError(); }).join();

   EXPECT_EQ(inThread, 0u);
   EXPECT_EQ(mine, codes::ERROR_MOD_NOT_FOUND);
}

}  // namespace
