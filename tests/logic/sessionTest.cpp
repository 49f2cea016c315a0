/*
 * sessionTest.cpp --
 *
 *    The session road's poll timer and the shutdown handler, on a main
 *    context of the test's own, on any tests' machine. Ticks are driven
 *    directly or by dispatching the context; nothing waits five seconds. A
 *    program started is seen once it has recorded itself; one that must not
 *    start is looked for at once.
 */

#include "logicFixture.h"
#include "win/faults.h"

namespace {

using testbed::Text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char kCreate[] = "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /connect COM1 /session";
const char kDelete[] = "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /disconnect";
// No program is added under this path in SetUp, so starting it fails. That lets a test reach the
// failure branch without the fault layer.
const char kMissing[] = "\"C:\\Program Files\\Scribant\\Missing.exe\" /connect COM1 /session";

class SessionTest : public LogicTest {
 protected:
   // The service is not set up here: tests that need it call Service, and
   // ServiceNotInstalledLogsEveryTick relies on its absence.
   void SetUp() override {
      LogicTest::SetUp();
      context_ = g_main_context_new();
      loop_ = g_main_loop_new(context_, FALSE);
      ctx_ = {"gxusr", 1, loop_};
      testbed::AddProgram(kConnector);
      testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text(kCreate));
      testbed::SetValue(kAutoKey, "ListenToWTSDeleteCmd", Text(kDelete));
      // Settles the registry view ahead of the test, so its lines do not appear in the logs
      // compared below.
      KnowView();
   }

   void TearDown() override {
      LogicTest::TearDown();
      /* Whatever the plug-in left attached goes with the context. */
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
   }

   /* False where the machine cannot bring the service into state: the case is skipped. */
   bool Service(win::DWORD state) {
      return testbed::SetService("SBAutoConnSvc", state);
   }

   /* Sources attached to the test's context. */
   bool ContextHasSource(GSource *source) {
      // Looks the id up in the context and compares pointers, so a different source found under
      // that id would not count. GLib does not return a destroyed source here. The caller must
      // hold a reference if the plug-in may have dropped its own.
      return g_main_context_find_source_by_id(context_, g_source_get_id(source)) == source;
   }

   GMainContext *context_ = nullptr;
   GMainLoop *loop_ = nullptr;
   HostAppContext ctx_{};
};

// True means that the attempt is finished within the call, so there is nothing left to poll for
// and no timer is made.
TEST_F(SessionTest, ServiceRunningAtLoadRunsCreateAtOnce) {
   Service(win::SERVICE_RUNNING);

   EXPECT_TRUE(SBSessionConnect(&ctx_));

   EXPECT_EQ(pollTimer, nullptr);
   EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(kCreate));
   EXPECT_THAT(TakeLog(), ElementsAre(Format("SBSync: invoking '%s'\n", kCreate)));
}

TEST_F(SessionTest, ServiceStoppedArmsOneFiveSecondTimer) {
   Service(win::SERVICE_STOPPED);
   gint64 before = g_get_monotonic_time();

   EXPECT_FALSE(SBSessionConnect(&ctx_));
   ASSERT_NE(pollTimer, nullptr);
   GSource *first = pollTimer;
   // A second connect while a timer is pending must keep that timer. Replacing it would change the
   // pointer and could leave two sources ticking.
   EXPECT_FALSE(SBSessionConnect(&ctx_));

   EXPECT_EQ(pollTimer, first);
   EXPECT_TRUE(ContextHasSource(pollTimer));
   gint64 due = g_source_get_ready_time(pollTimer) - before;
   // Both times are monotonic microseconds. The lower bound is 4,900,000, leaving 100 ms for the
   // timer's coarseness; the upper is 5,000,000 plus 10,000,000, so a slow machine does not fail
   // the test.
   EXPECT_GE(due, 4900 * G_TIME_SPAN_MILLISECOND);
   EXPECT_LE(due, 5000 * G_TIME_SPAN_MILLISECOND + 10 * G_TIME_SPAN_SECOND);
   /* The plug-in's reference and the context's. */
   EXPECT_EQ(first->ref_count, 2u);
   EXPECT_THAT(TakeLog(), IsEmpty());
   EXPECT_THAT(testbed::Processes(), IsEmpty());
}

