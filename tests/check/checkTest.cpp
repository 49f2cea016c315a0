/*
 * checkTest.cpp --
 *
 *    scribant-check against each scenario of tests/scenarios, for both
 *    containers and for each alone: the machine folder is byte for byte the
 *    same afterwards, and the plan equals what the real host with the real
 *    plug-in then does to a copy of the folder (the same containers, each
 *    run until --run-for ends it): the registry afterwards is the registry
 *    before with the planned values, the processes are the planned ones in
 *    order, the service's state is the one the planned start leaves, and
 *    each container's log is the real one. The JSON parses, and the text
 *    report holds every one of its items in the same order. Bad input ends
 *    with one line and status 2.
 */

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checkPlan.h"
#include "runSupport.h"
#include "winsim/winsim.h"

namespace {

using checkplan::Json;
using checkplan::JsonReader;
using runsupport::ReadFile;

/* --- Files and programs ---------------------------------------------------- */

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

/* Every file of a folder, name to content. */
std::map<std::string, std::string> Snapshot(const std::string &dir) {
   std::map<std::string, std::string> files;
   GDir *handle = g_dir_open(dir.c_str(), 0, nullptr);
   if (handle == nullptr) {
      return files;
   }
   while (const char *name = g_dir_read_name(handle)) {
      files[name] = ReadFile(dir + "/" + name);
   }
   g_dir_close(handle);
   return files;
}

using runsupport::RemoveTree;

struct Outcome {
   int status = -1;
   std::string out;
   std::string err;
};

Outcome RunProgram(const std::vector<std::string> &args) {
   std::vector<gchar *> argv;
   for (const std::string &arg : args) {
      argv.push_back(const_cast<gchar *>(arg.c_str()));
   }
   argv.push_back(nullptr);
   Outcome outcome;
   gchar *out = nullptr;
   gchar *err = nullptr;
   gint status = 0;
   GError *error = nullptr;
   if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                     &status, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return outcome;
   }
   outcome.out = out;
   outcome.err = err;
   outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   g_free(out);
   g_free(err);
   return outcome;
}

std::vector<std::string> Scenarios() {
   std::vector<std::string> names;
   GDir *dir = g_dir_open(SCENARIO_DIR, 0, nullptr);
   if (dir == nullptr) {
      return names;
   }
   while (const char *name = g_dir_read_name(dir)) {
      std::string path = std::string(SCENARIO_DIR) + "/" + name;
      std::string platforms = ReadFile(path + "/platforms");
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) &&
          (platforms.empty() || platforms.find("sim") != std::string::npos)) {
         names.push_back(name);
      }
   }
   g_dir_close(dir);
   std::sort(names.begin(), names.end());
   return names;
}

/* A pointer as %p prints it, in a log line: one process's differ from another's. */
std::string WithoutPointers(const std::string &text) {
   static const std::regex pointer("0x[0-9a-fA-F]+|\\(nil\\)");
   return std::regex_replace(text, pointer, "{ptr}");
}

std::string StateName(std::optional<win::DWORD> state) {
   const char *name = state ? winsim::ServiceStateName(*state) : "absent";
   return name != nullptr ? name : "unknown";
}

/* The machine files of a scenario copied into a new folder ("" on failure); a scenario's own
 * folder is never opened as a machine, which would add its lock file there. */
std::string CopyOfMachine(const std::string &source) {
   char *dir = g_dir_make_tmp("scribant-check-machine-XXXXXX", nullptr);
   if (dir == nullptr) {
      return std::string();
   }
   std::string machine = dir;
   g_free(dir);
   for (const char *file : {"registry.reg", "machine.ini"}) {
      std::string path = source + "/" + file;
      if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS) &&
          !runsupport::WriteFile(machine + "/" + file, ReadFile(path))) {
         return std::string();
      }
   }
   return machine;
}

/* --- The scenarios --------------------------------------------------------- */

struct Case {
   std::string scenario;
   std::string container; /* "" for both */
};

void PrintTo(const Case &c, std::ostream *out) {
   *out << c.scenario << " " << (c.container.empty() ? "both" : c.container);
}

