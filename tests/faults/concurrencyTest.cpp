/*
 * concurrencyTest.cpp --
 *
 *    The real host running both containers at once against one machine
 *    folder, with this process writing to the same registry meanwhile, many
 *    rounds over: every file parses afterwards, the configuring road's values
 *    are all there, and no change that completed (a value written, a
 *    process started) is lost. Then the configuring container killed at
 *    varied moments after it began: every file still parses, and the
 *    registry holds a state the road passes through, never a torn one.
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "machineFixture.h"
#include "runSupport.h"
#include "winsim/winsim.h"

namespace {

using namespace installed;
using runsupport::ReadFile;
using runsupport::WriteFile;

constexpr int kRounds = 30;
constexpr int kKills = 30;
constexpr int kProbeValues = 20;
/* Generous: a host that has not ended by then is stuck. */
constexpr double kDeadlineSeconds = 60;

const char kPortKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For "
    "Corvane\\Ports\\SBGX:";
const char kAutoKey[] = "SOFTWARE\\Scribant\\SBAutoConnect";

/* German, so that the language write shows. */
const char kMachineIni[] =
    "[system]\n"
    "major-version=10\n"
    "ui-langid=0x0407\n"
    "\n"
    "[devices]\n"
    "COM1=\\Device\\Serial0\n"
    "COM2=\\Device\\Serial1\n"
    "\n"
    "[services]\n"
    "SBAutoConnSvc=stopped\n"
    "\n"
    "[programs]\n"
    "C:\\Windows\\system32\\net.exe=present\n"
    "C:\\Program Files\\Scribant\\SBAutoConnect.exe=present\n";

const char kVmConfig[] = "vprint.scribantBackend = \"serial1\"\n";

std::vector<std::string> Lines(const std::string &text) {
   std::vector<std::string> lines;
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
         end = text.size();
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
   }
   return lines;
}

/* The text of a REG_SZ as stored, without its NUL, or "" when absent. */
std::string Text(const char *path, const char *name) {
   std::optional<testbed::Value> value = testbed::GetValue(path, name);
   if (!value) {
      return std::string();
   }
   std::string text = testbed::TextOf(*value);
   if (!text.empty() && text.back() == '\0') {
      text.pop_back();
   }
   return text;
}

/* The machine fixture with a temporary folder of its own and the hosts it started. */
class ConcurrencyTest : public MachineTest {
 protected:
   void SetUp() override {
      MachineTest::SetUp();
      char *dir = g_dir_make_tmp("scribant-concurrency-XXXXXX", nullptr);
      ASSERT_NE(dir, nullptr);
      work_ = dir;
      g_free(dir);
   }

   void TearDown() override {
      for (GPid pid : running_) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
      testbed::Fresh();
      runsupport::RemoveTree(work_);
      MachineTest::TearDown();
   }

   /* A round's own folder holding a fresh machine; answers the machine's folder. */
   std::string NewRound(int round) {
      std::string dir = work_ + "/" + std::to_string(round);
      std::string machine = dir + "/machine";
      EXPECT_EQ(g_mkdir_with_parents(machine.c_str(), 0755), 0);
      EXPECT_TRUE(WriteFile(machine + "/registry.reg", kRegistry));
      EXPECT_TRUE(WriteFile(machine + "/machine.ini", kMachineIni));
      EXPECT_TRUE(WriteFile(dir + "/vm.conf", kVmConfig));
      return machine;
   }

   GPid Spawn(const std::string &machine, const std::string &container, const char *seconds) {
      std::string dir = machine.substr(0, machine.rfind('/'));
      std::vector<std::string> args = {
          GXHOST_PATH,    "--container", container,        "--plugin",
          PLUGIN_PATH,    "--vm-config", dir + "/vm.conf", "--in-vm",
          "--machine",    machine,       "--log",          dir + "/" + container + ".log",
          "--log-format", "raw",         "--run-for",      seconds};
      std::string error;
      GPid pid = runsupport::Start(args, &error);
      EXPECT_NE(pid, 0) << error;
      if (pid != 0) {
         running_.push_back(pid);
      }
      return pid;
   }

