/*
 * scenarioTest.cpp --
 *
 *    Runs each scenario of tests/scenarios: a fresh copy of its machine in a
 *    folder of its own, the real gxhost with the real plug-in module for
 *    each step, then the raw logs, the registry, the processes started and
 *    the service's state compared with what the scenario expects.
 *
 *    Where valgrind was found at configure time, each scenario runs a second
 *    time with every container under memcheck: a read of uninitialised or
 *    unowned memory makes the container end with status 99 (leaks are not
 *    looked for: the host's libraries keep memory to the end on purpose).
 */

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runSupport.h"
#include "winsim/winsim.h"

namespace {

using runsupport::ReadFile;

bool FileExists(const std::string &path) {
   return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

std::vector<std::string> Lines(const std::string &text) {
   std::vector<std::string> lines;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      if (!line.empty()) {
         lines.push_back(line);
      }
   }
   return lines;
}

/* A scenario and how its containers run. */
struct Run {
   std::string name;
   bool memcheck;
};

void PrintTo(const Run &run, std::ostream *os) {
   *os << run.name << (run.memcheck ? " under memcheck" : "");
}

std::vector<std::string> ScenarioNames() {
   std::vector<std::string> names;
   GDir *dir = g_dir_open(SCENARIO_DIR, 0, nullptr);
   if (dir == nullptr) {
      return names;
   }
   while (const char *name = g_dir_read_name(dir)) {
      std::string path = std::string(SCENARIO_DIR) + "/" + name;
      if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
         continue;
      }
      std::string platforms = ReadFile(path + "/platforms");
      if (!platforms.empty() && platforms.find("sim") == std::string::npos) {
         continue;
      }
      names.push_back(name);
   }
   g_dir_close(dir);
   std::sort(names.begin(), names.end());
   return names;
}

std::vector<Run> Runs(bool memcheck) {
   std::vector<Run> runs;
   for (const std::string &name : ScenarioNames()) {
      runs.push_back({name, memcheck});
   }
   return runs;
}

/* An expected raw log as a pattern: "{ptr}" matches a pointer as %p prints it. */
std::regex LogPattern(const std::string &expected) {
   static const std::string special = "\\^$.|?*+()[]{}";
   std::string pattern;
   for (size_t i = 0; i < expected.size(); i++) {
      if (expected.compare(i, 5, "{ptr}") == 0) {
         pattern += "(?:0x[0-9a-fA-F]+|\\(nil\\)|[0-9A-F]{8,16})";
         i += 4;
      } else if (special.find(expected[i]) != std::string::npos) {
         pattern += '\\';
         pattern += expected[i];
      } else {
         pattern += expected[i];
      }
   }
   return std::regex(pattern);
}

/* A service's state as the scenarios write it. */
std::string StateName(std::optional<win::DWORD> state) {
   const char *name = state ? winsim::ServiceStateName(*state) : "absent";
   return name != nullptr ? name : "unknown";
}

/* The .reg text of a registry as this machine writes it: an export through a fresh machine. */
std::string Canonical(const std::string &regText) {
   winsim::UseMemory();
   std::string error;
   EXPECT_TRUE(winsim::ImportReg(regText, &error)) << error;
   return winsim::ExportReg();
}

class ScenarioTest : public ::testing::TestWithParam<Run> {
 protected:
   void SetUp() override {
      source_ = std::string(SCENARIO_DIR) + "/" + GetParam().name;
      char *dir = g_dir_make_tmp("scribant-e2e-XXXXXX", nullptr);
      ASSERT_NE(dir, nullptr);
      work_ = dir;
      g_free(dir);
      machine_ = work_ + "/machine";
      ASSERT_EQ(g_mkdir(machine_.c_str(), 0755), 0);
      for (const char *file : {"registry.reg", "machine.ini"}) {
         if (FileExists(source_ + "/" + file)) {
            std::string text = ReadFile(source_ + "/" + file);
            ASSERT_TRUE(runsupport::WriteFile(machine_ + "/" + file, text));
         }
      }
   }

   void TearDown() override {
      if (background_ > 0) {
         kill(background_, SIGKILL);
         waitpid(background_, nullptr, 0);
      }
      winsim::UseMemory();
      gchar *argv[] = {const_cast<gchar *>("rm"), const_cast<gchar *>("-rf"),
                       const_cast<gchar *>(work_.c_str()), nullptr};
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
   }

   std::vector<std::string> HostArgs(const std::string &container, const std::string &seconds) {
      std::vector<std::string> args;
#if defined(VALGRIND_PATH)
      if (GetParam().memcheck) {
         args = {VALGRIND_PATH,
                 "--tool=memcheck",
                 "--error-exitcode=99",
                 "--leak-check=no",
                 "--quiet",
                 "--log-file=" + work_ + "/" + container + ".memcheck"};
      }
#endif
      std::vector<std::string> host = {GXHOST_PATH,
                                       "--container",
                                       container,
                                       "--plugin",
                                       PLUGIN_PATH,
                                       "--vm-config",
                                       source_ + "/vm.conf",
                                       "--in-vm",
                                       "--machine",
                                       machine_,
                                       "--log",
                                       work_ + "/" + container + ".log",
                                       "--log-format",
                                       "raw",
                                       "--run-for",
                                       seconds};
      args.insert(args.end(), host.begin(), host.end());
      return args;
   }

   /* What memcheck reported for the container, if it ran under it. */
   std::string Memcheck(const std::string &container) {
      return ReadFile(work_ + "/" + container + ".memcheck");
   }