/* The check and the real run of the same containers, each on its own copy of a machine. */
class CheckRunTest : public ::testing::Test {
 protected:
   void SetUpRuns(const std::string &source, const std::string &container) {
      source_ = source;
      container_ = container;
      char *dir = g_dir_make_tmp("scribant-check-XXXXXX", nullptr);
      ASSERT_NE(dir, nullptr);
      work_ = dir;
      g_free(dir);
      checked_ = CopyOfMachine(source_);
      real_ = CopyOfMachine(source_);
      ASSERT_FALSE(checked_.empty() || real_.empty());
   }

   void TearDown() override {
      winsim::UseMemory();
      for (const std::string &dir : {work_, checked_, real_}) {
         if (!dir.empty()) {
            RemoveTree(dir);
         }
      }
   }

   const std::string &CheckedMachine() const {
      return checked_;
   }
   const std::string &RealMachine() const {
      return real_;
   }
   std::vector<std::string> Containers() const {
      if (!container_.empty()) {
         return {container_};
      }
      return {"gxsvc", "gxusr"};
   }

   Outcome Check(bool json) {
      std::vector<std::string> args = {CHECK_PATH, "--vm-config", source_ + "/vm.conf", "--machine",
                                       CheckedMachine()};
      if (!container_.empty()) {
         args.insert(args.end(), {"--container", container_});
      }
      if (json) {
         args.push_back("--json");
      }
      return RunProgram(args);
   }

   /* Each container of the check, one after the other, as the real host runs it. */
   void RunReal() {
      for (const std::string &container : Containers()) {
         Outcome host = RunProgram({GXHOST_PATH, "--container", container, "--plugin", PLUGIN_PATH,
                                    "--vm-config", source_ + "/vm.conf", "--in-vm", "--machine",
                                    RealMachine(), "--log", work_ + "/" + container + ".log",
                                    "--log-format", "raw", "--run-for", "0.3"});
         ASSERT_EQ(host.status, 0) << host.err;
      }
   }

   void PlansWhatTheRealRunDoesAndChangesNothing();

   std::string source_, container_, work_, checked_, real_;
};

void CheckRunTest::PlansWhatTheRealRunDoesAndChangesNothing() {
   /* The lock file is the folder's own: opened once, so that only a change can differ. */
   std::string error;
   ASSERT_TRUE(winsim::UseFolder(CheckedMachine(), &error)) << error;
   std::string registryBefore = winsim::ExportReg();
   std::optional<win::DWORD> serviceBefore = winsim::ServiceState("SBAutoConnSvc");
   winsim::UseMemory();
   std::map<std::string, std::string> filesBefore = Snapshot(CheckedMachine());

   Outcome json = Check(true);
   Outcome text = Check(false);
   EXPECT_EQ(Snapshot(CheckedMachine()), filesBefore) << "the check changed the machine";
   ASSERT_TRUE(json.status == 0 || json.status == 1) << json.err;
   EXPECT_EQ(text.status, json.status);
   EXPECT_EQ(json.err, "");

   Json report;
   ASSERT_TRUE(JsonReader(json.out).Read(&report, &error)) << error << "\n" << json.out;

   ASSERT_NO_FATAL_FAILURE(RunReal());

   /* The registry before, with every planned value set: the real run's registry. */
   winsim::UseMemory();
   ASSERT_TRUE(winsim::ImportReg(registryBefore, &error)) << error;
   checkplan::Plan plan;
   ASSERT_NO_FATAL_FAILURE(checkplan::ApplyPlan(report, Containers(), &plan));
   /* The report's log is UTF-8, the real one the machine's ANSI bytes. */
   unsigned codePage = runsupport::CodePageOf(source_ + "/machine.ini");
   for (size_t i = 0; i < plan.logs.size(); i++) {
      std::string log;
      for (const std::string &line : plan.logs[i]) {
         std::string ansi;
         EXPECT_TRUE(runsupport::InCodePage(line, codePage, &ansi)) << line;
         log += ansi + "\n";
      }
      const std::string name = Containers()[i];
      EXPECT_EQ(WithoutPointers(log), WithoutPointers(ReadFile(work_ + "/" + name + ".log")))
          << "log of " << name;
   }
   EXPECT_EQ(json.status, plan.allOk ? 0 : 1);
   std::string planned = winsim::ExportReg();

   ASSERT_TRUE(winsim::UseFolder(RealMachine(), &error)) << error;
   EXPECT_EQ(winsim::ExportReg(), planned);
   /* The machine records a command line in ANSI when the code page holds it, else in UTF-8. */
   std::vector<std::string> plannedProcesses;
   for (const std::string &line : plan.processes) {
      std::string ansi;
      plannedProcesses.push_back(runsupport::InCodePage(line, codePage, &ansi) ? ansi : line);
   }
   EXPECT_EQ(winsim::Processes(), plannedProcesses);
   /* A start planned that takes the machine's time is over before the states are compared. */
   std::string plannedState =
       checkplan::PlannedState(plan, "SBAutoConnSvc", StateName(serviceBefore));
   gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
   while (plannedState == "running" &&
          winsim::ServiceState("SBAutoConnSvc") == win::SERVICE_START_PENDING &&
          g_get_monotonic_time() < deadline) {
      g_usleep(10 * 1000);
   }
   EXPECT_EQ(StateName(winsim::ServiceState("SBAutoConnSvc")), plannedState);

   /* Every item of the JSON, in order, in the text report. */
   checkplan::ExpectTextHolds(report, text.out, WithoutPointers);
}