   /* Waits for pid to end; answers its raw wait status, or -1 after the deadline. */
   int Reap(GPid pid) {
      int status = 0;
      if (!runsupport::WaitFor(pid, kDeadlineSeconds, &status)) {
         ADD_FAILURE() << "gxhost did not end in time";
         return -1;
      }
      running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
      return status;
   }

   /* Polls until the host has begun: its first line is logged before it writes anything. */
   bool WaitStarted(GPid pid, const std::string &machine) {
      std::string log = machine.substr(0, machine.rfind('/')) + "/gxsvc.log";
      gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(kDeadlineSeconds * 1e6);
      while (ReadFile(log).empty()) {
         if (g_get_monotonic_time() > deadline || waitpid(pid, nullptr, WNOHANG) != 0) {
            ADD_FAILURE() << "gxhost did not start";
            return false;
         }
         g_usleep(200);
      }
      return true;
   }

   std::string work_;
   std::vector<GPid> running_;
};

TEST_F(ConcurrencyTest, BothContainersAtOnceLoseNothing) {
   int servedAtLoad = 0;
   for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::string machine = NewRound(round);
      std::string dir = machine.substr(0, machine.rfind('/'));
      GPid svc = Spawn(machine, "gxsvc", "0.3");
      GPid usr = Spawn(machine, "gxusr", "0.3");
      ASSERT_NE(svc, 0);
      ASSERT_NE(usr, 0);

      /* A third writer meanwhile: values of its own, each written by one locked operation. */
      std::string error;
      ASSERT_TRUE(winsim::UseFolder(machine, &error)) << error;
      for (int i = 0; i < kProbeValues; i++) {
         testbed::SetValue("SOFTWARE\\Probe", "v" + std::to_string(i),
                           testbed::Dword(static_cast<uint32_t>(round * 100 + i)));
      }
      winsim::UseMemory();

      int svcStatus = Reap(svc);
      int usrStatus = Reap(usr);
      EXPECT_TRUE(WIFEXITED(svcStatus) && WEXITSTATUS(svcStatus) == 0) << svcStatus;
      EXPECT_TRUE(WIFEXITED(usrStatus) && WEXITSTATUS(usrStatus) == 0) << usrStatus;

      ASSERT_TRUE(winsim::UseFolder(machine, &error)) << error;
      EXPECT_EQ(Text("SOFTWARE\\Scribant", "Lang"), "DEU");
      EXPECT_EQ(Text(kPortKey, "Host"), "COM2");
      EXPECT_EQ(Text(kAutoKey, "ListenToWTSCreatCmd"), kCreate2);
      for (int i = 0; i < kProbeValues; i++) {
         std::optional<testbed::Value> probe =
             testbed::GetValue("SOFTWARE\\Probe", "v" + std::to_string(i));
         ASSERT_TRUE(probe.has_value()) << "probe value " << i << " lost";
         EXPECT_EQ(probe->data, testbed::Dword(static_cast<uint32_t>(round * 100 + i)).data);
      }
      EXPECT_EQ(testbed::ServiceState("SBAutoConnSvc"), win::SERVICE_RUNNING);

      /* Every process a container started is in the machine's list, net start once. */
      std::vector<std::string> processes = testbed::Processes();
      EXPECT_EQ(std::count(processes.begin(), processes.end(), kNetStart), 1);
      std::vector<std::string> started;
      std::vector<std::string> usrLog = Lines(ReadFile(dir + "/gxusr.log"));
      for (size_t i = 0; i < usrLog.size(); i++) {
         const std::string prefix = "SBSync: invoking '";
         bool failed =
             i + 1 < usrLog.size() && usrLog[i + 1] == "Failed to invoke autoconnect helper";
         if (usrLog[i].compare(0, prefix.size(), prefix) == 0 && !failed) {
            started.push_back(
                usrLog[i].substr(prefix.size(), usrLog[i].size() - prefix.size() - 1));
         }
      }
      for (const std::string &command : started) {
         EXPECT_EQ(std::count(processes.begin(), processes.end(), command), 1) << command;
         if (command == kCreate1 || command == kCreate2) {
            servedAtLoad++;
         }
      }
      EXPECT_EQ(processes.size(), started.size() + 1);
      winsim::UseMemory();
   }
   std::cout << "[concurrency] " << kRounds << " rounds of gxsvc and gxusr at once; gxusr found "
             << "the service running at load in " << servedAtLoad << "\n";
}

