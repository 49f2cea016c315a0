/*
 * onLoadTest.cpp --
 *
 *    The entry point's two roads as a container runs them, on any tests'
 *    machine (under Wine too): which container takes which road, where each
 *    declines, and its whole log. What the logic starts is seen where it
 *    asks for it, in the fault layer's calls, on every machine; the stored
 *    session command is seen running by its recorder, and a real net.exe
 *    by the service it starts.
 */

#include "win/faults.h"
#include "logicFixture.h"
#include "scribantPlugin.h"
#include <cstring>

namespace {

using faults::Op;
using installed::kCreate1;
using installed::kCreate2;
using installed::kNetStart;
using testbed::Text;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Names COM2 because serial1 resolves to that port on the default machine. Both the successful run
// and the one where the write fails expect this line, since it is logged before the value is set.
const char kHost2[] =
    "Writing 'COM2' to 'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port "
    "Monitor For Corvane\\Ports\\SBGX:':'Host'\n";

/* The command lines the logic asked the machine to start, in order. */
std::vector<std::string> Launched() {
   // Collected from the fault layer's call list, so a command is listed because it was asked for,
   // whether or not a process has recorded itself yet. The A and W variants are both taken, so a
   // start through either is seen.
   std::vector<std::string> lines;
   for (const faults::Call &call : faults::Calls()) {
      if (call.op == Op::CreateProcessA || call.op == Op::CreateProcessW) {
         lines.push_back(call.target);
      }
   }
   return lines;
}

class OnLoadTest : public LogicTest {
 protected:
   // Context and loop are made before the assertion on the service. If that assertion stops SetUp,
   // googletest skips the test body but still runs TearDown, which then finds both pointers set.
   void SetUp() override {
      LogicTest::SetUp();
      context_ = g_main_context_new();
      loop_ = g_main_loop_new(context_, FALSE);
      /* The default machine: serial1 is COM2; the printing components installed. */
      testbed::AddProgram(kNet);
      testbed::AddProgram(kConnector);
      ASSERT_TRUE(testbed::SetService("SBAutoConnSvc", win::SERVICE_STOPPED));
      // The port number and the device number differ on purpose. Backend serial1 means index 1,
      // which is \Device\Serial1 and therefore COM2; a lookup that took the index for the COM
      // number would end at COM1.
      testbed::SetDevice("COM1", "\\Device\\Serial0");
      testbed::SetDevice("COM2", "\\Device\\Serial1");
      testbed::CreateKey(kLangKey);
      // Zero lets the session road go on to the service. The test that stores 1 sees the plug-in
      // decline instead.
      testbed::SetValue(kAutoKey, "ListenToWTS", testbed::Dword(0));
      // The stored command starts as kCreate1, and the configuring road replaces it with kCreate2.
      // A test can therefore tell from the value, or from the command run, whether the patch took
      // place.
      testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text(kCreate1));
      Orvokit_SetVmConfig("vprint.scribantBackend", "serial1");
   }

   // The loop holds its own reference on the context, so the loop goes first and the fixture's
   // reference on the context last. The base teardown runs while both still exist.
   void TearDown() override {
      // Released whatever Load returned: a load that declines with nullptr can already have filled
      // regs, as the test without a backend shows. The registration is a global, so its array
      // would otherwise stay for the next test.
      Orvokit_ReleaseRegistration(&scribantRegistration);
      LogicTest::TearDown();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
   }

   // The context lives in a member, so the pointer given to OrvoOnLoad stays valid after Load
   // returns, as long as the fixture does. inVm defaults to 1 because a single test needs the
   // other value.
   PluginRegistration *Load(const char *container, int32_t inVm = 1) {
      ctx_ = {container, inVm, loop_};
      return OrvoOnLoad(&ctx_);
   }

   // What one successful reading of the backend logs. The index has to agree with the number in
   // the value, as in "serial1" and 1; it is not derived here.
   static std::vector<std::string> BackendLines(const char *value, int32_t index) {
      return {Format("VPrint: Configured backend: %s\n", value),
              Format("VPrint: Backend matches serial port %d\n", index)};
   }

   /* The configuring road's log up to the service's start, on the default machine. */
   static std::vector<std::string> ConfiguredLines() {
      // The order is part of the expectation: backend, COM port, registry view, host value,
      // patched command, then the backend once more. That second reading stands just before the
      // service start and makes up the last two lines, which
      // SecondBackendReadingInvalidSkipsTheStart cuts off.
      std::vector<std::string> lines = BackendLines("serial1", 1);
      lines.push_back("VPrint: Found matching COM port 2: COM2\n");
      lines = Concat(lines, ViewLines());
      lines.push_back(kHost2);
      lines.push_back(Format(
          "Writing '%s' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n", kCreate2));
      return Concat(lines, BackendLines("serial1", 1));
   }

