/*
 * systemSimTest.cpp --
 *
 *    The system settings only the simulated machine can change (version,
 *    languages, a kernel32 without its functions), its accounting of
 *    calls and the faults armed on them, and the whole machine kept and
 *    made so again.
 */

#include <cstring>
#include <functional>

#include "win/faults.h"
#include "machineTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Settings are changed by editing a copy from GetSystem and handing it back to SetSystem. Each
// round expects the next calls to answer from the copy just installed, so no new fixture is needed
// between versions.
TEST_F(MachineTest, VersionAndLanguages) {
   for (int major : {4, 5, 6, 10}) {
      winsim::System system = winsim::GetSystem();
      system.majorVersion = major;
      system.defaultLangId = 0x0807;
      winsim::SetSystem(system);

      // The major version sits in the low byte of GetVersion, so 10 is read back as 0x0A. The mask
      // drops the minor version and build number, which this test leaves open.
      EXPECT_EQ(win::GetVersion() & 0xFF, static_cast<win::DWORD>(major));
      EXPECT_EQ(win::GetVersion() & 0x80000000u, 0u); /* NT */
      EXPECT_EQ(win::GetUserDefaultLangID(), 0x0807);
   }
}

// With kernel32Found cleared, the lookup answers null and sets the last error, which is how
// callers meet a module that is not loaded.
TEST_F(MachineTest, Kernel32Missing) {
   winsim::System system = winsim::GetSystem();
   system.kernel32Found = false;
   winsim::SetSystem(system);
   EXPECT_EQ(win::GetModuleHandleA("kernel32.dll"), nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_MOD_NOT_FOUND));
}

// Covers both states of the export on one module handle: present with a language set, then gone
// once the setting is emptied. The local copy of the system is kept and edited again for the
// second half.
TEST_F(MachineTest, UiLanguageExportedOrNot) {
   win::HMODULE kernel32 = win::GetModuleHandleA("KERNEL32.DLL");
   winsim::System system = winsim::GetSystem();
   system.uiLangId = 0x0411;
   winsim::SetSystem(system);

   win::FARPROC proc = win::GetProcAddress(kernel32, "GetUserDefaultUILanguage");
   ASSERT_NE(proc, nullptr);
   // The function is called through the looked-up pointer, and the count on the next line shows
   // that such a call is still recorded under its own operation.
   EXPECT_EQ(win::ProcAs<win::GetUserDefaultUILanguageFn>(proc)(), 0x0411);
   EXPECT_EQ(faults::CallCount(faults::Op::GetUserDefaultUILanguage), 1u);
   // Export names are matched by case, unlike module names: "KERNEL32.DLL" in capitals was found
   // above, while this lower-case spelling is refused.
   EXPECT_EQ(win::GetProcAddress(kernel32, "getuserdefaultuilanguage"), nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_PROC_NOT_FOUND));

   // An empty uiLangId takes the export away altogether. The lookup then fails as for an unknown
   // name, so a caller has to test the pointer before using it.
   system.uiLangId.reset();
   winsim::SetSystem(system);
   EXPECT_EQ(win::GetProcAddress(kernel32, "GetUserDefaultUILanguage"), nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_PROC_NOT_FOUND));
}

// Here the export exists and the call itself fails, a different case from a missing export.
// Callers need to check the returned BOOL as well as the pointer.
TEST_F(MachineTest, IsWow64ProcessFails) {
   SetWow64(winsim::System::Wow64::Fails);
   win::FARPROC proc = win::GetProcAddress(win::GetModuleHandleA("kernel32.dll"), "IsWow64Process");
   ASSERT_NE(proc, nullptr);
   // Starts at -1, neither TRUE nor FALSE, so that a failing call that wrote either answer would
   // be noticed below.
   win::BOOL flag = -1;

   EXPECT_FALSE(win::ProcAs<win::IsWow64ProcessFn>(proc)(win::GetCurrentProcess(), &flag));

   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_ACCESS_DENIED));
   EXPECT_EQ(flag, -1);
}

/* --- Counting and faults ----------------------------------------------------------- */