class CheckScenarioTest : public CheckRunTest, public ::testing::WithParamInterface<Case> {
 protected:
   void SetUp() override {
      SetUpRuns(std::string(SCENARIO_DIR) + "/" + GetParam().scenario, GetParam().container);
   }
};

TEST_P(CheckScenarioTest, PlansWhatTheRealRunDoesAndChangesNothing) {
   PlansWhatTheRealRunDoesAndChangesNothing();
}

/*
 * A session command the ANSI code page cannot hold (its argument names a
 * folder 日本): patched and written back wide, started with CreateProcessW,
 * recorded by the machine in UTF-8; the plan holds it whole.
 */
class CheckWideTest : public CheckRunTest {
 protected:
   void SetUp() override {
      char *dir = g_dir_make_tmp("scribant-check-wide-XXXXXX", nullptr);
      ASSERT_NE(dir, nullptr);
      wide_ = dir;
      g_free(dir);
      /* The default guest's machine: its programs include cmd.exe. */
      std::string machineIni = ReadFile(std::string(SCENARIO_DIR) + "/default/machine.ini");
      const std::string echo =
          "\"C:\\\\windows\\\\system32\\\\cmd.exe /c echo COM1 > "
          "C:\\\\\xe6\x97\xa5\xe6\x9c\xac\\\\";
      std::string registry =
          "Windows Registry Editor Version 5.00\n\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant]\n\"Lang\"=\"ENU\"\n\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant\\SBAutoConnect]\n"
          "\"ListenToWTS\"=dword:00000000\n"
          "\"ListenToWTSCreatCmd\"=" +
          echo +
          "created.txt\"\n"
          "\"ListenToWTSDeleteCmd\"=" +
          echo + "deleted.txt\"\n";
      ASSERT_TRUE(runsupport::WriteFile(wide_ + "/machine.ini", machineIni));
      ASSERT_TRUE(runsupport::WriteFile(wide_ + "/registry.reg", registry));
      ASSERT_TRUE(
          runsupport::WriteFile(wide_ + "/vm.conf", "vprint.scribantBackend = \"serial1\"\n"));
      SetUpRuns(wide_, "");
   }
   void TearDown() override {
      CheckRunTest::TearDown();
      RemoveTree(wide_);
   }
   std::string wide_;
};

TEST_F(CheckWideTest, PlansWhatTheRealRunDoesAndChangesNothing) {
   PlansWhatTheRealRunDoesAndChangesNothing();
}

/*
 * The default guest's machine with a write the machine would refuse: the
 * check plans the refusal, the same log and the same (missing) changes as
 * the real run, and each container's verdict and reason.
 */
struct RefusalCase {
   const char *name;
   const char *file; /* of the machine's folder */
   bool inTheWay;    /* a folder at FILE's temporary file; else FILE made read-only */
   const char *verdicts;
};