   GPid Spawn(const std::vector<std::string> &args) {
      std::string error;
      GPid pid = runsupport::Start(args, &error);
      EXPECT_NE(pid, 0) << error;
      return pid;
   }

   /* Waits for pid to end, at most seconds; answers its exit status or -1. */
   static int Reap(GPid pid, double seconds) {
      int status = 0;
      if (!runsupport::WaitFor(pid, seconds, &status)) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
         ADD_FAILURE() << "gxhost did not end in time";
         return -1;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

   double SinceStart() const {
      return static_cast<double>(g_get_monotonic_time() - startedAt_) / G_USEC_PER_SEC;
   }

   /* Reads the machine folder; leaves the machine chosen. */
   void UseMachine() {
      std::string error;
      ASSERT_TRUE(winsim::UseFolder(machine_, &error)) << error;
   }

   void RunStep(const std::string &line) {
      std::istringstream in(line);
      std::string verb;
      in >> verb;
      if (verb == "run" || verb == "start") {
         std::string container, seconds;
         in >> container >> seconds;
         containers_.push_back(container);
         GPid pid = Spawn(HostArgs(container, seconds));
         ASSERT_NE(pid, 0);
         if (verb == "run") {
            EXPECT_EQ(Reap(pid, g_ascii_strtod(seconds.c_str(), nullptr) + 60), 0)
                << line << "\n"
                << Memcheck(container);
         } else {
            background_ = pid;
            backgroundFor_ = g_ascii_strtod(seconds.c_str(), nullptr);
            startedAt_ = g_get_monotonic_time();
         }
      } else if (verb == "at") {
         double seconds;
         std::string what, name, state;
         in >> seconds >> what >> name >> state;
         ASSERT_EQ(what, "service") << line;
         std::optional<win::DWORD> wanted = winsim::ServiceStateByName(state);
         ASSERT_TRUE(wanted.has_value()) << line;
         /* A point on the scenario's own schedule, not a wait for a state. */
         while (SinceStart() < seconds) {
            g_usleep(20 * 1000);
         }
         UseMachine();
         winsim::SetService(name, *wanted);
         winsim::UseMemory();
      } else if (verb == "process-within") {
         double low, high;
         in >> low >> high;
         std::string log = machine_ + "/processes.log";
         /* Polled against a deadline well past the high bound. */
         while (ReadFile(log).empty() && SinceStart() < backgroundFor_ + 30) {
            g_usleep(20 * 1000);
         }
         double at = SinceStart();
         EXPECT_FALSE(ReadFile(log).empty()) << "no process was started";
         EXPECT_GE(at, low) << line;
         EXPECT_LE(at, high) << line;
      } else if (verb == "interrupt") {
         ASSERT_GT(background_, 0);
         kill(background_, SIGINT);
         /* Well before its --run-for: the container ends because of the interrupt. */
         interruptedStatus_ = Reap(background_, 30);
         interruptedContainer_ = containers_.back();
         background_ = 0;
      } else if (verb == "wait") {
         if (interruptedStatus_) {
            EXPECT_EQ(*interruptedStatus_, 0) << Memcheck(interruptedContainer_);
            interruptedStatus_.reset();
            return;
         }
         ASSERT_GT(background_, 0);
         EXPECT_EQ(Reap(background_, backgroundFor_ + 60), 0) << Memcheck(containers_.back());
         background_ = 0;
      } else {
         FAIL() << "unknown step: " << line;
      }
   }

   std::string source_, work_, machine_;
   std::vector<std::string> containers_;
   GPid background_ = 0;
   /* The exit status of a background container ended by "interrupt". */
   std::optional<int> interruptedStatus_;
   std::string interruptedContainer_;
   double backgroundFor_ = 0;
   gint64 startedAt_ = 0;
};

TEST_P(ScenarioTest, RunsAsExpected) {
   for (const std::string &line : Lines(ReadFile(source_ + "/steps"))) {
      if (line[0] != '#') {
         ASSERT_NO_FATAL_FAILURE(RunStep(line));
      }
   }

   for (const std::string &container : containers_) {
      std::string expected = ReadFile(source_ + "/expect/" + container + ".log");
      std::string actual = ReadFile(work_ + "/" + container + ".log");
      EXPECT_TRUE(std::regex_match(actual, LogPattern(expected))) << "log of " << container << ":\n"
                                                                  << actual << "\nexpected:\n"
                                                                  << expected;
   }

   UseMachine();
   std::string registry = winsim::ExportReg();
   std::vector<std::string> processes = winsim::Processes();
   std::string service = StateName(winsim::ServiceState("SBAutoConnSvc"));
   EXPECT_EQ(registry, Canonical(ReadFile(source_ + "/expect/registry.reg")));
   EXPECT_EQ(processes, Lines(ReadFile(source_ + "/expect/processes")));
   EXPECT_EQ(service, Lines(ReadFile(source_ + "/expect/service")).at(0));
}

std::string RunName(const ::testing::TestParamInfo<Run> &info) {
   std::string name = info.param.name;
   std::replace(name.begin(), name.end(), '-', '_');
   return name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioTest, ::testing::ValuesIn(Runs(false)), RunName);
#if defined(VALGRIND_PATH)
INSTANTIATE_TEST_SUITE_P(Memcheck, ScenarioTest, ::testing::ValuesIn(Runs(true)), RunName);
#endif

}  // namespace