TEST_F(MachineTest, NthCallFailsOnceWithoutEffect) {
   winsim::CreateKey("SOFTWARE\\Scribant");
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0, win::KEY_WRITE, &key),
             0);
   // Calls are counted from this point: "First" is call 1 and passes, "Second" is call 2 and is
   // refused, "Third" passes because the fault is spent after failing once.
   faults::FailCall(faults::Op::RegSetValueExA, 2, win::ERROR_ACCESS_DENIED);
   auto set = [key](const char *name) {
      // The size of 4 counts the three letters and the terminating null, as REG_SZ data should.
      return win::RegSetValueExA(key, name, 0, win::REG_SZ,
                                 reinterpret_cast<const win::BYTE *>("DEU"), 4);
   };

   EXPECT_EQ(set("First"), win::ERROR_SUCCESS);
   EXPECT_EQ(set("Second"), win::ERROR_ACCESS_DENIED);
   EXPECT_EQ(set("Third"), win::ERROR_SUCCESS);

   // The stored values are read through winsim rather than the registry calls, so the check adds
   // nothing to the call counts and cannot meet a fault itself.
   EXPECT_TRUE(winsim::GetValue("SOFTWARE\\Scribant", "First"));
   EXPECT_FALSE(winsim::GetValue("SOFTWARE\\Scribant", "Second"));
   EXPECT_TRUE(winsim::GetValue("SOFTWARE\\Scribant", "Third"));
   // The refused call is counted along with the two that succeeded.
   EXPECT_EQ(faults::CallCount(faults::Op::RegSetValueExA), 3u);
   win::RegCloseKey(key);
}

TEST_F(MachineTest, FaultedCallsTouchNothing) {
   // The program and the service are set up first, so that the process call below is refused by
   // its fault and not for want of a program.
   winsim::AddProgram("C:\\Windows\\system32\\net.exe");
   winsim::SetService("SBAutoConnSvc", win::SERVICE_STOPPED);
   faults::FailCall(faults::Op::RegCreateKeyExA, 1, win::ERROR_ACCESS_DENIED);
   faults::FailCall(faults::Op::CreateProcessA, 1, win::ERROR_NOT_ENOUGH_MEMORY);
   // The handle and the disposition start with recognisable values, which shows whether a failing
   // call writes to them.
   win::HKEY key = reinterpret_cast<win::HKEY>(static_cast<uintptr_t>(0x999));
   win::DWORD disposition = 77;

   EXPECT_EQ(win::RegCreateKeyExA(win::LocalMachine(), "SOFTWARE\\New", 0, nullptr, 0,
                                  win::KEY_WRITE, nullptr, &key, &disposition),
             win::ERROR_ACCESS_DENIED);
   // CreateProcessA takes a writable command line, so this is an array and not a pointer to a
   // literal.
   char line[] = "net start SBAutoConnSvc";
   win::STARTUPINFOA startup;
   memset(&startup, 0, sizeof startup);
   startup.cb = sizeof startup;
   win::PROCESS_INFORMATION info;
   memset(&info, 0, sizeof info);
   EXPECT_FALSE(win::CreateProcessA("C:\\Windows\\system32\\net.exe", line, nullptr, nullptr, 0, 0,
                                    nullptr, nullptr, &startup, &info));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_NOT_ENOUGH_MEMORY));

   // The two outputs behave differently on a fault: the key is set to null, replacing 0x999, while
   // the disposition keeps its 77.
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(disposition, 77u);
   EXPECT_FALSE(winsim::KeyExists("SOFTWARE\\New"));
   EXPECT_THAT(winsim::Processes(), IsEmpty());
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
   EXPECT_EQ(info.hProcess, nullptr);
}

// A faulted close returns its error without releasing anything, so the same handle is still listed
// and the second close, no longer faulted, succeeds with it.
TEST_F(MachineTest, FaultedCloseLeavesTheHandleOpen) {
   winsim::CreateKey("SOFTWARE");
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE", 0, win::KEY_READ, &key), 0);
   faults::FailCall(faults::Op::RegCloseKey, 1, win::ERROR_INVALID_HANDLE);

   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_INVALID_HANDLE);
   EXPECT_THAT(winsim::OpenHandles(), ElementsAre("key HKLM\\SOFTWARE"));
   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);
}

