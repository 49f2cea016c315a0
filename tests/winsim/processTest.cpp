/*
 * processTest.cpp --
 *
 *    Starting programs as Windows finds them (the application name taken as
 *    given, the command line's program searched for, ".exe" added, the
 *    unquoted name with blanks tried piece by piece), what "net start" does
 *    to a service, and the service control manager's answers: on the
 *    simulated machine and on a real Windows API alike.
 *
 *    The folders are the machine's own: {app} the program's folder, {sys}
 *    the system folder (also the current directory), {win} the Windows
 *    folder; {SYS} is the system folder in capitals.
 */

#include <cstring>
#include <tuple>

#include "machineFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The blank in "Program Files" matters: without quotes, a command line that opens with this path
// can be cut at "C:\Program" before the whole name is reached. The rows below use it with and
// without a C:\Program.exe present.
const char kConnector[] = "C:\\Program Files\\Scribant\\SBAutoConnect.exe";
const char kService[] = "SBAutoConnSvc";

// Works on its own copy, so the caller's text stays as it was. The cast to unsigned char is needed
// because toupper is defined only for EOF and values an unsigned char can hold, and a folder name
// may contain bytes that are negative as plain char.
std::string Upper(std::string text) {
   for (char &c : text) {
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
   }
   return text;
}

/* text with its folder names replaced by this machine's folders. */
std::string Expand(const char *text) {
   std::string expanded = text;
   // The search is case-sensitive, so {sys} and {SYS} are separate entries and a row can ask for
   // the same folder in either spelling.
   const std::pair<const char *, std::string> folders[] = {
       {"{app}", testbed::ApplicationDirectory()},
       {"{sys}", testbed::SystemDirectory()},
       {"{SYS}", Upper(testbed::SystemDirectory())},
       {"{win}", testbed::WindowsDirectory()},
   };
   for (const auto &folder : folders) {
      // Each pass searches again from the start of the text until the marker is gone, so repeated
      // markers are all replaced. It ends only if the folder put in does not itself contain the
      // marker. With a system folder of C:\Windows\system32, "{sys}\sbtool.exe" becomes
      // "C:\Windows\system32\sbtool.exe".
      for (size_t at = expanded.find(folder.first); at != std::string::npos;
           at = expanded.find(folder.first)) {
         expanded.replace(at, strlen(folder.first), folder.second);
      }
   }
   return expanded;
}

/* --- Finding the program ---------------------------------------------------- */

struct FindCase {
   // Set with __LINE__ in the row itself and passed on to Answers, so a result is tied to its row
   // and not to the test body that all rows share.
   int line;
   const char *name;
   // Added before the start. Rows that test the search order list two programs, so that finding
   // the wrong one shows.
   std::vector<const char *> programs;
   // nullptr passes no application name at all, and the program must then be found from the
   // command line. Folder markers are expanded here, in programs and in found, but not in
   // commandLine.
   const char *application;
   const char *commandLine;
   const char *found; /* the program started, or nullptr */
   // 0 where the program starts; otherwise the last error expected from the failed start.
   win::DWORD error;
   // Rows that leave this out get a default OnWindows. Rows that name a difference also say which
   // answer it concerns, as "the error" or "the processes", and that text matches the label used
   // in the test.
   OnWindows on;
};

// GoogleTest finds this by argument type and uses it to print a parameter, so a failure shows the
// row's name and not the raw bytes of the struct.
void PrintTo(const FindCase &c, std::ostream *os) {
   *os << c.name;
}

/* Windows runs the command line as given; Wine puts the program it found in quotes. */
const OnWindows kQuoted =
    Differs("Wine 8 quotes the program it found for an unquoted name with blanks", "the processes");

