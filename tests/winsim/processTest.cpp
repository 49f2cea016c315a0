/*
 * processTest.cpp --
 *
 *    Starting programs as Windows finds them (the application name taken as
 *    given, the command line's program searched for, ".exe" added, the
 *    unquoted name with blanks tried piece by piece), what "net start" does
 *    to a service, and the service control manager's answers.
 */

#include <cstring>

#include "machineTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char kNet[] = "C:\\Windows\\system32\\net.exe";
const char kConnector[] = "C:\\Program Files\\Scribant\\SBAutoConnect.exe";
const char kHost[] = "C:\\Program Files\\Guest Agent";
const char kNetInHost[] = "C:\\Program Files\\Guest Agent\\net.exe";

/* --- Finding the program ---------------------------------------------------- */

struct FindCase {
   const char *name;
   std::vector<std::string> programs;
   const char *application;
   const char *commandLine;
   const char *found; /* the program started, or nullptr */
   win::DWORD error;
};

std::vector<FindCase> FindCases() {
   return {
       {"ApplicationFullPath", {kNet}, kNet, "net start X", kNet, 0},
       {"ApplicationCaseIgnored", {kNet}, "c:\\WINDOWS\\System32\\NET.EXE", "net start X", kNet, 0},
       {"ApplicationFromCurrentDirectory", {kNet}, "net.exe", "net start X", kNet, 0},
       {"ApplicationNotSearched",
        {kNetInHost},
        "net.exe",
        "net",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
       {"ApplicationGetsNoExe",
        {kNet},
        "C:\\Windows\\system32\\net",
        "net",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
       {"ApplicationInMissingFolder",
        {kNet},
        "C:\\Nowhere\\net.exe",
        "net",
        nullptr,
        win::ERROR_PATH_NOT_FOUND},
       {"ApplicationIsAFolder", {kNet}, "C:\\Windows", "x", nullptr, win::ERROR_ACCESS_DENIED},
       {"HostFolderFirst", {kNet, kNetInHost}, nullptr, "net start X", kNetInHost, 0},
       {"CurrentDirectoryBeforeWindows",
        {"C:\\Windows\\tool.exe", "C:\\Windows\\system32\\tool.exe"},
        nullptr,
        "tool",
        "C:\\Windows\\system32\\tool.exe",
        0},
       {"SystemFolderBeforeSixteenBit",
        {"C:\\Windows\\System\\tool.exe", "C:\\Windows\\system32\\tool.exe"},
        nullptr,
        "tool",
        "C:\\Windows\\system32\\tool.exe",
        0},
       {"SixteenBitBeforeWindows",
        {"C:\\Windows\\System\\tool.exe", "C:\\Windows\\tool.exe"},
        nullptr,
        "tool",
        "C:\\Windows\\System\\tool.exe",
        0},
       {"WindowsFolderLast",
        {"C:\\Windows\\tool.exe"},
        nullptr,
        "tool /x",
        "C:\\Windows\\tool.exe",
        0},
       {"ExeAppended", {kNet}, nullptr, "NET start X", kNet, 0},
       {"OtherExtensionKept",
        {"C:\\Windows\\system32\\tool.com"},
        nullptr,
        "tool.com",
        "C:\\Windows\\system32\\tool.com",
        0},
       {"OtherExtensionNotReplaced",
        {"C:\\Windows\\system32\\tool.exe"},
        nullptr,
        "tool.com",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
       {"NotFound", {kNet}, nullptr, "nonet start", nullptr, win::ERROR_FILE_NOT_FOUND},
       {"Quoted",
        {kConnector},
        nullptr,
        "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /c",
        kConnector,
        0},
       {"QuotedIsNotSplit",
        {kConnector, "C:\\Program.exe"},
        nullptr,
        "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /c",
        kConnector,
        0},
       {"UnquotedTriedPieceByPiece",
        {kConnector},
        nullptr,
        "C:\\Program Files\\Scribant\\SBAutoConnect.exe /connect COM1",
        kConnector,
        0},
       {"UnquotedShortestPieceWins",
        {kConnector, "C:\\Program.exe"},
        nullptr,
        "C:\\Program Files\\Scribant\\SBAutoConnect.exe /connect COM1",
        "C:\\Program.exe",
        0},
       {"UnquotedPieceGetsExe",
        {"C:\\Program Files\\Scribant\\SBAutoConnect.exe"},
        nullptr,
        "C:\\Program Files\\Scribant\\SBAutoConnect /connect",
        kConnector,
        0},
       {"UnquotedInMissingFolder",
        {kNet},
        nullptr,
        "C:\\Nowhere\\tool.exe /x",
        nullptr,
        win::ERROR_PATH_NOT_FOUND},
       {"RelativeFolderFromCurrentDirectory",
        {"C:\\Windows\\system32\\sub\\tool.exe"},
        nullptr,
        "sub\\tool /x",
        "C:\\Windows\\system32\\sub\\tool.exe",
        0},
       {"RelativeFolderNotSearched",
        {"C:\\Program Files\\Guest Agent\\sub\\tool.exe"},
        nullptr,
        "sub\\tool",
        nullptr,
        win::ERROR_PATH_NOT_FOUND},
   };
}

class FindTest : public MachineTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindTest, StartsTheProgramWindowsWould) {
   const FindCase &c = GetParam();
   for (const std::string &program : c.programs) {
      winsim::AddProgram(program);
   }

   Started started = Start(c.application, c.commandLine);

   EXPECT_EQ(started.ok, c.found != nullptr);
   EXPECT_EQ(started.error, c.error);
   if (c.found != nullptr) {
      EXPECT_THAT(started.handles,
                  ElementsAre(std::string("process ") + c.found, std::string("thread ") + c.found));
      EXPECT_THAT(winsim::Processes(), ElementsAre(c.commandLine));
   } else {
      EXPECT_THAT(started.handles, IsEmpty());
      EXPECT_THAT(winsim::Processes(), IsEmpty());
   }
}

INSTANTIATE_TEST_SUITE_P(Programs, FindTest, ::testing::ValuesIn(FindCases()),
                         [](const ::testing::TestParamInfo<FindCase> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(MachineTest, EveryProcessIsLoggedInOrderAsGiven) {
   winsim::AddProgram(kNet);
   const std::string lines[] = {"net start A", "net\tstart \"B C\"", "NET.EXE stop A\r\nx"};

   for (const std::string &line : lines) {
      EXPECT_TRUE(Start(kNet, line).ok);
   }
   EXPECT_FALSE(Start(nullptr, "missing").ok);

   EXPECT_THAT(winsim::Processes(), ElementsAre(lines[0], lines[1], lines[2]));
}

TEST_F(MachineTest, StartArguments) {
   winsim::AddProgram(kNet);
   win::STARTUPINFOA startup;
   memset(&startup, 0, sizeof startup);
   startup.cb = sizeof startup;
   win::PROCESS_INFORMATION info;

   EXPECT_FALSE(win::CreateProcessA(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                    &startup, &info));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_PARAMETER));
   /* Without a command line the application name is the command line. */
   ASSERT_TRUE(win::CreateProcessA(kNet, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   &startup, &info));
   win::CloseHandle(info.hThread);
   win::CloseHandle(info.hProcess);
   EXPECT_THAT(winsim::Processes(), ElementsAre(kNet));

   Started inMissingFolder = Start(kNet, "net", "C:\\Nowhere");
   EXPECT_FALSE(inMissingFolder.ok);
   EXPECT_EQ(inMissingFolder.error, static_cast<win::DWORD>(winsim::ERROR_DIRECTORY));
   EXPECT_TRUE(Start(kNet, "net", "C:\\Windows").ok);
}

TEST_F(MachineTest, ProcessHandlesAreClosedOnce) {
   winsim::AddProgram(kNet);
   char line[] = "net";
   win::STARTUPINFOA startup;
   memset(&startup, 0, sizeof startup);
   startup.cb = sizeof startup;
   win::PROCESS_INFORMATION info;
   ASSERT_TRUE(win::CreateProcessA(nullptr, line, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   &startup, &info));
   EXPECT_NE(info.hProcess, info.hThread);
   EXPECT_NE(info.dwProcessId, info.dwThreadId);

   EXPECT_TRUE(win::CloseHandle(info.hThread));
   EXPECT_THAT(winsim::OpenHandles(), ElementsAre(std::string("process ") + kNet));
   EXPECT_FALSE(win::CloseHandle(info.hThread));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));
   /* A process handle is a kernel handle: RegCloseKey closes it as NtClose would. */
   EXPECT_EQ(win::RegCloseKey(reinterpret_cast<win::HKEY>(info.hProcess)), win::ERROR_SUCCESS);
   EXPECT_FALSE(win::CloseHandle(info.hProcess));
   EXPECT_TRUE(win::CloseHandle(win::GetCurrentProcess()));
}