const RefusalCase kRefusals[] = {
    /* Every registry write fails: the port and the command cannot be configured. */
    {"ReadOnlyRegistry", "registry.reg", false,
     "gxsvc: declined (Error writing COM2 to Scribant autoconnect command)\n"
     "gxusr: would wait for the service\n"},
    {"FolderAtRegistryTemporary", "registry.reg", true,
     "gxsvc: declined (Error writing COM2 to Scribant autoconnect command)\n"
     "gxusr: would wait for the service\n"},
    /* net start cannot be recorded with the service it starts: CreateProcess fails. */
    {"ReadOnlyMachineIni", "machine.ini", false,
     "gxsvc: failed (Could not create process for starting Scribant. error = 13)\n"
     "gxusr: would wait for the service\n"},
    {"FolderAtLogTemporary", "processes.log", true,
     "gxsvc: failed (Could not create process for starting Scribant. error = 13)\n"
     "gxusr: would wait for the service\n"},
};

class CheckRefusalTest : public CheckRunTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
   void SetUp() override {
      SetUpRuns(std::string(SCENARIO_DIR) + "/default", "");
      for (const std::string &machine : {CheckedMachine(), RealMachine()}) {
         std::string path = machine + "/" + GetParam().file;
         if (GetParam().inTheWay) {
            ASSERT_EQ(g_mkdir((machine + "/." + GetParam().file + ".tmp").c_str(), 0700), 0);
         } else {
            ASSERT_EQ(g_chmod(path.c_str(), 0444), 0);
         }
      }
   }
};

TEST_P(CheckRefusalTest, PlansTheRefusalTheRealRunMeets) {
   PlansWhatTheRealRunDoesAndChangesNothing();
   Outcome text = Check(false);
   std::string verdicts;
   for (const std::string &line : Lines(text.out)) {
      if (line.rfind("gxsvc: ", 0) == 0 || line.rfind("gxusr: ", 0) == 0) {
         verdicts += line + "\n";
      }
   }
   EXPECT_EQ(verdicts, GetParam().verdicts);
   EXPECT_NE(text.out.find("  refused: " + CheckedMachine() + "/"), std::string::npos) << text.out;
   EXPECT_EQ(text.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Refusals, CheckRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) {
                            return std::string(info.param.name);
                         });

/*
 * The system folder named with a letter beyond ASCII, net.exe recorded in
 * capitals: Windows' case folding finds them the same, in the check as on
 * the machine, and the service is planned started as it is started.
 */
class CheckFoldedPathTest : public CheckRunTest {
 protected:
   void SetUp() override {
      SetUpRuns(std::string(SCENARIO_DIR) + "/default", "");
      for (const std::string &machine : {CheckedMachine(), RealMachine()}) {
         std::string ini = ReadFile(machine + "/machine.ini");
         size_t system = ini.find("[system]\n");
         const std::string net = "C:\\Windows\\system32\\net.exe=present\n";
         size_t at = ini.find(net);
         ASSERT_TRUE(system != std::string::npos && at != std::string::npos);
         ini.replace(at, net.size(), "C:\\WINDOWS\\SYST\xc3\x88ME32\\net.exe=present\n");
         ini.insert(system + 9, "system-directory=C:\\Windows\\Syst\xc3\xa8me32\n");
         ASSERT_TRUE(runsupport::WriteFile(machine + "/machine.ini", ini));
      }
   }
};

TEST_F(CheckFoldedPathTest, FindsNetAsWindowsFoldsItsPath) {
   PlansWhatTheRealRunDoesAndChangesNothing();
   Outcome text = Check(false);
   EXPECT_NE(text.out.find("gxsvc: would configure\n"), std::string::npos) << text.out;
   EXPECT_NE(text.out.find("service to start: SBAutoConnSvc\n"), std::string::npos) << text.out;
   EXPECT_EQ(text.status, 0) << text.out;
}

/*
 * A folder the user may read but not write is checked, and nothing is made
 * in it: no lock file where it has none.
 */