   /* Nothing was asked to start, and nothing ran. */
   static void ExpectNothingStarted() {
      // The two checks differ: the first sees a start that was requested even if it failed, the
      // second a program that really ran. The process list is read at once, without waiting.
      EXPECT_THAT(Launched(), IsEmpty());
      EXPECT_THAT(testbed::Processes(), IsEmpty());
   }

   GMainContext *context_ = nullptr;
   GMainLoop *loop_ = nullptr;
   HostAppContext ctx_{};
};

// Uses the configuring container on a fully equipped machine, so the inVm flag alone accounts for
// the refusal. The registry is compared as a whole text, which shows a change in any key and not
// just in the expected ones.
TEST_F(OnLoadTest, OutsideAVirtualMachineNothingHappens) {
   std::string before = testbed::RegistryText();

   EXPECT_EQ(Load("gxsvc", 0), nullptr);

   EXPECT_EQ(scribantRegistration.regs, nullptr);
   EXPECT_THAT(TakeLog(), IsEmpty());
   EXPECT_EQ(faults::CallCount(Op::QueryDosDeviceA), 0u);
   EXPECT_EQ(testbed::RegistryText(), before);
   ExpectNothingStarted();
}

// The result is nested: regs holds an AppRegistration whose data array holds the
// SignalRegistration. Both lengths are asserted rather than expected, because g_array_index does
// no bounds check and would read past an empty array.
TEST_F(OnLoadTest, RegistrationIsOneShutdownSignal) {
   ASSERT_EQ(Load("gxsvc"), &scribantRegistration);
   EXPECT_STREQ(scribantRegistration.name, "scribant");
   GArray *regs = scribantRegistration.regs;
   ASSERT_NE(regs, nullptr);
   ASSERT_EQ(regs->len, 1u);
   const AppRegistration &reg = g_array_index(regs, AppRegistration, 0);
   EXPECT_EQ(reg.type, static_cast<uint32_t>(APP_REG_SIGNALS));
   ASSERT_EQ(reg.data->len, 1u);
   const SignalRegistration &signal = g_array_index(reg.data, SignalRegistration, 0);
   EXPECT_STREQ(signal.signame, "orv_shutdown");
   EXPECT_EQ(signal.callback, &SBOnShutdown);
   EXPECT_EQ(signal.clientData, nullptr);
}

// The service is stopped at the start, so reaching SERVICE_RUNNING at the end is the effect of the
// command launched here. The null pollTimer shows that this road does not poll for the service as
// the session road does.
TEST_F(OnLoadTest, ConfiguringRoadInFull) {
   ASSERT_EQ(Load("gxsvc"), &scribantRegistration);

   EXPECT_THAT(TakeLog(), ElementsAreArray(ConfiguredLines()));
   EXPECT_EQ(testbed::GetValue(kLangKey, "Lang"), Text("ENU"));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM2"));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Text(kCreate2));
   EXPECT_EQ(pollTimer, nullptr);
   EXPECT_THAT(Launched(), ElementsAre(kNetStart));
   // The launch request is checked on every machine, the recorded process just where kNet is a
   // program that records itself. With a real net.exe the service state below is the evidence.
   if (testbed::Records(kNet)) {
      EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(kNetStart));
   }
   /* Started, not waited for: net start brings the service up in its own time. */
   EXPECT_EQ(AwaitServiceState("SBAutoConnSvc", win::SERVICE_RUNNING), win::SERVICE_RUNNING);
}

// The registration array is built before the backend is read, so regs is set although the load
// returns nullptr. The backend is read before any port lookup or registry write, which is why
// neither happens.
TEST_F(OnLoadTest, ConfiguringRoadWithoutBackendTouchesNothing) {
   Orvokit_SetVmConfig("vprint.scribantBackend", nullptr);
   std::string before = testbed::RegistryText();

   EXPECT_EQ(Load("gxsvc"), nullptr);

   EXPECT_NE(scribantRegistration.regs, nullptr);
   EXPECT_THAT(TakeLog(), ElementsAre("VPrint: No backend configured.\n"));
   EXPECT_EQ(testbed::RegistryText(), before);
   EXPECT_EQ(faults::CallCount(Op::QueryDosDeviceA), 0u);
   ExpectNothingStarted();
}