TEST_F(SessionTest, ThirdTickFindsTheServiceAndRunsCreateOnce) {
   Service(win::SERVICE_STOPPED);
   EXPECT_FALSE(SBSessionConnect(&ctx_));
   // The last tick drops the plug-in's reference and clears pollTimer, so the test keeps its own
   // to be able to look at the source afterwards.
   GSource *timer = g_source_ref(pollTimer);

   EXPECT_TRUE(SBConnectTimerFired(&ctx_));
   EXPECT_TRUE(SBConnectTimerFired(&ctx_));
   EXPECT_THAT(testbed::Processes(), IsEmpty());
   Service(win::SERVICE_RUNNING);
   // The return value follows GLib's rule for source callbacks: TRUE keeps the source, FALSE
   // removes it. Called directly, the result reaches no dispatcher, so the context still holds its
   // reference below.
   EXPECT_FALSE(SBConnectTimerFired(&ctx_));

   EXPECT_EQ(pollTimer, nullptr);
   EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(kCreate));
   EXPECT_EQ(timer->ref_count, 2u); /* the context's and ours */
   g_source_unref(timer);
}

TEST_F(SessionTest, TickDispatchedByTheContextRemovesTheSource) {
   Service(win::SERVICE_STOPPED);
   EXPECT_FALSE(SBSessionConnect(&ctx_));
   GSource *timer = g_source_ref(pollTimer);
   Service(win::SERVICE_RUNNING);

   /* Make the tick due now instead of in five seconds, then dispatch it. */
   g_source_set_ready_time(timer, 0);
   // Each pass dispatches what is due without blocking, and the loop ends when nothing is. GLib
   // destroys the source because the callback returns FALSE, the step that direct calls to the
   // tick cannot show.
   while (g_main_context_iteration(context_, FALSE)) {
   }

   EXPECT_EQ(pollTimer, nullptr);
   EXPECT_TRUE(g_source_is_destroyed(timer));
   EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(kCreate));
   g_source_unref(timer);
}

// The command is exchanged after the timer was armed, and the tick uses the new one, so it is read
// when needed and not kept from the connect. A failed start ends the polling: there is no retry.
TEST_F(SessionTest, CreateFailingStillEndsTheAttempt) {
   Service(win::SERVICE_STOPPED);
   EXPECT_FALSE(SBSessionConnect(&ctx_));
   /* A create command whose program is not there. */
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text(kMissing));
   Service(win::SERVICE_RUNNING);

   EXPECT_FALSE(SBConnectTimerFired(&ctx_));

   EXPECT_EQ(pollTimer, nullptr);
   EXPECT_THAT(TakeLog(), ElementsAre(Format("SBSync: invoking '%s'\n", kMissing),
                                      "Failed to invoke autoconnect helper\n"));
}

// A missing service is treated like a stopped one, so polling goes on. 1060 is
// ERROR_SERVICE_DOES_NOT_EXIST; the four lines are one from the connect and one from each of the
// three ticks.
TEST_F(SessionTest, ServiceNotInstalledLogsEveryTick) {
   EXPECT_FALSE(SBSessionConnect(&ctx_));
   for (int i = 0; i < 3; i++) {
      EXPECT_TRUE(SBConnectTimerFired(&ctx_));
   }
   EXPECT_NE(pollTimer, nullptr);
   EXPECT_THAT(TakeLog(), ElementsAre("Service 'SBAutoConnSvc' open failed: 1060\n",
                                      "Service 'SBAutoConnSvc' open failed: 1060\n",
                                      "Service 'SBAutoConnSvc' open failed: 1060\n",
                                      "Service 'SBAutoConnSvc' open failed: 1060\n"));
}