TEST(CheckFolderTest, AFolderWithoutItsLockIsReadWithoutMakingOne) {
   std::string source = std::string(SCENARIO_DIR) + "/default";
   std::string machine = CopyOfMachine(source);
   ASSERT_FALSE(machine.empty());
   std::map<std::string, std::string> before = Snapshot(machine);
   ASSERT_EQ(g_chmod(machine.c_str(), 0555), 0);

   Outcome outcome =
       RunProgram({CHECK_PATH, "--vm-config", source + "/vm.conf", "--machine", machine});

   g_chmod(machine.c_str(), 0700);
   EXPECT_EQ(Snapshot(machine), before);
   EXPECT_FALSE(g_file_test((machine + "/machine.lock").c_str(), G_FILE_TEST_EXISTS));
   EXPECT_EQ(outcome.err, "");
   EXPECT_EQ(outcome.status, 0) << outcome.out;
   RemoveTree(machine);
}

std::vector<Case> Cases() {
   std::vector<Case> cases;
   for (const std::string &scenario : Scenarios()) {
      for (const char *container : {"", "gxsvc", "gxusr"}) {
         cases.push_back({scenario, container});
      }
   }
   return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CheckScenarioTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                            std::string name =
                                info.param.scenario + "_" +
                                (info.param.container.empty() ? std::string("both")
                                                              : info.param.container);
                            std::replace(name.begin(), name.end(), '-', '_');
                            return name;
                         });

/* --- Verdicts ------------------------------------------------------------------ */

struct VerdictCase {
   const char *scenario;
   const char *notInstalled; /* a line of the scenario's machine.ini left out, or null */
   const char *instead;      /* the line put in its place, or null */
   const char *verdicts;     /* each container's verdict and reason, both containers checked */
   int status;
};

/* What each scenario's machine gives, with its reason where there is one. */
const VerdictCase kVerdicts[] = {
    {"default", nullptr, nullptr,
     "gxsvc: would configure\ngxusr: would run the create command now\n", 0},
    {"no-backend", nullptr, nullptr,
     "gxsvc: declined (VPrint: No backend configured.)\n"
     "gxusr: declined (VPrint: No backend configured.)\n",
     1},
    {"no-com-port", nullptr, nullptr,
     "gxsvc: declined (OS has no COM port configured for serial3)\n"
     "gxusr: would wait for the service\n",
     1},
    {"autoconnect-absent", nullptr, nullptr,
     "gxsvc: declined (Error writing COM2 to Scribant autoconnect command)\n"
     "gxusr: would wait for the service\n",
     1},
    /* net start meets no service, and the session road would wait for it for ever. */
    {"service-absent", nullptr, nullptr,
     "gxsvc: failed (net start SBAutoConnSvc: the service SBAutoConnSvc is not installed)\n"
     "gxusr: would wait for the service (for ever: the service SBAutoConnSvc is not "
     "installed)\n",
     1},
    /* net start refuses a disabled service: it stays stopped, waited for for ever. */
    {"service-disabled", nullptr, nullptr,
     "gxsvc: failed (net start SBAutoConnSvc: the service SBAutoConnSvc is disabled)\n"
     "gxusr: would wait for the service (for ever: the service SBAutoConnSvc is disabled)\n",
     1},
    {"session-following", nullptr, nullptr,
     "gxsvc: would configure\ngxusr: declined (SBIsAuto: Read ListenToWTS: 1)\n", 1},
    /* net missing: the service is not started, and the user container waits for it. */
    {"default", "C:\\Windows\\system32\\net.exe=present", nullptr,
     "gxsvc: failed (Could not create process for starting Scribant. error = 2)\n"
     "gxusr: would wait for the service\n",
     1},
    {"default", "C:\\Program Files\\Scribant\\SBAutoConnect.exe=present", nullptr,
     "gxsvc: would configure\ngxusr: failed (Failed to invoke autoconnect helper)\n", 1},
    /* A paused service is not started by net start; the session road waits for it. */
    {"default", "SBAutoConnSvc=stopped", "SBAutoConnSvc=paused",
     "gxsvc: failed (net start SBAutoConnSvc: the service SBAutoConnSvc is paused, not "
     "stopped)\n"
     "gxusr: would wait for the service\n",
     1},
    /* A start that takes a time: the user container meets the service on its way. */
    {"service-pending", nullptr, nullptr,
     "gxsvc: would configure\ngxusr: would wait for the service\n", 0},
    /* One starting already is on its way: nothing to start. */
    {"default", "SBAutoConnSvc=stopped", "SBAutoConnSvc=start-pending",
     "gxsvc: would configure\ngxusr: would wait for the service\n", 0},
};