// The rows with an application name come first and show that it is neither searched for nor given
// ".exe". The rows after HostFolderFirst settle the search order pair by pair: {app} before {sys},
// {sys} before {win}\System, {win}\System before {win}. The rest cover extensions, quotes, blanks
// and relative folders. To add a row, keep its name unique, as it becomes part of the test name.
std::vector<FindCase> FindCases() {
   // Points to a string literal, which lives as long as the program, so the rows may keep the
   // pointer after this function returns.
   const char *tool = "{sys}\\sbtool.exe";
   return {
       {__LINE__, "ApplicationFullPath", {tool}, tool, "sbtool start X", tool, 0},
       {__LINE__, "ApplicationCaseIgnored", {tool}, "{SYS}\\SBTOOL.EXE", "sbtool start X", tool, 0},
       {__LINE__,
        "ApplicationFromCurrentDirectory",
        {tool},
        "sbtool.exe",
        "sbtool start X",
        tool,
        0},
       {__LINE__,
        "ApplicationNotSearched",
        {"{app}\\sbtool.exe"},
        "sbtool.exe",
        "sbtool",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
       {__LINE__,
        "ApplicationGetsNoExe",
        {tool},
        "{sys}\\sbtool",
        "sbtool",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
       {__LINE__,
        "ApplicationInMissingFolder",
        {tool},
        "C:\\Nowhere\\sbtool.exe",
        "sbtool",
        nullptr,
        win::ERROR_PATH_NOT_FOUND},
       {__LINE__,
        "ApplicationIsAFolder",
        {tool},
        "{win}",
        "x",
        nullptr,
        win::ERROR_ACCESS_DENIED,
        Differs("Wine 8 answers ERROR_INVALID_HANDLE for a folder", "the error")},
       {__LINE__,
        "HostFolderFirst",
        {tool, "{app}\\sbtool.exe"},
        nullptr,
        "sbtool start X",
        "{app}\\sbtool.exe",
        0},
       {__LINE__,
        "CurrentDirectoryBeforeWindows",
        {"{win}\\sbtool.exe", tool},
        nullptr,
        "sbtool",
        tool,
        0},
       {__LINE__,
        "SystemFolderBeforeSixteenBit",
        {"{win}\\System\\sbtool.exe", tool},
        nullptr,
        "sbtool",
        tool,
        0},
       {__LINE__,
        "SixteenBitBeforeWindows",
        {"{win}\\System\\sbtool.exe", "{win}\\sbtool.exe"},
        nullptr,
        "sbtool",
        "{win}\\System\\sbtool.exe",
        0},
       {__LINE__,
        "WindowsFolderLast",
        {"{win}\\sbtool.exe"},
        nullptr,
        "sbtool /x",
        "{win}\\sbtool.exe",
        0},
       {__LINE__, "ExeAppended", {tool}, nullptr, "SBTOOL start X", tool, 0},
       {__LINE__,
        "OtherExtensionKept",
        {"{sys}\\sbtool.com"},
        nullptr,
        "sbtool.com",
        "{sys}\\sbtool.com",
        0},
       {__LINE__,
        "OtherExtensionNotReplaced",
        {tool},
        nullptr,
        "sbtool.com",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
       {__LINE__,
        "NotFound",
        {tool},
        nullptr,
        "nosbtool start",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
       {__LINE__,
        "Quoted",
        {kConnector},
        nullptr,
        "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /c",
        kConnector,
        0},
       {__LINE__,
        "QuotedIsNotSplit",
        {kConnector, "C:\\Program.exe"},
        nullptr,
        "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /c",
        kConnector,
        0},
       {__LINE__,
        "UnquotedTriedPieceByPiece",
        {kConnector},
        nullptr,
        "C:\\Program Files\\Scribant\\SBAutoConnect.exe /connect COM1",
        kConnector,
        0,
        kQuoted},
       {__LINE__,
        "UnquotedShortestPieceWins",
        {kConnector, "C:\\Program.exe"},
        nullptr,
        "C:\\Program Files\\Scribant\\SBAutoConnect.exe /connect COM1",
        "C:\\Program.exe",
        0},
       {__LINE__,
        "UnquotedPieceGetsExe",
        {kConnector},
        nullptr,
        "C:\\Program Files\\Scribant\\SBAutoConnect /connect",
        kConnector,
        0,
        kQuoted},
       /* Unlike an application name in a missing folder: the program is just not found. */
       {__LINE__,
        "UnquotedInMissingFolder",
        {tool},
        nullptr,
        "C:\\Nowhere\\sbtool.exe /x",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
       {__LINE__,
        "RelativeFolderFromCurrentDirectory",
        {"{sys}\\sub\\sbtool.exe"},
        nullptr,
        "sub\\sbtool /x",
        "{sys}\\sub\\sbtool.exe",
        0},
       {__LINE__,
        "RelativeFolderSearchedInTheHostFolderFirst",
        {"{app}\\sub\\sbtool.exe", "{sys}\\sub\\sbtool.exe"},
        nullptr,
        "sub\\sbtool",
        "{app}\\sub\\sbtool.exe",
        0},
       {__LINE__,
        "RelativeFolderNotFound",
        {"{app}\\sbtool.exe"},
        nullptr,
        "sub\\sbtool",
        nullptr,
        win::ERROR_FILE_NOT_FOUND},
   };
}

/* Each row with CreateProcessA and with CreateProcessW (true). */
class FindTest : public MachineTest,
                 public ::testing::WithParamInterface<std::tuple<FindCase, bool>> {};

// Adds the row's programs, starts one through Start, then checks the result, the error, the image,
// the handles and the process log against the row. A row without a found program expects a failed
// start that leaves no handle and no log entry.
TEST_P(FindTest, StartsTheProgramWindowsWould) {
   const FindCase &c = std::get<0>(GetParam());
   bool wide = std::get<1>(GetParam());
   // Comes before any program is added, so a row that cannot be played here leaves nothing behind.
   SKIP_WHERE_CANNOT(c.on);
   for (const char *program : c.programs) {
      testbed::AddProgram(Expand(program));
   }
   // Kept in a named string because Start receives a pointer into it. The empty string only fills
   // the place of a missing name: the call below tests c.application again and passes nullptr,
   // since a null name and an empty one are different requests.
   std::string application = c.application != nullptr ? Expand(c.application) : "";

   Started started = Start(c.application != nullptr ? application.c_str() : nullptr, c.commandLine,
                           nullptr, wide);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("started", started.ok, c.found != nullptr);
   answers.Equal("the error", started.error, c.error);
   std::string found = c.found != nullptr ? Expand(c.found) : "";
   answers.True(("the program started, " + started.image + ", is " + found).c_str(),
                SamePath(started.image, testbed::RunFrom(found)));
   // Handles are listed only where the test bed can count them. There a successful start leaves
   // exactly two, the process first and the thread second, both named after the program found;
   // elsewhere, and after a failed start, the list must be empty.
   if (testbed::CountsHandles() && c.found != nullptr) {
      answers.Equal("the handles", started.handles,
                    std::vector<std::string>{"process " + found, "thread " + found});
   } else {
      answers.Equal("the handles", started.handles, std::vector<std::string>());
   }
   // The log holds the command line as it was given, not the path of the program found: "SBTOOL
   // start X" starts {sys}\sbtool.exe but is still logged as "SBTOOL start X".
   answers.Equal(
       "the processes", testbed::Processes(),
       c.found != nullptr ? std::vector<std::string>{c.commandLine} : std::vector<std::string>());
}

// Combine pairs every row with false and with true, so each row runs once through the ANSI call
// and once through the wide one.
INSTANTIATE_TEST_SUITE_P(Programs, FindTest,
                         ::testing::Combine(::testing::ValuesIn(FindCases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FindCase, bool>> &info) {
                            // GoogleTest needs unique names made of letters, digits and
                            // underscores. The suffix keeps the two runs of a row apart: "Quoted"
                            // and "QuotedWide".
                            return std::string(std::get<0>(info.param).name) +
                                   (std::get<1>(info.param) ? "Wide" : "");
                         });

// Calls CreateProcessA directly for the cases that depend on a null command line, then uses Start
// for the starting folder.
TEST_F(MachineTest, StartArguments) {
   std::string tool = Expand("{sys}\\sbtool.exe");
   testbed::AddProgram(tool);
   win::STARTUPINFOA startup;
   memset(&startup, 0, sizeof startup);
   // CreateProcess reads the structure's size from cb; the other fields stay zero, which asks for
   // no special window or standard handles.
   startup.cb = sizeof startup;
   win::PROCESS_INFORMATION info;

   // With neither an application name nor a command line there is nothing to run, and the call
   // must fail with ERROR_INVALID_PARAMETER. The check is guarded because a crash would take the
   // whole test program with it.
   if (PlayedHere(__LINE__, Cannot("Wine 8 reads through the NULL command line and crashes"))) {
      EXPECT_FALSE(win::CreateProcessA(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                       &startup, &info));
      EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_PARAMETER));
   }
   /* Without a command line the application name is the command line. */
   ASSERT_TRUE(win::CreateProcessA(tool.c_str(), nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   &startup, &info));
   // The wait needs the process handle, so it comes before the handles are closed, and the log is
   // read only after the program has ended.
   testbed::AwaitExit(info.hProcess);
   win::CloseHandle(info.hThread);
   win::CloseHandle(info.hProcess);
   Answers(
       __FILE__, __LINE__,
       Differs("Wine quotes the application name it passes as the command line", "the processes"))
       .Equal("the processes", testbed::Processes(), std::vector<std::string>{tool});

   // The program exists and is named by its full path, so the missing starting folder is the only
   // thing that can fail. It is reported as ERROR_DIRECTORY, unlike a missing folder in the
   // application name, which gives ERROR_PATH_NOT_FOUND.
   Started inMissingFolder = Start(tool.c_str(), "sbtool", "C:\\Nowhere");
   EXPECT_FALSE(inMissingFolder.ok);
   EXPECT_EQ(inMissingFolder.error, codes::ERROR_DIRECTORY);
   // The counterpart: the same start with a folder that exists succeeds, so the refusal above came
   // from the folder alone.
   EXPECT_TRUE(Start(tool.c_str(), "sbtool", testbed::WindowsDirectory().c_str()).ok);
}

/*
 * A wide command line reaches the program as given, unpaired surrogates
 * included; the log keeps each: UTF-8 with an unpaired surrogate as the
 * three bytes of its code.
 */
TEST_F(MachineTest, WideCommandLineKeepsEveryCodeUnit) {
   std::string tool = Expand("{sys}\\sbtool.exe");
   testbed::AddProgram(tool);
   std::u16string app = WideOf(tool);
   // An unpaired surrogate is written like any other code of its size: 0xD800 splits into the bits
   // 1101, 100000 and 000000, giving ED A0 80. In the third row the low surrogate stands before
   // the high one, so they form no pair and give three bytes each. U+1F600 is a proper pair and
   // gives four bytes. The same U+00E9 is C3 A9 beside it but the single byte E9 in the last row,
   // where the ANSI code page can hold the whole line.
   const struct {
      std::u16string line;
      std::string recorded;
   } cases[] = {
       {u"sbtool /x\xD800y", "sbtool /x\xED\xA0\x80y"},
       {u"sbtool /x\xDFFF", "sbtool /x\xED\xBF\xBF"},
       {u"sbtool \xDC00\xD800", "sbtool \xED\xB0\x80\xED\xA0\x80"},
       {u"sbtool \U0001F600 \u00E9", "sbtool \xF0\x9F\x98\x80 \xC3\xA9"},
       /* Held by the ANSI code page whole: recorded in ANSI. */
       {u"sbtool \u00E9", "sbtool \xE9"},
   };
   std::vector<std::string> expected;
   for (const auto &c : cases) {
      // CreateProcessW may write into the command line buffer, so it gets a modifiable copy and
      // the table stays const.
      std::u16string line = c.line;
      win::STARTUPINFOW startup;
      memset(&startup, 0, sizeof startup);
      startup.cb = sizeof startup;
      win::PROCESS_INFORMATION info;
      ASSERT_TRUE(win::CreateProcessW(app.c_str(), &line[0], nullptr, nullptr, 0, 0, nullptr,
                                      nullptr, &startup, &info))
          << c.recorded;
      testbed::AwaitExit(info.hProcess);
      win::CloseHandle(info.hThread);
      win::CloseHandle(info.hProcess);
      // Collected in starting order and compared once after the loop, so a missing, extra or
      // misplaced log entry fails the test as well as a wrong byte.
      expected.push_back(c.recorded);
   }
   EXPECT_EQ(testbed::Processes(), expected);
}

/*
 * An unpaired surrogate is part of a wide application's name and of its
 * starting folder's: a name that ends in one is no program, and no folder,
 * that the name without it is.
 */
TEST_F(MachineTest, WideApplicationAndFolderKeepUnpairedSurrogates) {
   std::string tool = Expand("{sys}\\sbtool.exe");
   testbed::AddProgram(tool);
   // Starts the program and returns 0, or the last error if the start failed. An empty folder
   // becomes nullptr, which means the caller's own current directory. On success it waits and
   // closes both handles itself.
   auto start = [](const std::u16string &application, const std::u16string &folder) {
      std::u16string line = u"sbtool";
      win::STARTUPINFOW startup;
      memset(&startup, 0, sizeof startup);
      startup.cb = sizeof startup;
      win::PROCESS_INFORMATION info;
      bool ok = win::CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, 0, 0, nullptr,
                                    folder.empty() ? nullptr : folder.c_str(), &startup, &info);
      // Read straight after the call, before another API call can replace the thread's last error.
      win::DWORD error = ok ? 0 : win::GetLastError();
      if (ok) {
         testbed::AwaitExit(info.hProcess);
         win::CloseHandle(info.hThread);
         win::CloseHandle(info.hProcess);
      }
      return error;
   };

   // The name without its last code unit is the program added above, so a conversion that dropped
   // the surrogate would start it and return 0.
   EXPECT_EQ(start(WideOf(tool) + u"\xD800", u""),
             static_cast<win::DWORD>(win::ERROR_FILE_NOT_FOUND));
   // The same check for the folder: the Windows folder exists, so losing the surrogate would make
   // this start succeed.
   EXPECT_EQ(start(WideOf(tool), WideOf(testbed::WindowsDirectory()) + u"\xDFFF"),
             codes::ERROR_DIRECTORY);
   // Neither refused start may reach the log.
   EXPECT_THAT(testbed::Processes(), IsEmpty());
}

// Creates the process directly, not through Start, because the test needs the raw handles to close
// them in its own order and to close them twice.
TEST_F(MachineTest, ProcessHandlesAreClosedOnce) {
   std::string tool = Expand("{sys}\\sbtool.exe");
   testbed::AddProgram(tool);
   // A writable array and not a literal, because CreateProcess takes the command line as a
   // modifiable buffer.
   char line[] = "sbtool";
   win::STARTUPINFOA startup;
   memset(&startup, 0, sizeof startup);
   startup.cb = sizeof startup;
   win::PROCESS_INFORMATION info;
   ASSERT_TRUE(win::CreateProcessA(nullptr, line, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   &startup, &info));
   // Process and thread each have a handle and an id of their own, and the caller must close both
   // handles.
   EXPECT_NE(info.hProcess, info.hThread);
   EXPECT_NE(info.dwProcessId, info.dwThreadId);
   testbed::AwaitExit(info.hProcess);

   EXPECT_TRUE(win::CloseHandle(info.hThread));
   if (testbed::CountsHandles()) {
      // Closing the thread handle leaves the process handle open; the two are independent.
      EXPECT_THAT(testbed::OpenHandles(), ElementsAre("process " + tool));
   }
   // A handle that was already closed is refused with ERROR_INVALID_HANDLE.
   EXPECT_FALSE(win::CloseHandle(info.hThread));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));
   /* A process handle is a kernel handle: RegCloseKey closes it as NtClose would. */
   EXPECT_EQ(win::RegCloseKey(reinterpret_cast<win::HKEY>(info.hProcess)), win::ERROR_SUCCESS);
   // Fails because RegCloseKey really closed the handle and did not merely report success.
   EXPECT_FALSE(win::CloseHandle(info.hProcess));
   // GetCurrentProcess returns a pseudo handle. Closing it succeeds and has no effect, so it need
   // not be counted among the open handles.
   EXPECT_TRUE(win::CloseHandle(win::GetCurrentProcess()));
}

/* --- net start ------------------------------------------------------------------ */

struct NetCase {
   int line;
   const char *name;
   // The state the service is put into before the command runs; after is the state it must have
   // when Start has returned.
   win::DWORD before;
   bool bySystemNet; /* the system's net.exe named by its full path, or net searched for */
   const char *commandLine;
   win::DWORD after;
   OnWindows on;
};

void PrintTo(const NetCase &c, std::ostream *os) {
   *os << c.name;
}

// Takes the row alone, without the narrow and wide pairing of FindTest.
class NetStartTest : public MachineTest, public ::testing::WithParamInterface<NetCase> {};

// Puts a net.exe in both the system and the program's folder, sets the service's state, runs the
// command and compares the state afterwards. The start itself must succeed in every row, even
// where the service is left as it was: a command with no effect on the service is not a failed
// start.
TEST_P(NetStartTest, StartsOnlyAStoppedServiceAndOnlyBySystemNet) {
   const NetCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   std::string net = Expand("{sys}\\net.exe");
   testbed::AddProgram(net);
   // The program's folder is searched first, so a row with bySystemNet false runs this one and the
   // service must stay stopped.
   testbed::AddProgram(Expand("{app}\\net.exe"));
   ASSERT_TRUE(testbed::SetService(kService, c.before));

   EXPECT_TRUE(Start(c.bySystemNet ? net.c_str() : nullptr, c.commandLine).ok);

   Answers answers(__FILE__, c.line, c.on);
   // The state is optional, so a service that has vanished differs from one in any state,
   // including stopped.
   answers.Equal("the state", testbed::ServiceState(kService), std::optional<win::DWORD>(c.after));
   /* A real system's net.exe is its own, not a program the test added. */
   bool seen = testbed::Simulated() || !c.bySystemNet;
   answers.Equal("the processes", testbed::Processes(),
                 seen ? std::vector<std::string>{c.commandLine} : std::vector<std::string>());
}

// Only Starts, CaseIgnored and QuotedName change the state, from stopped to running. In the other
// rows before and after are equal: the service is not stopped, the command is not exactly "net
// start" with this service's name, or the net.exe is not the system's.
INSTANTIATE_TEST_SUITE_P(
    Commands, NetStartTest,
    ::testing::Values(NetCase{__LINE__, "Starts", win::SERVICE_STOPPED, true,
                              "net start SBAutoConnSvc", win::SERVICE_RUNNING},
                      NetCase{__LINE__, "CaseIgnored", win::SERVICE_STOPPED, true,
                              "NET.EXE START sbautoconnsvc", win::SERVICE_RUNNING},
                      NetCase{__LINE__, "QuotedName", win::SERVICE_STOPPED, true,
                              "net start \"SBAutoConnSvc\"", win::SERVICE_RUNNING},
                      NetCase{__LINE__, "AlreadyRunning", win::SERVICE_RUNNING, true,
                              "net start SBAutoConnSvc", win::SERVICE_RUNNING},
                      NetCase{__LINE__, "PendingLeftAlone", win::SERVICE_START_PENDING, true,
                              "net start SBAutoConnSvc", win::SERVICE_START_PENDING},
                      NetCase{__LINE__, "StopPendingLeftAlone", win::SERVICE_STOP_PENDING, true,
                              "net start SBAutoConnSvc", win::SERVICE_STOP_PENDING},
                      NetCase{__LINE__, "PausePendingLeftAlone", win::SERVICE_PAUSE_PENDING, true,
                              "net start SBAutoConnSvc", win::SERVICE_PAUSE_PENDING},
                      NetCase{__LINE__, "ContinuePendingLeftAlone", win::SERVICE_CONTINUE_PENDING,
                              true, "net start SBAutoConnSvc", win::SERVICE_CONTINUE_PENDING},
                      NetCase{__LINE__, "PausedLeftAlone", win::SERVICE_PAUSED, true,
                              "net start SBAutoConnSvc", win::SERVICE_PAUSED},
                      NetCase{__LINE__, "Stop", win::SERVICE_STOPPED, true,
                              "net stop SBAutoConnSvc", win::SERVICE_STOPPED},
                      NetCase{__LINE__, "ExtraWord", win::SERVICE_STOPPED, true,
                              "net start SBAutoConnSvc now", win::SERVICE_STOPPED},
                      NetCase{__LINE__, "OtherService", win::SERVICE_STOPPED, true,
                              "net start Other", win::SERVICE_STOPPED},
                      NetCase{__LINE__, "NetBesideTheHost", win::SERVICE_STOPPED, false,
                              "net start SBAutoConnSvc", win::SERVICE_STOPPED}),
    [](const ::testing::TestParamInfo<NetCase> &info) { return std::string(info.param.name); });

/* --- Service control manager ----------------------------------------------------- */

struct StateCase {
   int line;
   win::DWORD state;
   // Left out in most rows, and empty braces in the first, where it must be written to reach
   // exitCode after it.
   OnWindows on;
   /* A service that has not run since the system started says so. */
   win::DWORD exitCode = 0;
};

// Goes through the states in one test, opening the manager and the service anew for each, and
// compares what QueryServiceStatus reports.
TEST_F(MachineTest, ServiceStatusOfEachState) {
   const StateCase cases[] = {
       {__LINE__, win::SERVICE_STOPPED, {}, 1077 /* ERROR_SERVICE_NEVER_STARTED */},
       {__LINE__, win::SERVICE_START_PENDING},
       {__LINE__, win::SERVICE_STOP_PENDING},
       {__LINE__, win::SERVICE_RUNNING},
       {__LINE__, win::SERVICE_CONTINUE_PENDING},
       {__LINE__, win::SERVICE_PAUSE_PENDING},
       {__LINE__, win::SERVICE_PAUSED},
   };
   for (const StateCase &c : cases) {
      // Passes over only this state; skipping the test here would drop the states after it too.
      if (!PlayedHere(c.line, c.on)) {
         continue;
      }
      ASSERT_TRUE(testbed::SetService(kService, c.state));
      win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, "ServicesActive", win::GENERIC_READ);
      ASSERT_NE(manager, nullptr);
      // Opened by a name in small letters, while the handle list below shows the name as it was
      // set: the lookup ignores case.
      win::SC_HANDLE service =
          win::OpenServiceA(manager, "sbautoconnsvc", win::SERVICE_QUERY_STATUS);
      ASSERT_NE(service, nullptr);
      Answers answers(__FILE__, c.line, c.on);
      if (testbed::CountsHandles()) {
         answers.Equal("the handles", testbed::OpenHandles(),
                       std::vector<std::string>{"scmanager", "service SBAutoConnSvc"});
      }
      win::SERVICE_STATUS status;
      // Filled with a pattern no expected value has, so a field the call leaves unwritten reads
      // 0xABABABAB and fails, where zeros could pass for an exit code of 0.
      memset(&status, 0xAB, sizeof status);

      answers.True("QueryServiceStatus", win::QueryServiceStatus(service, &status) != 0);

      answers.Equal("the state", status.dwCurrentState, c.state);
      answers.Equal("the type", status.dwServiceType, 0x10u);
      answers.Equal("the exit code", status.dwWin32ExitCode, c.exitCode);
      // Closed within the loop, service before manager, so the next round's handle list again
      // holds just its own two entries.
      EXPECT_TRUE(win::CloseServiceHandle(service));
      EXPECT_TRUE(win::CloseServiceHandle(manager));
   }
}