// The service is stopped during the shutdown, so no disconnect command runs and the process list
// can stay empty to the end.
TEST_F(SessionTest, ShutdownRemovesThePendingTimerSoNoTickRunsAfter) {
   Service(win::SERVICE_STOPPED);
   EXPECT_FALSE(SBSessionConnect(&ctx_));
   GSource *timer = g_source_ref(pollTimer);

   SBOnShutdown(nullptr, &ctx_, nullptr);

   EXPECT_EQ(pollTimer, nullptr);
   EXPECT_TRUE(g_source_is_destroyed(timer));
   EXPECT_FALSE(ContextHasSource(timer));
   EXPECT_EQ(timer->ref_count, 1u); /* only ours is left */
   /* The host keeps dispatching after the signal: no tick may come. */
   Service(win::SERVICE_RUNNING);
   // The shutdown handler itself asks for the service, so the count starts anew here; any later
   // query could come from a tick alone.
   faults::ResetCounts();
   for (int i = 0; i < 10; i++) {
      g_main_context_iteration(context_, FALSE);
   }
   EXPECT_EQ(faults::CallCount(faults::Op::OpenSCManagerA), 0u);
   EXPECT_THAT(testbed::Processes(), IsEmpty());
   g_source_unref(timer);
}

// An empty state means the service is not installed. serviceAsked is kept apart from deleteRuns
// because the user container asks even where the answer prevents the command.
struct ShutdownCase {
   const char *name;
   const char *container;
   std::optional<win::DWORD> state;
   bool deleteRuns;
   bool serviceAsked;
};

class ShutdownTest : public SessionTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownTest, DeleteRunsInTheUserContainerWhileTheServiceRuns) {
   const ShutdownCase &c = GetParam();
   if (c.state) {
      ASSERT_TRUE(Service(*c.state));
   }
   ctx_.name = c.container;
   // Counts start after the service has been set up, so what is counted belongs to the handler.
   faults::ResetCounts();

   SBOnShutdown(nullptr, &ctx_, nullptr);

   EXPECT_EQ(faults::CallCount(faults::Op::OpenSCManagerA), c.serviceAsked ? 1u : 0u);
   if (c.deleteRuns) {
      EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(kDelete));
      EXPECT_THAT(TakeLog(), ElementsAre(Format("SBSync: invoking '%s'\n", kDelete)));
   } else {
      EXPECT_THAT(testbed::Processes(), IsEmpty());
   }
}

// The command needs both the exact container name and SERVICE_RUNNING; a service that is stopping
// does not qualify. With another name the service manager is not even opened, so the name is
// tested first.
INSTANTIATE_TEST_SUITE_P(
    Containers, ShutdownTest,
    ::testing::Values(ShutdownCase{"userRunning", "gxusr", win::SERVICE_RUNNING, true, true},
                      ShutdownCase{"userStopped", "gxusr", win::SERVICE_STOPPED, false, true},
                      ShutdownCase{"userStopPending", "gxusr", win::SERVICE_STOP_PENDING, false,
                                   true},
                      ShutdownCase{"userNotInstalled", "gxusr", std::nullopt, false, true},
                      ShutdownCase{"serviceContainer", "gxsvc", win::SERVICE_RUNNING, false, false},
                      ShutdownCase{"otherName", "gxusr2", win::SERVICE_RUNNING, false, false},
                      ShutdownCase{"capitals", "GXUSR", win::SERVICE_RUNNING, false, false}),
    [](const ::testing::TestParamInfo<ShutdownCase> &info) {
       // googletest uses this as part of the test's name, so each case needs a distinct name made
       // of letters, digits or underscores.
       return std::string(info.param.name);
    });

// The service comes up after the connect, but no tick runs in between, so create was not invoked.
// The handler goes by the service's present state, not by what the session did before.
TEST_F(SessionTest, ShutdownRunsDeleteEvenIfCreateNeverRan) {
   Service(win::SERVICE_STOPPED);
   EXPECT_FALSE(SBSessionConnect(&ctx_));
   Service(win::SERVICE_RUNNING);

   SBOnShutdown(nullptr, &ctx_, nullptr);

   EXPECT_EQ(pollTimer, nullptr);
   EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(kDelete));
}

}  // namespace