/* --- net start ------------------------------------------------------------------ */

struct NetCase {
   const char *name;
   win::DWORD before;
   const char *application;
   const char *commandLine;
   win::DWORD after;
};

class NetStartTest : public MachineTest, public ::testing::WithParamInterface<NetCase> {};

TEST_P(NetStartTest, StartsOnlyAStoppedServiceAndOnlyBySystemNet) {
   const NetCase &c = GetParam();
   winsim::AddProgram(kNet);
   winsim::AddProgram(std::string(kHost) + "\\net.exe");
   winsim::SetService("SBAutoConnSvc", c.before);

   EXPECT_TRUE(Start(c.application, c.commandLine).ok);

   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), c.after);
   EXPECT_THAT(winsim::Processes(), ElementsAre(c.commandLine));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NetStartTest,
    ::testing::Values(NetCase{"Starts", win::SERVICE_STOPPED, kNet, "net start SBAutoConnSvc",
                              win::SERVICE_RUNNING},
                      NetCase{"CaseIgnored", win::SERVICE_STOPPED, kNet,
                              "NET.EXE START sbautoconnsvc", win::SERVICE_RUNNING},
                      NetCase{"QuotedName", win::SERVICE_STOPPED, kNet,
                              "net start \"SBAutoConnSvc\"", win::SERVICE_RUNNING},
                      NetCase{"AlreadyRunning", win::SERVICE_RUNNING, kNet,
                              "net start SBAutoConnSvc", win::SERVICE_RUNNING},
                      NetCase{"PendingLeftAlone", win::SERVICE_START_PENDING, kNet,
                              "net start SBAutoConnSvc", win::SERVICE_START_PENDING},
                      NetCase{"PausedLeftAlone", win::SERVICE_PAUSED, kNet,
                              "net start SBAutoConnSvc", win::SERVICE_PAUSED},
                      NetCase{"Stop", win::SERVICE_STOPPED, kNet, "net stop SBAutoConnSvc",
                              win::SERVICE_STOPPED},
                      NetCase{"ExtraWord", win::SERVICE_STOPPED, kNet,
                              "net start SBAutoConnSvc now", win::SERVICE_STOPPED},
                      NetCase{"OtherService", win::SERVICE_STOPPED, kNet, "net start Other",
                              win::SERVICE_STOPPED},
                      NetCase{"NetBesideTheHost", win::SERVICE_STOPPED, nullptr,
                              "net start SBAutoConnSvc", win::SERVICE_STOPPED}),
    [](const ::testing::TestParamInfo<NetCase> &info) { return std::string(info.param.name); });