// Each probe runs twice, first with its fault armed and then without. The second run proves that
// the failure came from the fault and that it fires just once.
TEST_F(MachineTest, FaultsOfCallsAnsweringAValue) {
   struct {
      faults::Op op;
      std::function<bool()> failed; /* the call answered its failure value */
   } cases[] = {
       {faults::Op::OpenSCManagerA,
        [] {
           win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ);
           // On the second run the manager does open, and has to be closed here so the probe
           // leaves no handle behind.
           if (manager != nullptr) {
              win::CloseServiceHandle(manager);
           }
           return manager == nullptr;
        }},
       {faults::Op::GetModuleHandleA, [] { return win::GetModuleHandleA("kernel32") == nullptr; }},
       {faults::Op::GetProcAddress,
        [] {
           // The module lookup inside this probe is a different operation, so it still succeeds
           // and the fault strikes GetProcAddress alone.
           return win::GetProcAddress(win::GetModuleHandleA("kernel32"), "IsWow64Process") ==
                  nullptr;
        }},
       {faults::Op::QueryDosDeviceA,
        [] {
           char buffer[260];
           return win::QueryDosDeviceA("COM1", buffer, sizeof buffer) == 0;
        }},
       {faults::Op::GetSystemDirectoryA,
        [] {
           char buffer[260];
           return win::GetSystemDirectoryA(buffer, sizeof buffer) == 0;
        }},
       {faults::Op::GetVersion, [] { return win::GetVersion() == 0; }},
   };
   // Without this device the unfaulted QueryDosDeviceA would also answer 0, and the second run
   // would look like a failure.
   winsim::SetDevice("COM1", {"\\Device\\Serial0"});
   for (const auto &c : cases) {
      faults::FailCall(c.op, 1, 1234);
      EXPECT_TRUE(c.failed()) << faults::OpName(c.op);
      // The armed code comes back unchanged as the last error.
      EXPECT_EQ(win::GetLastError(), 1234u) << faults::OpName(c.op);
      EXPECT_FALSE(c.failed()) << faults::OpName(c.op);
   }
}

// The call before the loop uses up the fault with error 10 and is the first of the three that
// error 30 waits for. Error 20, armed afterwards, strikes loop call 1, which is also the second
// call for error 30; loop call 2 is the third and gets 30. The rest pass.
TEST_F(MachineTest, SeveralFaultsCountEachFromItsArming) {
   faults::FailCall(faults::Op::GetVersion, 1, 10);
   faults::FailCall(faults::Op::GetVersion, 3, 30);
   win::GetVersion();
   faults::FailCall(faults::Op::GetVersion, 1, 20);

   std::vector<win::DWORD> errors;
   for (int i = 0; i < 4; i++) {
      // A version of 0 marks failure. The last error is read only then, since a successful call
      // need not clear an older one; successes are recorded as 0.
      errors.push_back(win::GetVersion() == 0 ? win::GetLastError() : 0);
   }

   EXPECT_THAT(errors, ElementsAre(20, 30, 0, 0));
   EXPECT_EQ(faults::CallCount(faults::Op::GetVersion), 5u);
   faults::ResetCounts();
   EXPECT_EQ(faults::CallCount(faults::Op::GetVersion), 0u);
   faults::FailCall(faults::Op::GetVersion, 1, 10);
   faults::ClearFaults();
   EXPECT_NE(win::GetVersion(), 0u);
}

TEST_F(MachineTest, FaultNamedByItsTargetCountsOnlyTheCallsNamingIt) {
   winsim::CreateKey("SOFTWARE\\A");
   winsim::CreateKey("SOFTWARE\\B");
   // Closes what it opens, so that repeated opens leave no handles and only the return code
   // matters.
   auto open = [](const char *path) {
      win::HKEY key = nullptr;
      win::LONG rc = win::RegOpenKeyExA(win::LocalMachine(), path, 0, win::KEY_READ, &key);
      if (rc == win::ERROR_SUCCESS) {
         win::RegCloseKey(key);
      }
      return rc;
   };
   // Of the opens A, B, A, B, B, only those of B count towards this fault, so it strikes the
   // fourth call overall. The other two faults never fire: nothing opens C, and no value is
   // queried.
   faults::FailCallOn(faults::Op::RegOpenKeyExA, "SOFTWARE\\B", 2, win::ERROR_ACCESS_DENIED);
   faults::FailCallOn(faults::Op::RegOpenKeyExA, "SOFTWARE\\C", 1, win::ERROR_ACCESS_DENIED);
   faults::FailCallOn(faults::Op::RegQueryValueExA, "SOFTWARE\\A", 1, win::ERROR_ACCESS_DENIED);

   std::vector<win::LONG> answers;
   for (const char *path :
        {"SOFTWARE\\A", "SOFTWARE\\B", "SOFTWARE\\A", "SOFTWARE\\B", "SOFTWARE\\B"}) {
      answers.push_back(open(path));
   }

   EXPECT_THAT(answers, ElementsAre(0, 0, 0, win::ERROR_ACCESS_DENIED, 0));
   // The total takes in every open whatever key it names, unlike the count a targeted fault keeps.
   EXPECT_EQ(faults::CallCount(faults::Op::RegOpenKeyExA), 5u);
}

