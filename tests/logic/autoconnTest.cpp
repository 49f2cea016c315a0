/*
 * autoconnTest.cpp --
 *
 *    The autoconnect service's state and start, the component's mode switch
 *    and its stored session commands, on any tests' machine (under Wine
 *    too). A real net.exe is seen by the service it starts, not recorded.
 */

#include "logicFixture.h"
#include "win/faults.h"

namespace {

using testbed::Text;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

/* net by its full path, as this machine names its system folder. */
std::string NetPath() {
   return testbed::SystemDirectory() + "\\net.exe";
}

/* SBServiceRunning for each state of an installed service. */
class ServiceStateTest : public LogicTest,
                         public ::testing::WithParamInterface<std::pair<win::DWORD, bool>> {};

TEST_P(ServiceStateTest, OnlyRunningCounts) {
   // Six of the seven states expect false, which a service that was never set up would also give,
   // so the test stops here if the state cannot be set.
   ASSERT_TRUE(testbed::SetService("SBAutoConnSvc", GetParam().first));

   EXPECT_EQ(SBServiceRunning(), GetParam().second);

   // A service that is installed but not running is an ordinary answer, so no state logs anything.
   EXPECT_THAT(TakeLog(), IsEmpty());
}

// Pending and paused states count as not running; START_PENDING gives false even though the
// service is on its way up.
INSTANTIATE_TEST_SUITE_P(States, ServiceStateTest,
                         ::testing::Values(std::make_pair(win::SERVICE_STOPPED, false),
                                           std::make_pair(win::SERVICE_START_PENDING, false),
                                           std::make_pair(win::SERVICE_STOP_PENDING, false),
                                           std::make_pair(win::SERVICE_CONTINUE_PENDING, false),
                                           std::make_pair(win::SERVICE_PAUSE_PENDING, false),
                                           std::make_pair(win::SERVICE_PAUSED, false),
                                           std::make_pair(win::SERVICE_RUNNING, true)));

TEST_F(LogicTest, ServiceNotInstalled) {
   // Another service is installed and running, so a false result shows that the lookup goes by
   // name. 1060 is the Windows error for a service that does not exist.
   testbed::SetService("OtherSvc", win::SERVICE_RUNNING);
   EXPECT_FALSE(SBServiceRunning());
   EXPECT_THAT(TakeLog(), ElementsAre("Service 'SBAutoConnSvc' open failed: 1060\n"));
}

TEST_F(LogicTest, ServiceQueryFailingHasNoLineEnd) {
   testbed::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
   // Fails the first status query with error 5 while the service is in fact running, so the false
   // result can come only from the failed query. The message prints the code as eight hex digits
   // and is matched without a newline.
   faults::FailCall(faults::Op::QueryServiceStatus, 1, win::ERROR_ACCESS_DENIED);

   EXPECT_FALSE(SBServiceRunning());

   EXPECT_THAT(TakeLog(), ElementsAre("Could not query service status: 0x00000005"));
}

/* net start is launched by net's full path whatever the service's state; the service then runs. */
class StartServiceTest : public LogicTest, public ::testing::WithParamInterface<win::DWORD> {};

TEST_P(StartServiceTest, RunsNetByItsFullPath) {
   testbed::AddProgram(NetPath());
   // The already running service is a case of its own: the start must still report true and leave
   // the service running.
   testbed::SetService("SBAutoConnSvc", GetParam());

   EXPECT_TRUE(SBStartService("SBAutoConnSvc"));

   EXPECT_THAT(TakeLog(), IsEmpty());
   if (testbed::Records(NetPath())) {
      EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre("net start SBAutoConnSvc"));
   }
   // The state is awaited rather than read once, because net is a separate process and may still
   // be working when SBStartService returns.
   EXPECT_EQ(AwaitServiceState("SBAutoConnSvc", win::SERVICE_RUNNING), win::SERVICE_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(FromState, StartServiceTest,
                         ::testing::Values(win::SERVICE_STOPPED, win::SERVICE_RUNNING),
                         [](const ::testing::TestParamInfo<win::DWORD> &info) {
                            // Each state but SERVICE_STOPPED is named "running". A third state
                            // added to the values would repeat that name, and GoogleTest rejects
                            // duplicate names within a suite.
                            return std::string(info.param == win::SERVICE_STOPPED ? "stopped"
                                                                                  : "running");
                         });

/* The mode switch. */
struct ModeCase {
   // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
   // and must be unique.
   const char *name;
   // nullopt leaves ListenToWTS unset.
   std::optional<testbed::Value> stored;
   // Makes a difference only when nothing is stored, since setting a value brings its key into
   // being. It separates "absent", a key without the value, from "keyAbsent".
   bool keyPresent;
   bool expected;
   const char *line;
};

class ModeTest : public LogicTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, OnlyANonzeroDwordIsAuto) {
   const ModeCase &c = GetParam();
   if (c.keyPresent) {
      testbed::CreateKey(kAutoKey);
   }
   if (c.stored) {
      testbed::SetValue(kAutoKey, "ListenToWTS", *c.stored);
   }
   // Without this, the process's first registry access would put the ViewLines() in front of the
   // expected line, as FirstAccessOfTheProcessDeterminesTheView shows, and the match on a single
   // line would fail.
   KnowView();