/* Whatever state a test leaves the service in, the next one finds none. */
TEST_F(MachineTest, FreshRemovesTheServiceFromEveryState) {
   // The state constants run without gaps from SERVICE_STOPPED, 1, to SERVICE_PAUSED, 7, so
   // counting up visits each one.
   for (win::DWORD state = win::SERVICE_STOPPED; state <= win::SERVICE_PAUSED; state++) {
      ASSERT_TRUE(testbed::SetService(kService, state)) << state;
      // Makes sure the service really is in this state first; otherwise finding none after Fresh
      // would prove nothing.
      ASSERT_EQ(testbed::ServiceState(kService), std::optional<win::DWORD>(state));

      testbed::Fresh();

      // nullopt means there is no such service, which is not the same as a stopped one.
      EXPECT_EQ(testbed::ServiceState(kService), std::nullopt) << state;
   }
}

/* The service's configuration: the stand-in is started on demand; its texts follow it. */
TEST_F(MachineTest, ServiceConfigurationTellsTheStartType) {
   ASSERT_TRUE(testbed::SetService(kService, win::SERVICE_STOPPED));
   win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ);
   ASSERT_NE(manager, nullptr);
   // Lacks the right to read the configuration; it is there for the refusal checked below.
   win::SC_HANDLE statusOnly = win::OpenServiceA(manager, kService, win::SERVICE_QUERY_STATUS);
   win::SC_HANDLE service = win::OpenServiceA(manager, kService, win::SERVICE_QUERY_CONFIG);
   ASSERT_NE(service, nullptr);
   // Aligned for the structure that is read from its start. The extra room is for the texts, which
   // the call places in the same buffer and which the structure's pointers refer to.
   alignas(win::QUERY_SERVICE_CONFIGA) char buffer[8192];
   auto *config = reinterpret_cast<win::QUERY_SERVICE_CONFIGA *>(buffer);
   win::DWORD needed = 0;

   // The buffer is large enough here, so the refusal comes from the handle's access rights alone.
   EXPECT_FALSE(win::QueryServiceConfigA(statusOnly, config, sizeof buffer, &needed));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_ACCESS_DENIED));
   // States a size of 8 bytes, less than the structure, although the buffer is larger. The call
   // must go by the stated size and report in needed what it would take, which is more than the
   // bare structure because the texts are counted too.
   EXPECT_FALSE(win::QueryServiceConfigA(service, config, 8, &needed));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INSUFFICIENT_BUFFER));
   EXPECT_GT(needed, sizeof *config);
   ASSERT_TRUE(win::QueryServiceConfigA(service, config, sizeof buffer, &needed));
   EXPECT_EQ(config->dwStartType, win::SERVICE_DEMAND_START);
   EXPECT_EQ(config->dwServiceType, 0x10u);
   // Ends the test on a null pointer before EXPECT_STREQ compares the text.
   ASSERT_NE(config->lpDisplayName, nullptr);
   EXPECT_STREQ(config->lpDisplayName, kService);

   EXPECT_TRUE(win::CloseServiceHandle(statusOnly));
   EXPECT_TRUE(win::CloseServiceHandle(service));
   EXPECT_TRUE(win::CloseServiceHandle(manager));
}