TEST_F(MachineTest, CallsAreKeptWithTheTargetTheyName) {
   winsim::SetValue("SOFTWARE\\Scribant", "Lang", testbed::Text("ENU"));
   winsim::SetDevice("COM1", {"\\Device\\Serial0"});
   win::HKEY software = nullptr;
   win::HKEY scribant = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE", 0, win::KEY_READ, &software), 0);
   // Drops the record of the open just made, so the list below starts with the open of "Scribant".
   faults::ResetCounts();

   // Opened relative to another key, yet recorded by its path from the root: "SOFTWARE\\Scribant",
   // not the bare "Scribant" passed here.
   ASSERT_EQ(win::RegOpenKeyExA(software, "Scribant", 0, win::KEY_READ, &scribant), 0);
   win::RegQueryValueExA(scribant, "Lang", nullptr, nullptr, nullptr, nullptr);
   win::RegCloseKey(scribant);
   win::RegCloseKey(software);
   char buffer[260];
   win::QueryDosDeviceA("COM1", buffer, sizeof buffer);
   // A small integer in place of a name pointer asks for an export by ordinal, and is recorded as
   // "#5" instead of being read as a string. The module lookup is an argument, so it is recorded
   // first.
   win::GetProcAddress(win::GetModuleHandleA("kernel32.dll"), reinterpret_cast<const char *>(5));
   win::GetVersion();

   std::vector<std::string> calls;
   for (const faults::Call &call : faults::Calls()) {
      calls.push_back(std::string(faults::OpName(call.op)) + " " + call.target);
   }
   // A close is recorded by the description of its handle. GetVersion names nothing, so its target
   // is empty and the entry ends with the joining space.
   EXPECT_THAT(calls,
               ElementsAre("RegOpenKeyExA SOFTWARE\\Scribant", "RegQueryValueExA Lang",
                           "RegCloseKey key HKLM\\SOFTWARE\\Scribant",
                           "RegCloseKey key HKLM\\SOFTWARE", "QueryDosDeviceA COM1",
                           "GetModuleHandleA kernel32.dll", "GetProcAddress #5", "GetVersion "));
   faults::ResetCounts();
   EXPECT_THAT(faults::Calls(), IsEmpty());
}

}  // namespace

namespace {

/* The machine knows nine code pages; any other is refused, as Windows refuses one it lacks. */
TEST_F(MachineTest, CodePagesTheMachineLacksAreRefused) {
   win::CPINFO info;
   for (win::UINT codePage : {437u, 65001u, 1255u}) {
      EXPECT_FALSE(win::GetCPInfo(codePage, &info)) << codePage;
      EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_PARAMETER));
      win::WCHAR wide[4];
      EXPECT_EQ(win::MultiByteToWideChar(codePage, 0, "a", 1, wide, 4), 0) << codePage;
      EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_PARAMETER));
   }
   /* Named or as CP_ACP, each code page answers the same. */
   winsim::System system = winsim::GetSystem();
   // CP_ACP follows this setting: 949 is a double-byte code page, hence the maximum of 2. Page
   // 1252 can still be asked for by number while 949 is the ANSI one.
   system.ansiCodePage = 949;
   ASSERT_TRUE(winsim::SetSystem(system));
   ASSERT_TRUE(win::GetCPInfo(win::CP_ACP, &info));
   EXPECT_EQ(info.MaxCharSize, 2u);
   ASSERT_TRUE(win::GetCPInfo(1252, &info));
   EXPECT_EQ(info.MaxCharSize, 1u);
   // A zero first entry means no lead-byte ranges. The structure was last filled for 949, so
   // ranges left over from it would show here.
   EXPECT_EQ(info.LeadByte[0], 0);
}