// COM1 on \Device\Serial0 stays, so the machine has a port, just not the one for index 1. The log
// has no registry view lines: the port is looked for before the registry is touched.
TEST_F(OnLoadTest, ConfiguringRoadWithoutComPortWritesNothing) {
   testbed::RemoveDevice("COM2");
   std::string before = testbed::RegistryText();

   EXPECT_EQ(Load("gxsvc"), nullptr);

   EXPECT_THAT(TakeLog(),
               ElementsAreArray(Concat(BackendLines("serial1", 1),
                                       {"VPrint: Guest OS has no matching COM port.\n",
                                        "OS has no COM port configured for serial1\n"})));
   EXPECT_EQ(testbed::RegistryText(), before);
   ExpectNothingStarted();
}

TEST_F(OnLoadTest, HostNotWritableStillPatchesButDeclines) {
   // The road sets three values in order: "Lang", "Host" and the create command. Failing the
   // second leaves the first and third to succeed, so the test shows that a failed host value does
   // not stop the patch, but does prevent the second backend reading and the service start.
   faults::FailCall(Op::RegSetValueExA, 2, win::ERROR_ACCESS_DENIED); /* after "Lang" */

   EXPECT_EQ(Load("gxsvc"), nullptr);

   std::vector<std::string> expected = BackendLines("serial1", 1);
   expected.push_back("VPrint: Found matching COM port 2: COM2\n");
   expected = Concat(expected, ViewLines());
   expected.push_back(kHost2);
   expected.push_back("Error writing COM2 to Scribant port monitor regkey\n");
   expected.push_back(Format(
       "Writing '%s' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n", kCreate2));
   EXPECT_THAT(TakeLog(), ElementsAreArray(expected));
   EXPECT_EQ(testbed::GetValue(kLangKey, "Lang"), Text("ENU"));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), std::nullopt);
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Text(kCreate2));
   ExpectNothingStarted();
}

// The start is the last step, after the values are written, so its failure is logged and the load
// still succeeds. The 2 in the message is ERROR_FILE_NOT_FOUND, the code injected here.
TEST_F(OnLoadTest, ServiceStartFailingKeepsTheRegistration) {
   faults::FailCall(Op::CreateProcessA, 1, win::ERROR_FILE_NOT_FOUND);

   EXPECT_EQ(Load("gxsvc"), &scribantRegistration);

   EXPECT_THAT(TakeLog(), ElementsAreArray(Concat(
                              ConfiguredLines(),
                              {"Could not create process for starting Scribant. error = 2\n"})));
   EXPECT_THAT(testbed::Processes(), IsEmpty());
   EXPECT_EQ(testbed::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
}

TEST_F(OnLoadTest, SecondBackendReadingInvalidSkipsTheStart) {
   /* The backend changes between the two readings. */
   struct Flip {
      // Passes each message on to Capture first, so TakeLog still sees the whole log, and then
      // changes the backend. The line naming ListenToWTSCreatCmd falls between the two backend
      // readings, so the first sees serial1 and the second parallel0.
      static void Sink(const char *module, const char *message, void *data) {
         Capture(module, message, data);
         if (strstr(message, "ListenToWTSCreatCmd") != nullptr) {
            Orvokit_SetVmConfig("vprint.scribantBackend", "parallel0");
         }
      }
   };
   Orvokit_SetLogSink(&Flip::Sink, this);

   EXPECT_EQ(Load("gxsvc"), &scribantRegistration);

   std::vector<std::string> expected = ConfiguredLines();
   // Drops the two lines of the successful second reading; the two lines for parallel0 take their
   // place. The load still returns the registration, because the host value was already written.
   expected.resize(expected.size() - 2);
   expected.push_back("VPrint: Configured backend: parallel0\n");
   expected.push_back("VPrint: Backend not recognized as serial.\n");
   EXPECT_THAT(TakeLog(), ElementsAreArray(expected));
   ExpectNothingStarted();
}

// With the service already running, the create command runs during the load and no timer is armed.
// It runs as stored: kCreate1 stays, since patching belongs to the configuring road.
TEST_F(OnLoadTest, SessionRoadServiceRunningRunsCreateAtLoad) {
   ASSERT_TRUE(testbed::SetService("SBAutoConnSvc", win::SERVICE_RUNNING));

   EXPECT_EQ(Load("gxusr"), &scribantRegistration);

   EXPECT_THAT(TakeLog(), ElementsAreArray(Concat(Concat(BackendLines("serial1", 1), ViewLines()),
                                                  {"SBIsAuto: Read ListenToWTS: 0\n",
                                                   Format("SBSync: invoking '%s'\n", kCreate1)})));
   EXPECT_THAT(Launched(), ElementsAre(kCreate1));
   EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(kCreate1));
   EXPECT_EQ(faults::CallCount(Op::QueryDosDeviceA), 0u);
   EXPECT_EQ(pollTimer, nullptr);
}