   EXPECT_EQ(SBIsAuto(), c.expected);

   EXPECT_THAT(TakeLog(), ElementsAre(c.line));
}

// The number is logged as signed, so 0xFFFFFFFF appears as -1 and still counts as on. The type
// matters as well as the content: the text "1" and an eight-byte value holding 1 are both read
// failures, with the same line as a missing value or key.
INSTANTIATE_TEST_SUITE_P(
    Switches, ModeTest,
    ::testing::Values(
        ModeCase{"zero", testbed::Dword(0), true, false, "SBIsAuto: Read ListenToWTS: 0\n"},
        ModeCase{"one", testbed::Dword(1), true, true, "SBIsAuto: Read ListenToWTS: 1\n"},
        ModeCase{"five", testbed::Dword(5), true, true, "SBIsAuto: Read ListenToWTS: 5\n"},
        ModeCase{"allOnes", testbed::Dword(0xFFFFFFFF), true, true,
                 "SBIsAuto: Read ListenToWTS: -1\n"},
        ModeCase{"string", Text("1"), true, false, "SBIsAuto: failed to read\n"},
        ModeCase{"eightBytes", testbed::Value{11, {1, 0, 0, 0, 0, 0, 0, 0}}, true, false,
                 "SBIsAuto: failed to read\n"},
        ModeCase{"absent", std::nullopt, true, false, "SBIsAuto: failed to read\n"},
        ModeCase{"keyAbsent", std::nullopt, false, false, "SBIsAuto: failed to read\n"}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

/* The session commands. */
struct SyncCase {
   const char *name;
   // The content of ListenToWTSDeleteCmd; nullopt leaves it unset.
   std::optional<testbed::Value> stored;
   bool expected;
   const char *invoked; /* the command line logged and started, or nullptr */
};

std::string Connector(const std::string &arguments) {
   // The program path is quoted so that blanks in it cannot end the program name early.
   return std::string("\"") + kConnector + "\"" + arguments;
}

/* The connector's command line padded with blanks to n characters. */
std::string ConnectorOfLength(size_t n) {
   // n must be at least the length of the unpadded command; below that the unsigned subtraction
   // wraps and the string constructor throws.
   std::string command = Connector(" /disconnect");
   return command + std::string(n - command.size(), ' ');
}

std::vector<SyncCase> SyncCases() {
   // The cases keep c_str() pointers into these two strings, and the tests run long after this
   // function returns, so both must be static. Text() adds a NUL unless told otherwise: 1022
   // characters are stored as 1023 bytes and run, while 1023 characters make 1024 bytes and are
   // refused.
   static const std::string of1022 = ConnectorOfLength(1022);
   static const std::string plain = Connector(" /disconnect");
   return {
       {"asStored", Text(plain), true, plain.c_str()},
       {"of1023Bytes", Text(of1022), true, of1022.c_str()},
       {"of1024Bytes", Text(ConnectorOfLength(1023)), false, nullptr},
       {"of1025Bytes", Text(ConnectorOfLength(1024)), false, nullptr},
       {"withoutNul", Text(plain, 1, false), true, plain.c_str()},
       {"expandString", Text(plain, 2), false, nullptr},
       {"absent", std::nullopt, false, nullptr},
       {"missingProgram", Text("C:\\nowhere\\gone.exe /x"), false, "C:\\nowhere\\gone.exe /x"},
       {"notExpanded", Text("%ProgramFiles%\\Scribant\\SBAutoConnect.exe"), false,
        "%ProgramFiles%\\Scribant\\SBAutoConnect.exe"},
   };
}

class SyncTest : public LogicTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncTest, RunsTheDeleteCommandAsStored) {
   const SyncCase &c = GetParam();
   testbed::AddProgram(kConnector);
   // The create command is stored too, with other arguments, so that running the wrong one of the
   // two would show.
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text(Connector(" /connect COM1")));
   if (c.stored) {
      testbed::SetValue(kAutoKey, "ListenToWTSDeleteCmd", *c.stored);
   }
   KnowView();

   EXPECT_EQ(SBSync(false), c.expected);

   // The two lines are independent. "missingProgram" expects both, since the command is logged
   // before the start fails; "absent" expects only the failure, since there was no command to log.
   std::vector<std::string> lines;
   if (c.invoked != nullptr) {
      lines.push_back(Format("SBSync: invoking '%s'\n", c.invoked));
   }
   if (!c.expected) {
      lines.push_back("Failed to invoke autoconnect helper\n");
   }
   EXPECT_THAT(TakeLog(), ElementsAreArray(lines));
   if (c.expected) {
      EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(c.invoked));
   } else {
      EXPECT_THAT(testbed::Processes(), IsEmpty());
   }
}