/* A machine made so again is the one kept: every part, no handle open, handles counted anew. */
TEST_F(MachineTest, RestoredMachineIsTheOneKept) {
   winsim::System system = winsim::GetSystem();
   system.ansiCodePage = 932;
   system.wow64 = winsim::System::Wow64::Yes;
   ASSERT_TRUE(winsim::SetSystem(system));
   ASSERT_TRUE(winsim::SetService("SBAutoConnSvc", win::SERVICE_STOPPED));
   ASSERT_TRUE(winsim::AddProgram("C:\\Tools\\a.exe"));
   ASSERT_TRUE(winsim::SetDevice("COM1", {"\\Device\\Serial0"}));
   ASSERT_TRUE(winsim::SetValue("SOFTWARE\\Scribant", "Host", testbed::Text("COM1")));
   win::HKEY first = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0,
                                win::KEY_READ | win::KEY_WOW64_64KEY, &first),
             win::ERROR_SUCCESS);
   // Closed, but its value is kept in first for comparison at the end, as the value the first
   // handle opened on this machine receives.
   win::RegCloseKey(first);
   // The same machine is built a second time, so that the snapshot is taken before any handle has
   // been opened on it.
   winsim::UseMemory();
   ASSERT_TRUE(winsim::SetSystem(system));
   ASSERT_TRUE(winsim::SetService("SBAutoConnSvc", win::SERVICE_STOPPED));
   ASSERT_TRUE(winsim::AddProgram("C:\\Tools\\a.exe"));
   ASSERT_TRUE(winsim::SetDevice("COM1", {"\\Device\\Serial0"}));
   ASSERT_TRUE(winsim::SetValue("SOFTWARE\\Scribant", "Host", testbed::Text("COM1")));
   winsim::RegistrySnapshot registry = winsim::SnapshotRegistry();
   winsim::MachineSnapshot kept = winsim::SnapshotMachine();

   /* Every part changed, a process started and a handle left open. */
   winsim::System other = system;
   // The changes are of several kinds, replaced settings, added entries and a removed program, so
   // a restore that merely put old entries back without dropping new ones would fail.
   other.ansiCodePage = 1252;
   other.wow64 = winsim::System::Wow64::No;
   ASSERT_TRUE(winsim::SetSystem(other));
   ASSERT_TRUE(winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING));
   ASSERT_TRUE(winsim::SetService("Spooler", win::SERVICE_RUNNING));
   ASSERT_TRUE(winsim::RemoveProgram("C:\\Tools\\a.exe"));
   ASSERT_TRUE(winsim::AddProgram("C:\\Tools\\b.exe"));
   ASSERT_TRUE(winsim::SetDevice("COM2", {"\\Device\\Serial1"}));
   ASSERT_TRUE(winsim::SetValue("SOFTWARE\\Scribant", "Host", testbed::Text("COM2")));
   ASSERT_TRUE(winsim::CreateKey("SOFTWARE\\Other"));
   win::STARTUPINFOA startup{};
   startup.cb = sizeof startup;
   win::PROCESS_INFORMATION info{};
   // With no application name given, the program is taken from the start of the command line.
   char line[] = "C:\\Tools\\b.exe /x";
   ASSERT_TRUE(win::CreateProcessA(nullptr, line, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   &startup, &info));
   // Left open on purpose: restoring has to discard it, which is why no close follows.
   win::HKEY open = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE", 0, win::KEY_READ, &open),
             win::ERROR_SUCCESS);

   winsim::RestoreMachine(kept);

   EXPECT_TRUE(winsim::RegistryIs(registry));
   EXPECT_THAT(winsim::Processes(), IsEmpty());
   EXPECT_THAT(winsim::OpenHandles(), IsEmpty());
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
   // No state at all means the service is gone, as opposed to being present and stopped.
   EXPECT_EQ(winsim::ServiceState("Spooler"), std::nullopt);
   EXPECT_EQ(winsim::GetSystem().ansiCodePage, 932u);
   EXPECT_EQ(winsim::GetSystem().wow64, winsim::System::Wow64::Yes);
   /* The ANSI calls follow its code page again: a double-byte character is one unit. */
   win::WCHAR unit[2] = {};
   // Under the 1252 set before the restore, these two bytes would convert to two units, and the
   // buffer has room for both, so an answer of 1 shows that 932 is in force.
   EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, "\x83\x5c", 2, unit, 2), 1);
   std::string program;
   EXPECT_EQ(winsim::ProgramFor(nullptr, "C:\\Tools\\a.exe", &program), win::ERROR_SUCCESS);
   EXPECT_EQ(winsim::ProgramFor(nullptr, "C:\\Tools\\b.exe", &program), win::ERROR_FILE_NOT_FOUND);
   char target[64];
   EXPECT_GT(win::QueryDosDeviceA("COM1", target, sizeof target), 0u);
   EXPECT_EQ(win::QueryDosDeviceA("COM2", target, sizeof target), 0u);
   /* Handles are counted as on the machine kept: the first one has the same value. */
   win::HKEY again = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0,
                                win::KEY_READ | win::KEY_WOW64_64KEY, &again),
             win::ERROR_SUCCESS);
   // Equal values require the restore to bring back the handle counter too; continuing from the
   // handles opened since would give a different one.
   EXPECT_EQ(again, first);
   win::RegCloseKey(again);
}

}  // namespace