/* --- Service control manager ----------------------------------------------------- */

TEST_F(MachineTest, ServiceStatusOfEachState) {
   const win::DWORD states[] = {
       win::SERVICE_STOPPED, win::SERVICE_START_PENDING,    win::SERVICE_STOP_PENDING,
       win::SERVICE_RUNNING, win::SERVICE_CONTINUE_PENDING, win::SERVICE_PAUSE_PENDING,
       win::SERVICE_PAUSED};
   for (win::DWORD state : states) {
      winsim::SetService("SBAutoConnSvc", state);
      win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, "ServicesActive", win::GENERIC_READ);
      ASSERT_NE(manager, nullptr);
      win::SC_HANDLE service =
          win::OpenServiceA(manager, "sbautoconnsvc", win::SERVICE_QUERY_STATUS);
      ASSERT_NE(service, nullptr);
      EXPECT_THAT(winsim::OpenHandles(), ElementsAre("scmanager", "service SBAutoConnSvc"));
      win::SERVICE_STATUS status;
      memset(&status, 0xAB, sizeof status);

      EXPECT_TRUE(win::QueryServiceStatus(service, &status));

      EXPECT_EQ(status.dwCurrentState, state);
      EXPECT_EQ(status.dwServiceType, 0x10u);
      EXPECT_EQ(status.dwWin32ExitCode, 0u);
      EXPECT_TRUE(win::CloseServiceHandle(service));
      EXPECT_TRUE(win::CloseServiceHandle(manager));
   }
}

TEST_F(MachineTest, ServiceManagerErrors) {
   winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
   win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, "ServicesFailed", win::GENERIC_READ);
   EXPECT_EQ(manager, nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_DATABASE_DOES_NOT_EXIST));

   manager = win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ);
   ASSERT_NE(manager, nullptr);
   EXPECT_EQ(win::OpenServiceA(manager, "OtherSvc", win::SERVICE_QUERY_STATUS), nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_SERVICE_DOES_NOT_EXIST));
   EXPECT_EQ(win::OpenServiceA(reinterpret_cast<win::SC_HANDLE>(win::LocalMachine()),
                               "SBAutoConnSvc", win::SERVICE_QUERY_STATUS),
             nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));

   /* A service handle without SERVICE_QUERY_STATUS; one with GENERIC_READ has it. */
   win::SC_HANDLE startOnly = win::OpenServiceA(manager, "SBAutoConnSvc", 0x10);
   win::SC_HANDLE generic = win::OpenServiceA(manager, "SBAutoConnSvc", win::GENERIC_READ);
   win::SERVICE_STATUS status;
   EXPECT_FALSE(win::QueryServiceStatus(startOnly, &status));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_ACCESS_DENIED));
   EXPECT_TRUE(win::QueryServiceStatus(generic, &status));
   EXPECT_FALSE(win::QueryServiceStatus(manager, &status));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));

   /* Service handles are no kernel handles. */
   EXPECT_FALSE(win::CloseHandle(generic));
   EXPECT_EQ(win::RegCloseKey(reinterpret_cast<win::HKEY>(generic)), win::ERROR_INVALID_HANDLE);
   EXPECT_TRUE(win::CloseServiceHandle(generic));
   EXPECT_FALSE(win::CloseServiceHandle(generic));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));
   EXPECT_TRUE(win::CloseServiceHandle(startOnly));
   EXPECT_TRUE(win::CloseServiceHandle(manager));
}

TEST_F(MachineTest, ServiceManagerDenied) {
   winsim::System system = winsim::GetSystem();
   system.scManagerAccess = false;
   winsim::SetSystem(system);

   EXPECT_EQ(win::OpenSCManagerA(nullptr, "ServicesActive", win::GENERIC_READ), nullptr);

   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_ACCESS_DENIED));
}

}  // namespace