// Walks through the refusals in the order a caller meets them: opening the database, opening a
// service, querying its status, closing its handle. Each error is read right after the call that
// set it.
TEST_F(MachineTest, ServiceManagerErrors) {
   ASSERT_TRUE(testbed::SetService(kService, win::SERVICE_RUNNING));
   win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, "ServicesFailed", win::GENERIC_READ);
   EXPECT_EQ(manager, nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_DATABASE_DOES_NOT_EXIST));

   // A null database name opens the default, active database, so the manager opens here where
   // "ServicesFailed" did not.
   manager = win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ);
   ASSERT_NE(manager, nullptr);
   EXPECT_EQ(win::OpenServiceA(manager, "OtherSvc", win::SERVICE_QUERY_STATUS), nullptr);
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_SERVICE_DOES_NOT_EXIST));
   if (PlayedHere(__LINE__, Cannot("Wine 8 reads through a manager handle that is a key's"))) {
      // A registry key handle is not null but is of the wrong kind, so it must be refused as
      // invalid and not taken for a manager.
      EXPECT_EQ(win::OpenServiceA(reinterpret_cast<win::SC_HANDLE>(win::LocalMachine()),
                                  "SBAutoConnSvc", win::SERVICE_QUERY_STATUS),
                nullptr);
      EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));
   }

   /* A service handle without SERVICE_QUERY_STATUS; one with GENERIC_READ has it. */
   win::SC_HANDLE startOnly = win::OpenServiceA(manager, "SBAutoConnSvc", 0x10);
   win::SC_HANDLE generic = win::OpenServiceA(manager, "SBAutoConnSvc", win::GENERIC_READ);
   win::SERVICE_STATUS status;
   // Rights belong to the handle, not to the service: the same running service refuses this handle
   // and answers the next one.
   EXPECT_FALSE(win::QueryServiceStatus(startOnly, &status));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_ACCESS_DENIED));
   EXPECT_TRUE(win::QueryServiceStatus(generic, &status));
   // A manager handle is valid but not a service, so the error is ERROR_INVALID_HANDLE, not the
   // ERROR_ACCESS_DENIED of a service handle that lacks the right.
   EXPECT_FALSE(win::QueryServiceStatus(manager, &status));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));

   /* Service handles are no kernel handles. */
   EXPECT_FALSE(win::CloseHandle(generic));
   EXPECT_EQ(win::RegCloseKey(reinterpret_cast<win::HKEY>(generic)), win::ERROR_INVALID_HANDLE);
   // Succeeds only because the two refused closes above left the handle open.
   EXPECT_TRUE(win::CloseServiceHandle(generic));
   EXPECT_FALSE(win::CloseServiceHandle(generic));
   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_INVALID_HANDLE));
   EXPECT_TRUE(win::CloseServiceHandle(startOnly));
   EXPECT_TRUE(win::CloseServiceHandle(manager));
}

}  // namespace