/* How far the configuring road got, by what the machine holds; -1 for a torn state. */
int Stage() {
   std::string lang = Text("SOFTWARE\\Scribant", "Lang");
   std::string host = Text(kPortKey, "Host");
   std::string create = Text(kAutoKey, "ListenToWTSCreatCmd");
   std::vector<std::string> processes = testbed::Processes();
   bool started = std::count(processes.begin(), processes.end(), kNetStart) == 1;
   bool running = testbed::ServiceState("SBAutoConnSvc") == win::SERVICE_RUNNING;
   /* Each step's state, in the order the road takes them. */
   const bool steps[] = {lang == "DEU", host == "COM2", create == kCreate2, started, running};
   int stage = 0;
   while (stage < 5 && steps[stage]) {
      stage++;
   }
   for (int later = stage; later < 5; later++) {
      if (steps[later]) {
         return -1; /* a later step without an earlier one */
      }
   }
   bool valid = (lang == "ENU" || lang == "DEU") && (host == "COM1" || host == "COM2") &&
                (create == kCreate1 || create == kCreate2) && processes.size() <= 1;
   return valid ? stage : -1;
}

TEST_F(ConcurrencyTest, KilledWhileSavingLeavesEveryFileParseable) {
   /*
    * How long the road takes here, from its first line to the service
    * started, so that the kills spread over the whole of it whatever the
    * build's speed.
    */
   std::string calibration = NewRound(kKills);
   GPid svc = Spawn(calibration, "gxsvc", "30");
   ASSERT_NE(svc, 0);
   ASSERT_TRUE(WaitStarted(svc, calibration));
   gint64 begun = g_get_monotonic_time();
   gint64 deadline = begun + static_cast<gint64>(kDeadlineSeconds * 1e6);
   while (ReadFile(calibration + "/machine.ini").find("SBAutoConnSvc=running") ==
          std::string::npos) {
      ASSERT_LT(g_get_monotonic_time(), deadline) << "the road did not end";
      g_usleep(100);
   }
   gint64 roadMicros = g_get_monotonic_time() - begun;
   kill(svc, SIGKILL);
   Reap(svc);

   int byStage[7] = {}; /* torn, then stages 0 to 5 */
   for (int round = 0; round < kKills; round++) {
      SCOPED_TRACE("kill " + std::to_string(round));
      std::string machine = NewRound(round);
      svc = Spawn(machine, "gxsvc", "30");
      ASSERT_NE(svc, 0);
      ASSERT_TRUE(WaitStarted(svc, machine));
      /* Then a moment that differs from round to round, from the start to past the end. */
      gint64 until = g_get_monotonic_time() + roadMicros * round / (kKills - 4);
      while (g_get_monotonic_time() < until) {
      }
      ASSERT_EQ(kill(svc, SIGKILL), 0);
      int status = Reap(svc);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

      std::string error;
      ASSERT_TRUE(winsim::UseFolder(machine, &error)) << error;
      int stage = Stage();
      EXPECT_GE(stage, 0) << winsim::ExportReg();
      byStage[stage + 1]++;
      winsim::UseMemory();
   }
   std::cout << "[kill] road " << roadMicros << " us; " << kKills
             << " kills, every machine parseable; killed after step "
             << "(0 none, 1 Lang, 2 Host, 3 command, 4 net start logged, 5 service started):";
   for (int stage = 0; stage <= 5; stage++) {
      std::cout << " " << stage << ":" << byStage[stage + 1];
   }
   std::cout << (byStage[0] > 0 ? " torn: " + std::to_string(byStage[0]) : std::string()) << "\n";
}

}  // namespace