INSTANTIATE_TEST_SUITE_P(Commands, SyncTest, ::testing::ValuesIn(SyncCases()),
                         [](const ::testing::TestParamInfo<SyncCase> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(LogicTest, SyncCreateRunsTheCreateCommand) {
   // Both commands are stored and differ, so the recorded process shows that true selects the
   // create command, the counterpart of SyncTest's false.
   testbed::AddProgram(kConnector);
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text(Connector(" /connect COM4")));
   testbed::SetValue(kAutoKey, "ListenToWTSDeleteCmd", Text(Connector(" /disconnect")));
   KnowView();

   EXPECT_TRUE(SBSync(true));

   EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(Connector(" /connect COM4")));
}

TEST_F(LogicTest, SyncKeyAbsent) {
   KnowView();
   EXPECT_FALSE(SBSync(true));
   // With no key there is no command, so the failure line stands without an "invoking" line before
   // it.
   EXPECT_THAT(TakeLog(), ElementsAre("Failed to invoke autoconnect helper\n"));
}

/* The handles open at each log line, as the fault layer accounts them. */
void HandlesAtEachLine(const char *module, const char *message, void *data) {
   (void)module;
   auto *lines = static_cast<std::vector<std::pair<std::string, size_t>> *>(data);
   // The count has to be taken while the message is being delivered; after the call has returned
   // it would no longer show what was open at that moment.
   lines->emplace_back(message, faults::OpenHandles().size());
}

TEST_F(LogicTest, ModeIsLoggedBeforeTheKeyIsClosed) {
   testbed::SetValue(kAutoKey, "ListenToWTS", testbed::Dword(0));
   KnowView();
   std::vector<std::pair<std::string, size_t>> lines;
   // Installed after KnowView(), so that only what SBIsAuto logs ends up in the list.
   Orvokit_SetLogSink(&HandlesAtEachLine, &lines);

   EXPECT_FALSE(SBIsAuto());

   // The one open handle is the registry key's: the value is logged first and the key closed
   // afterwards.
   EXPECT_THAT(lines, ElementsAre(std::make_pair(std::string("SBIsAuto: Read ListenToWTS: 0\n"),
                                                 size_t{1})));
}

}  // namespace