TEST_F(OnLoadTest, SessionRoadWithoutComPortStillRegisters) {
   // The default machine has devices for serial0 and serial1 but none for serial2. The configuring
   // road would decline here; this road never asks for a COM port, and with the service stopped it
   // arms the timer.
   Orvokit_SetVmConfig("vprint.scribantBackend", "serial2");

   EXPECT_EQ(Load("gxusr"), &scribantRegistration);

   EXPECT_THAT(TakeLog(), ElementsAreArray(Concat(Concat(BackendLines("serial2", 2), ViewLines()),
                                                  {"SBIsAuto: Read ListenToWTS: 0\n"})));
   EXPECT_NE(pollTimer, nullptr);
   EXPECT_EQ(faults::CallCount(Op::QueryDosDeviceA), 0u);
   ExpectNothingStarted();
}

// The service is running, so the create command would run if the road got that far. The switch is
// read before the service manager is opened, which the zero count of OpenSCManagerA confirms.
TEST_F(OnLoadTest, SessionRoadDeclinesWhenTheComponentFollowsSessions) {
   testbed::SetValue(kAutoKey, "ListenToWTS", testbed::Dword(1));
   ASSERT_TRUE(testbed::SetService("SBAutoConnSvc", win::SERVICE_RUNNING));

   EXPECT_EQ(Load("gxusr"), nullptr);

   EXPECT_THAT(TakeLog(), ElementsAreArray(Concat(Concat(BackendLines("serial1", 1), ViewLines()),
                                                  {"SBIsAuto: Read ListenToWTS: 1\n"})));
   ExpectNothingStarted();
   EXPECT_EQ(faults::CallCount(Op::OpenSCManagerA), 0u);
}

// A switch that cannot be read counts as off, just like a stored 0, and differs in the log line
// alone. The service is stopped, so serving means an armed timer.
TEST_F(OnLoadTest, SessionRoadWithoutSwitchServes) {
   testbed::DeleteValue(kAutoKey, "ListenToWTS");

   EXPECT_EQ(Load("gxusr"), &scribantRegistration);

   EXPECT_THAT(TakeLog(), ElementsAreArray(Concat(Concat(BackendLines("serial1", 1), ViewLines()),
                                                  {"SBIsAuto: failed to read\n"})));
   EXPECT_NE(pollTimer, nullptr);
   ExpectNothingStarted();
}

// This road reads the backend first too, and it declines before the registry view is determined,
// so the log is a single line.
TEST_F(OnLoadTest, SessionRoadWithoutBackendDeclines) {
   Orvokit_SetVmConfig("vprint.scribantBackend", "");
   EXPECT_EQ(Load("gxusr"), nullptr);
   EXPECT_THAT(TakeLog(), ElementsAre("VPrint: No backend configured.\n"));
   ExpectNothingStarted();
}

/* Names that are not exactly "gxsvc" take the session road. */
class ContainerNameTest : public OnLoadTest, public ::testing::WithParamInterface<const char *> {};

// The road is recognised by its traces: one query of the service manager at load, no COM port
// lookup and no port monitor key. The return value would not do, since both roads can return the
// registration.
TEST_P(ContainerNameTest, TakesTheSessionRoad) {
   EXPECT_EQ(Load(GetParam()), &scribantRegistration);
   EXPECT_EQ(faults::CallCount(Op::QueryDosDeviceA), 0u);
   EXPECT_EQ(faults::CallCount(Op::OpenSCManagerA), 1u);
   EXPECT_FALSE(testbed::KeyExists(kPortKey));
}

// Near misses of the one name that configures: a trailing space, capitals, one letter short and
// one letter long. A comparison by prefix or without regard to case would fail at least one of
// them.
INSTANTIATE_TEST_SUITE_P(Names, ContainerNameTest,
                         ::testing::Values("gxusr", "gxsvc ", "GXSVC", "gxsv", "gxsvcx", ""));

}  // namespace