TEST(CheckVerdictTest, EachMachineGetsItsVerdict) {
   for (const VerdictCase &c : kVerdicts) {
      std::string source = std::string(SCENARIO_DIR) + "/" + c.scenario;
      std::string machine = CopyOfMachine(source);
      ASSERT_FALSE(machine.empty());
      if (c.notInstalled != nullptr) {
         std::string ini = ReadFile(machine + "/machine.ini");
         size_t at = ini.find(std::string(c.notInstalled) + "\n");
         ASSERT_NE(at, std::string::npos) << c.notInstalled;
         ini.replace(at, strlen(c.notInstalled) + 1,
                     c.instead != nullptr ? std::string(c.instead) + "\n" : std::string());
         ASSERT_TRUE(runsupport::WriteFile(machine + "/machine.ini", ini));
      }
      Outcome outcome =
          RunProgram({CHECK_PATH, "--vm-config", source + "/vm.conf", "--machine", machine});
      RemoveTree(machine);
      std::string verdicts;
      for (const std::string &line : Lines(outcome.out)) {
         if (line.rfind("gxsvc: ", 0) == 0 || line.rfind("gxusr: ", 0) == 0) {
            verdicts += line + "\n";
         }
      }
      std::string name = std::string(c.scenario) + (c.notInstalled ? " without " : "") +
                         (c.notInstalled ? c.notInstalled : "");
      EXPECT_EQ(verdicts, c.verdicts) << name;
      EXPECT_EQ(outcome.status, c.status) << name;
   }
}

/* --- Bad input ------------------------------------------------------------------ */

TEST(CheckInputTest, BadInputGetsOneLineAndStatus2) {
   char *dir = g_dir_make_tmp("scribant-check-input-XXXXXX", nullptr);
   ASSERT_NE(dir, nullptr);
   std::string work = dir;
   g_free(dir);
   std::string machine = CopyOfMachine(std::string(SCENARIO_DIR) + "/default");
   ASSERT_FALSE(machine.empty());
   std::string missing = work + "/no-such-machine";
   ASSERT_TRUE(runsupport::WriteFile(work + "/bad.conf", "vprint.scribantBackend = serial1\n"));
   struct {
      std::vector<std::string> args;
      std::string error;
   } cases[] = {
       {{"--vm-config", work + "/none.conf", "--machine", machine},
        "scribant-check: " + work + "/none.conf: cannot open: No such file or directory\n"},
       {{"--vm-config", work + "/bad.conf", "--machine", machine},
        "scribant-check: " + work + "/bad.conf:1: value must be in double quotes\n"},
       {{"--backend", "serial1", "--machine", missing},
        "scribant-check: machine folder '" + missing + "' does not exist\n"},
       {{"--backend", "serial1", "--machine", machine, "--container", "gxsrv"},
        "scribant-check: unknown container 'gxsrv': gxsvc or gxusr (see --help)\n"},
       {{"--backend", "serial1", "--vm-config", machine + "/vm.conf", "--machine", machine},
        "scribant-check: --backend and --vm-config exclude each other (see --help)\n"},
       {{"--backend", "serial1"},
        "scribant-check: missing --machine DIR: the simulated machine is a folder\n"},
       {{"--backend", "serial1", "--machine", machine, "--verbose"},
        "scribant-check: unknown option '--verbose' (see --help)\n"},
       {{"--backend", "--machine", machine},
        "scribant-check: option '--backend' needs a value (see --help)\n"},
       {{"--backend", "serial1", "serial2", "--machine", machine},
        "scribant-check: unexpected argument 'serial2' (see --help)\n"},
   };
   for (const auto &c : cases) {
      std::vector<std::string> args = {CHECK_PATH};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Outcome outcome = RunProgram(args);
      EXPECT_EQ(outcome.status, 2) << c.error;
      EXPECT_EQ(outcome.err, c.error);
      EXPECT_EQ(outcome.out, "");
   }
   EXPECT_FALSE(g_file_test(missing.c_str(), G_FILE_TEST_EXISTS)) << "a missing folder was made";
   RemoveTree(work);
   RemoveTree(machine);
}

}  // namespace
