/*
 * scenarioTest.cpp --
 *
 *    Plays each scenario of tests/scenarios (see its README) on one of two
 *    machines: the simulated machine, a fresh copy of the scenario's machine
 *    in a folder of its own, with the Linux gxhost and plug-in module; or,
 *    with SCRIBANT_WINE_ARCH=64 or 32, a Wine prefix laid out by
 *    tests/wine/wine-lib.sh (WINEPREFIX), with the Windows gxhost.exe and
 *    scribant.dll of that build (or of the tree SCRIBANT_WINE_TREE names,
 *    such as one an MSI installed) against Wine's registry, DOS device
 *    table, service control manager and process creation. Each scenario
 *    starts from a reset prefix; the last one's state is left as it ends. Then the raw logs, the
 *    registry, the processes started and the service's state are compared
 *    with what the scenario expects.
 *
 *    Under Wine, for the scenarios default, autoconnect-absent and
 *    japanese-double-byte (its report's UTF-8 read in code page 932),
 *    scribant-check.exe of the same tree (in its folder scribant-check,
 *    with its own host library and GLib) first checks the machine as set up
 *    (--json, then the text report; --container when the steps run one
 *    container): it must leave the printing components' keys (both views),
 *    the service's state, the recorded command lines and the service's
 *    starts as they were, with no program it started still running; the
 *    text report (redirected: UTF-8) holds every item of the JSON in order;
 *    once the scenario has run, its plan
 *    must be what the run did: the registry before with the planned values
 *    set is the registry after, the planned command lines and net starts
 *    are the recorded ones, the service's state is the one the planned
 *    start leaves, and each container's log is the real one.
 *    (On the simulated machine tests/check holds the check against every
 *    scenario.)
 *
 *    On the simulated machine, where valgrind was found at configure time,
 *    each scenario runs a second time with every container under memcheck:
 *    a read of uninitialised or unowned memory makes the container end with
 *    status 99 (leaks are not looked for: the host's libraries keep memory
 *    to the end on purpose).
 */

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checkPlan.h"
#include "runSupport.h"
#include "valueText.h"
#include "winsim/winsim.h"

namespace {

using runsupport::InCodePage;
using runsupport::ReadFile;

const char kService[] = "SBAutoConnSvc";

bool FileExists(const std::string &path) {
   return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

/* The lines of text, without carriage returns and empty lines. */
std::vector<std::string> Lines(const std::string &text) {
   std::vector<std::string> lines;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
      if (!line.empty()) {
         lines.push_back(line);
      }
   }
   return lines;
}

/* "64" or "32" when the scenarios play under Wine; empty on the simulated machine. */
std::string WineArch() {
   const char *arch = g_getenv("SCRIBANT_WINE_ARCH");
   return arch != nullptr ? arch : "";
}

/*
 * The guest's locale, named twice by a scenario: its `locale` file, the
 * locale Wine runs in (LC_ALL; C.UTF-8, English with Windows-1252, when
 * absent), and machine.ini's [system] for the simulated machine.
 */
struct Locale {
   std::string wine = "C.UTF-8";
   unsigned codePage = 1252;
   unsigned uiLangId = 0x0409;
   unsigned defaultLangId = 0x0409;
};

/* The scenario's locale; false with the reason when its files do not say one. */
bool ReadLocale(const std::string &source, Locale *locale, std::string *error) {
   for (const std::string &line : Lines(ReadFile(source + "/locale"))) {
      if (line[0] != '#') {
         locale->wine = line;
         break;
      }
   }
   std::string ini = source + "/machine.ini";
   if (!FileExists(ini)) {
      return true;
   }
   GKeyFile *file = g_key_file_new();
   bool ok = g_key_file_load_from_file(file, ini.c_str(), G_KEY_FILE_NONE, nullptr);
   const std::pair<const char *, unsigned *> keys[] = {{"ansi-code-page", &locale->codePage},
                                                       {"ui-langid", &locale->uiLangId},
                                                       {"default-langid", &locale->defaultLangId}};
   for (const auto &key : keys) {
      gchar *value = ok ? g_key_file_get_value(file, "system", key.first, nullptr) : nullptr;
      if (value != nullptr) {
         char *end = nullptr;
         *key.second = static_cast<unsigned>(strtoul(value, &end, 0));
         ok = *value != '\0' && *end == '\0';
         *error = ok ? "" : ini + ": " + key.first + "=" + value + " is no number";
      }
      g_free(value);
   }
   g_key_file_free(file);
   if (!ok && error->empty()) {
      *error = ini + " cannot be read";
   }
   return ok;
}

/* The ANSI lines of the UTF-8 text, a failure when the code page cannot hold one. */
std::vector<std::string> AnsiLines(const std::string &utf8, unsigned codePage) {
   std::string ansi;
   EXPECT_TRUE(InCodePage(utf8, codePage, &ansi))
       << "code page " << codePage << " cannot hold the expected text:\n"
       << utf8;
   return Lines(ansi);
}

/* A scenario and how its containers run. */
struct Run {
   std::string name;
   bool memcheck;
};

void PrintTo(const Run &run, std::ostream *os) {
   *os << run.name << (run.memcheck ? " under memcheck" : "");
}

/* The scenarios for this machine: those without a `platforms` file or naming it. */
std::vector<std::string> ScenarioNames() {
   std::vector<std::string> names;
   GDir *dir = g_dir_open(SCENARIO_DIR, 0, nullptr);
   if (dir == nullptr) {
      return names;
   }
   const char *platform = WineArch().empty() ? "sim" : "wine";
   while (const char *name = g_dir_read_name(dir)) {
      std::string path = std::string(SCENARIO_DIR) + "/" + name;
      if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
         continue;
      }
      std::string platforms = ReadFile(path + "/platforms");
      if (!platforms.empty() && platforms.find(platform) == std::string::npos) {
         continue;
      }
      names.push_back(name);
   }
   g_dir_close(dir);
   std::sort(names.begin(), names.end());
   return names;
}

/* Every scenario for this machine; under memcheck only on the simulated machine. */
std::vector<Run> Runs(bool memcheck) {
   std::vector<Run> runs;
   if (memcheck && !WineArch().empty()) {
      return runs;
   }
   for (const std::string &name : ScenarioNames()) {
      runs.push_back({name, memcheck});
   }
   return runs;
}

/* An expected raw log as a pattern: "{ptr}" matches a pointer as this machine's %p prints it. */
std::regex LogPattern(const std::string &expected, const std::string &pointer) {
   static const std::string special = "\\^$.|?*+()[]{}";
   std::string pattern;
   for (size_t i = 0; i < expected.size(); i++) {
      if (expected.compare(i, 5, "{ptr}") == 0) {
         pattern += pointer;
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

/* Removes path and all it holds. */
void RemoveTree(const std::string &path) {
   gchar *argv[] = {const_cast<gchar *>("rm"), const_cast<gchar *>("-rf"),
                    const_cast<gchar *>(path.c_str()), nullptr};
   g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr);
}

/* --- The machines ------------------------------------------------------------ */

/* What the runner needs of the machine a scenario plays on. */
class Machine {
 public:
   virtual ~Machine() = default;
   /* Lays out the scenario's machine (source: its folder) in the run's folder work. */
   virtual void SetUp(const std::string &source, const std::string &work, const Locale &locale) = 0;
   /* The command running container for seconds, its raw log at LogOf(container). */
   virtual std::vector<std::string> HostCommand(const std::string &container,
                                                const std::string &seconds) = 0;
   virtual std::string LogOf(const std::string &container) = 0;
   /* The file the processes started are recorded in. */
   virtual std::string ProcessesLog() = 0;
   /*
    * Once the machine is set up, before the steps of the scenario name:
    * runOnly holds the containers the steps run one after the other, or
    * nothing when the steps do more than run containers.
    */
   virtual void BeforeSteps(const std::string &name, const std::vector<std::string> &runOnly) {
      (void)name;
      (void)runOnly;
   }
   /* The `at` step: brings the service into state. */
   virtual void SetService(const std::string &name, const std::string &state) = 0;
   /* The `await` step: true once the service is in state, polled against a deadline of seconds. */
   virtual bool AwaitService(const std::string &name, const std::string &state, double seconds) = 0;
   /* The pattern of a pointer in the raw log, and the expected log as this machine writes it. */
   virtual std::string PointerPattern() = 0;
   virtual std::string ExpectedLog(const std::string &expected) {
      return expected;
   }
   /*
    * After a container run to its end, before the next step: what it started
    * has finished and the service it started is no longer starting, as on a
    * guest whose user logs on once the machine has come up.
    */
   virtual void Settle() {}
   /* Compares the machine afterwards with the scenario's expect/ folder. */
   virtual void CheckAfter(const std::string &source) = 0;
   /* The host's own output, shown when a scenario fails; empty where it is not kept. */
   virtual std::string HostOutput() {
      return std::string();
   }
   /* Where the host's standard output and error go; empty to keep them. */
   virtual std::string HostOutputFile() {
      return std::string();
   }
   /* The environment of the host's processes, "NAME=VALUE" each; empty for the runner's own. */
   virtual std::vector<std::string> Environment() {
      return {};
   }
   /* What a checker the container ran under reported; empty where none ran. */
   virtual std::string Checked(const std::string &container) {
      (void)container;
      return std::string();
   }

 protected:
   std::string source_, work_;
   Locale locale_;
};

/* The simulated machine: a folder, read and written by every host process. */
class SimMachine : public Machine {
 public:
   explicit SimMachine(bool memcheck) : memcheck_(memcheck) {}

   void SetUp(const std::string &source, const std::string &work, const Locale &locale) override {
      source_ = source;
      work_ = work;
      locale_ = locale;
      machine_ = work_ + "/machine";
      ASSERT_EQ(g_mkdir(machine_.c_str(), 0755), 0);
      for (const char *file : {"registry.reg", "machine.ini"}) {
         if (FileExists(source_ + "/" + file)) {
            std::string text = ReadFile(source_ + "/" + file);
            ASSERT_TRUE(runsupport::WriteFile(machine_ + "/" + file, text));
         }
      }
   }

   ~SimMachine() override {
      winsim::UseMemory();
   }

   std::vector<std::string> HostCommand(const std::string &container,
                                        const std::string &seconds) override {
      std::vector<std::string> args;
#if defined(VALGRIND_PATH)
      if (memcheck_) {
         args = {VALGRIND_PATH,
                 "--tool=memcheck",
                 "--error-exitcode=99",
                 "--leak-check=no",
                 "--quiet",
                 "--log-file=" + work_ + "/" + container + ".memcheck"};
      }
#endif
      std::vector<std::string> host = {
          GXHOST_PATH,   "--container",        container,      "--plugin",  PLUGIN_PATH,
          "--vm-config", source_ + "/vm.conf", "--in-vm",      "--machine", machine_,
          "--log",       LogOf(container),     "--log-format", "raw",       "--run-for",
          seconds};
      args.insert(args.end(), host.begin(), host.end());
      return args;
   }

   std::string Checked(const std::string &container) override {
      return ReadFile(work_ + "/" + container + ".memcheck");
   }

   std::string LogOf(const std::string &container) override {
      return work_ + "/" + container + ".log";
   }

   std::string ProcessesLog() override {
      return machine_ + "/processes.log";
   }

   bool AwaitService(const std::string &name, const std::string &state, double seconds) override {
      gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
      for (;;) {
         UseMachine();
         std::optional<win::DWORD> now = winsim::ServiceState(name);
         winsim::UseMemory();
         const char *nowName = now ? winsim::ServiceStateName(*now) : "absent";
         if (nowName != nullptr && state == nowName) {
            return true;
         }
         if (g_get_monotonic_time() > deadline) {
            return false;
         }
         g_usleep(20 * 1000);
      }
   }

   void SetService(const std::string &name, const std::string &state) override {
      std::optional<win::DWORD> wanted = winsim::ServiceStateByName(state);
      ASSERT_TRUE(wanted.has_value()) << state;
      UseMachine();
      winsim::SetService(name, *wanted);
      winsim::UseMemory();
   }

   std::string PointerPattern() override {
      return "(?:0x[0-9a-fA-F]+|\\(nil\\)|[0-9A-F]{8,16})";
   }

   void CheckAfter(const std::string &source) override {
      UseMachine();
      std::string registry = winsim::ExportReg();
      std::vector<std::string> processes = winsim::Processes();
      std::optional<win::DWORD> state = winsim::ServiceState(kService);
      const char *stateName = state ? winsim::ServiceStateName(*state) : "absent";
      std::string service = stateName != nullptr ? stateName : "unknown";
      EXPECT_EQ(registry, Canonical(ReadFile(source + "/expect/registry.reg")));
      EXPECT_EQ(processes, AnsiLines(ReadFile(source + "/expect/processes"), locale_.codePage));
      EXPECT_EQ(service, Lines(ReadFile(source + "/expect/service")).at(0));
   }

 private:
   /* Reads the machine folder; leaves the machine chosen. */
   void UseMachine() {
      std::string error;
      ASSERT_TRUE(winsim::UseFolder(machine_, &error)) << error;
   }

   /* The .reg text of a registry as this machine writes it: an export through a fresh machine. */
   static std::string Canonical(const std::string &regText) {
      winsim::UseMemory();
      std::string error;
      EXPECT_TRUE(winsim::ImportReg(regText, &error)) << error;
      return winsim::ExportReg();
   }

   bool memcheck_;
   std::string machine_;
};

/*
 * A Wine prefix: reg.exe, sc.exe and net.exe as a user would run them, and
 * winetool.exe (tests/wine/tool) for the rest. The scenario's machine.ini
 * gives the COM names and the service's state; [programs] and [system] are
 * the prefix's own (the recorder stands in for the autoconnect helper).
 */
class WineMachine : public Machine {
 public:
   explicit WineMachine(const std::string &arch) : arch_(arch) {
      const char *prefix = g_getenv("WINEPREFIX");
      prefix_ = prefix != nullptr ? prefix : "";
      wine64_ = Loader("WINE64", "wine64", "/usr/lib/wine/wine64");
      wine_ = arch_ == "32" ? Loader("WINE32", nullptr, "/usr/lib/wine/wine") : wine64_;
      const char *tree = g_getenv("SCRIBANT_WINE_TREE");
      tree_ = tree != nullptr ? tree
              : arch_ == "32" ? "C:\\scribant-test\\x86"
                              : "C:\\scribant-test\\x64";
      while (!tree_.empty() && tree_.back() == '\\') {
         tree_.pop_back();
      }
   }

   ~WineMachine() override {
      for (const std::string &path : copies_) {
         RemoveTree(path);
      }
   }

   void SetUp(const std::string &source, const std::string &work, const Locale &locale) override {
      source_ = source;
      work_ = work;
      locale_ = locale;
      ASSERT_TRUE(arch_ == "64" || arch_ == "32") << "SCRIBANT_WINE_ARCH is 64 or 32";
      ASSERT_TRUE(g_file_test((prefix_ + "/drive_c/scribant-test").c_str(), G_FILE_TEST_IS_DIR))
          << "WINEPREFIX is no prepared prefix: " << prefix_;
      SetEnvironment();
      std::string out;
      /* The guest Wine makes of the locale is the one the simulated machine plays. */
      ASSERT_TRUE(Tool({"locale"}, &out));
      char expected[96];
      snprintf(expected, sizeof expected,
               "ansi-code-page=%u\nui-langid=0x%04x\ndefault-langid=0x%04x\n", locale_.codePage,
               locale_.uiLangId, locale_.defaultLangId);
      ASSERT_EQ(out, expected) << "Wine's locale " << locale_.wine
                               << " is not the guest that machine.ini's [system] describes"
                               << " (a locale that is not generated, see locale -a, is C)";
      ASSERT_TRUE(Tool({"reset"}, &out)) << "the reset failed: " << out;
      std::string left, expectedLeft;
      ASSERT_TRUE(Tool({"components"}, &left));
      ASSERT_TRUE(Tool({"dump", "", kExpectedRoot}, &expectedLeft));
      left += expectedLeft;
      std::string devices;
      ASSERT_TRUE(Tool({"devices"}, &devices));
      ASSERT_EQ(left + devices, "") << "state left after the reset";
      if (FileExists(source_ + "/registry.reg")) {
         std::string copy = work_ + "/registry.reg";
         ASSERT_TRUE(WriteRegFile(copy, ReadFile(source_ + "/registry.reg")));
         ASSERT_TRUE(Wine(60, {"reg", "import", Z(copy)}, &out))
             << "reg import of registry.reg failed: " << out;
      }
      if (FileExists(source_ + "/machine.ini")) {
         ASSERT_NO_FATAL_FAILURE(SetUpIni(source_ + "/machine.ini"));
      }
   }

   std::vector<std::string> HostCommand(const std::string &container,
                                        const std::string &seconds) override {
      std::string plugin = container == "gxsvc" ? "gxsvc" : "gxusr";
      return {wine_,
              tree_ + "\\gxhost.exe",
              "--container",
              container,
              "--plugin",
              tree_ + "\\plugins\\" + plugin + "\\scribant.dll",
              "--vm-config",
              Z(source_ + "/vm.conf"),
              "--in-vm",
              "--log",
              std::string(kRun) + "\\" + container + ".log",
              "--log-format",
              "raw",
              "--run-for",
              seconds};
   }

   std::string LogOf(const std::string &container) override {
      return C(std::string(kRun) + "\\" + container + ".log");
   }

   std::string ProcessesLog() override {
      return C("C:\\scribant-test\\processes.log");
   }

   std::string HostOutputFile() override {
      return work_ + "/host.out";
   }

   std::vector<std::string> Environment() override {
      return environment_;
   }

   std::string HostOutput() override {
      return ReadFile(HostOutputFile());
   }

   void SetService(const std::string &name, const std::string &state) override {
      ASSERT_EQ(name, kService);
      if (state == "running") {
         ASSERT_TRUE(StartService()) << "the service did not start";
      } else if (state == "stopped") {
         std::string out;
         Wine(60, {"net", "stop", kService}, &out);
         ASSERT_TRUE(AwaitService("stopped")) << "the service did not stop";
      } else {
         FAIL() << "service state " << state << " is not set under Wine";
      }
   }

   bool AwaitService(const std::string &name, const std::string &state, double seconds) override {
      std::string out;
      return Tool({"service", name, state, std::to_string(static_cast<int>(seconds))}, &out);
   }

   /*
    * Wine's net start returns before the service reports running; a
    * container run right after would meet it starting, which the scenarios
    * that run one container after the other do not mean, but for one whose
    * start is to take a time ([system] service-start-ms).
    */
   void Settle() override {
      std::string out;
      ASSERT_TRUE(Tool(WaitGone(), &out)) << "started programs still run: " << out;
      if (startMs_ > 0) {
         return;
      }
      gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
      for (;;) {
         ASSERT_TRUE(Tool({"service", kService}, &out)) << out;
         if (out.find("pending") == std::string::npos || g_get_monotonic_time() > deadline) {
            break;
         }
         g_usleep(50 * 1000);
      }
      EXPECT_EQ(out.find("pending"), std::string::npos) << "the service stays " << out;
   }

   std::string PointerPattern() override {
      /* Windows' %p: upper-case hex digits, as many as a pointer has. */
      return arch_ == "32" ? "[0-9A-Fa-f]{8}" : "[0-9A-Fa-f]{16}";
   }

   /* The 32-bit build runs under WOW64; its values must still land in the 64-bit view. */
   std::string ExpectedLog(const std::string &expected) override {
      if (arch_ != "32") {
         return expected;
      }
      std::string log = expected;
      const std::string native = "Registry redirect: using 0x00000000\n";
      for (size_t at = log.find(native); at != std::string::npos; at = log.find(native, at)) {
         log.replace(at, native.size(), "Registry redirect: using 0x00000100\n");
      }
      return log;
   }

   void CheckAfter(const std::string &source) override {
      /* Every started program has finished: the recorder's log and the service's starts are whole.
       */
      std::string out;
      EXPECT_TRUE(Tool(WaitGone(), &out)) << "started programs still run: " << out;
      CheckRegistry(source);
      CheckProcesses(source);
      std::string state;
      EXPECT_TRUE(Tool({"service", kService}, &state));
      EXPECT_EQ(Lines(state),
                std::vector<std::string>{Lines(ReadFile(source + "/expect/service")).at(0)})
          << "the service's state";
      if (!checked_.empty()) {
         CheckPlan();
      }
   }

   void BeforeSteps(const std::string &name, const std::vector<std::string> &runOnly) override {
      if (std::find(std::begin(kCheckScenarios), std::end(kCheckScenarios), name) ==
          std::end(kCheckScenarios)) {
         return;
      }
      ASSERT_FALSE(runOnly.empty())
          << "check: the steps of " << name << " do more than run containers";
      std::vector<std::string> args = {tree_ + "\\scribant-check\\scribant-check.exe",
                                       "--vm-config", Z(source_ + "/vm.conf")};
      if (runOnly != std::vector<std::string>{"gxsvc", "gxusr"}) {
         ASSERT_EQ(runOnly.size(), 1u) << "check: cannot check these containers together";
         args.insert(args.end(), {"--container", runOnly[0]});
      }
      args.push_back("--json");
      std::string out;
      /* What the set-up started (net start) has finished. */
      ASSERT_TRUE(Tool(WaitGone(), &out)) << "check: set-up programs still run: " << out;
      std::string before;
      ASSERT_NO_FATAL_FAILURE(State(&before));
      ASSERT_TRUE(Tool({"components"}, &registryBefore_));
      ASSERT_TRUE(Tool({"service", kService}, &serviceBefore_));

      Outcome check;
      ASSERT_TRUE(Exec(wine_, 120, args, &check)) << check.err;
      ASSERT_TRUE(check.status == 0 || check.status == 1)
          << "check: scribant-check.exe exited with " << check.status << ": " << check.err;
      EXPECT_EQ(check.err, "") << "check: its standard error";
      /* The text report of the same machine, redirected: UTF-8. */
      std::vector<std::string> textArgs(args.begin(), args.end() - 1);
      Outcome text;
      ASSERT_TRUE(Exec(wine_, 120, textArgs, &text)) << text.err;
      EXPECT_EQ(text.status, check.status) << "check: the text report's exit status";
      EXPECT_EQ(text.err, "") << "check: the text report's standard error";
      /* Anything it had started would show in the recorder's log or the service's starts. */
      EXPECT_TRUE(Tool(WaitGone(), &out)) << "check: started programs still run: " << out;
      std::string after;
      ASSERT_NO_FATAL_FAILURE(State(&after));
      EXPECT_EQ(after, before) << "check: the machine changed";
      checked_ = runOnly;
      checkStatus_ = check.status;
      report_ = check.out;
      textReport_ = text.out;
   }

 private:
   /* Where the expected registry is imported for comparison (winetool reset removes it). */
   static constexpr const char kExpectedRoot[] = "SOFTWARE\\ScribantExpected";
   /* The scenarios scribant-check.exe first checks, the machine as they set it up. */
   static constexpr const char *kCheckScenarios[] = {"default", "autoconnect-absent",
                                                     "japanese-double-byte", "create-not-a-program",
                                                     "service-absent"};
   /* The printing components' keys that winetool components dumps (both views). */
   static constexpr const char *kComponentKeys[] = {
       "SOFTWARE\\Scribant",
       "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor "
       "For Corvane",
       "SOFTWARE\\WOW6432Node\\Scribant"};
   static constexpr const char kRun[] = "C:\\scribant-test\\run";

   static std::string Loader(const char *variable, const char *name, const char *fallback) {
      const char *set = g_getenv(variable);
      if (set != nullptr) {
         return set;
      }
      if (name != nullptr) {
         gchar *found = g_find_program_in_path(name);
         if (found != nullptr) {
            std::string path = found;
            g_free(found);
            return path;
         }
      }
      return fallback;
   }

   /*
    * Every Wine process of the run sees the scenario's locale and nothing of
    * the caller's: LC_ALL set, LANG, LANGUAGE and the other LC_ variables
    * left out.
    */
   void SetEnvironment() {
      gchar **environment = g_get_environ();
      environment_.clear();
      for (gchar **variable = environment; *variable != nullptr; variable++) {
         std::string text = *variable;
         if (text.compare(0, 3, "LC_") != 0 && text.compare(0, 5, "LANG=") != 0 &&
             text.compare(0, 9, "LANGUAGE=") != 0) {
            environment_.push_back(text);
         }
      }
      g_strfreev(environment);
      environment_.push_back("LC_ALL=" + locale_.wine);
   }

   /*
    * A .reg file of the scenario (UTF-8) written as regedit writes one,
    * UTF-16LE after a byte-order mark, so that reg import reads it whatever
    * the ANSI code page.
    */
   static bool WriteRegFile(const std::string &path, const std::string &utf8) {
      glong count = 0;
      gunichar2 *units =
          g_utf8_to_utf16(utf8.data(), static_cast<glong>(utf8.size()), nullptr, &count, nullptr);
      if (units == nullptr) {
         return false;
      }
      std::string bytes = "\xFF\xFE";
      for (glong i = 0; i < count; i++) {
         bytes += static_cast<char>(units[i] & 0xFF);
         bytes += static_cast<char>(units[i] >> 8);
      }
      g_free(units);
      return runsupport::WriteFile(path, bytes);
   }

   /* winetool's wait until no program that a scenario starts runs, the recorder's copies too. */
   std::vector<std::string> WaitGone() const {
      std::vector<std::string> args = {"wait-gone", "60", "SBAutoConnect.exe", "net.exe",
                                       "net1.exe"};
      args.insert(args.end(), copiedImages_.begin(), copiedImages_.end());
      return args;
   }

   /* The Linux path of a path on drive C:. */
   std::string C(const std::string &path) const {
      std::string rest = path.substr(3);
      std::replace(rest.begin(), rest.end(), '\\', '/');
      return prefix_ + "/drive_c/" + rest;
   }

   /* A Linux path as Windows programs in the prefix see it. */
   static std::string Z(const std::string &path) {
      char *real = realpath(path.c_str(), nullptr);
      std::string z = "Z:" + std::string(real != nullptr ? real : path.c_str());
      free(real);
      std::replace(z.begin(), z.end(), '/', '\\');
      return z;
   }

   /* What a Windows program did: its exit status (-1 for none), standard output and error. */
   struct Outcome {
      int status = -1;
      std::string out, err;
   };

   /*
    * A Windows program under loader, its input closed, killed after seconds;
    * carriage returns are left out of its output. False with the reason in
    * outcome->err when it could not be started.
    */
   bool Exec(const std::string &loader, int seconds, const std::vector<std::string> &args,
             Outcome *outcome) const {
      std::vector<std::string> command = {"timeout", "-k", "5", std::to_string(seconds), loader};
      command.insert(command.end(), args.begin(), args.end());
      std::vector<gchar *> argv;
      for (const std::string &arg : command) {
         argv.push_back(const_cast<gchar *>(arg.c_str()));
      }
      argv.push_back(nullptr);
      gchar *stdoutText = nullptr;
      gchar *stderrText = nullptr;
      gint status = 0;
      GError *error = nullptr;
      std::vector<gchar *> envp;
      for (const std::string &variable : environment_) {
         envp.push_back(const_cast<gchar *>(variable.c_str()));
      }
      envp.push_back(nullptr);
      bool ran =
          g_spawn_sync(nullptr, argv.data(), envp.data(),
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                       nullptr, nullptr, &stdoutText, &stderrText, &status, &error);
      if (!ran) {
         outcome->err = error->message;
         g_error_free(error);
         return false;
      }
      outcome->out = stdoutText;
      outcome->err = stderrText;
      for (std::string *text : {&outcome->out, &outcome->err}) {
         text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
      }
      outcome->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (!WIFEXITED(status)) {
         outcome->err += "(signal " + std::to_string(WTERMSIG(status)) + ")";
      }
      g_free(stdoutText);
      g_free(stderrText);
      return true;
   }

   /* A 64-bit Windows program, its input closed, killed after seconds; true when it exits 0. */
   bool Wine(int seconds, const std::vector<std::string> &args, std::string *out) {
      Outcome outcome;
      if (!Exec(wine64_, seconds, args, &outcome)) {
         *out = outcome.err;
         return false;
      }
      *out = outcome.out;
      if (outcome.status != 0) {
         *out += outcome.err;
         *out += outcome.status >= 0 ? "(exit status " + std::to_string(outcome.status) + ")" : "";
      }
      return outcome.status == 0;
   }

   /*
    * winetool under the 64-bit loader. Under load, Wine now and then fails to
    * start a program at all (a quick non-zero exit before the program ran);
    * every verb but define asks or sets a state and can be asked again, so
    * such a failure is tried again twice, each attempt said on standard
    * error. The last answer is returned, and said when it is a failure.
    * Define tries a definition again only where the device shows it was not made.
    */
   bool Tool(const std::vector<std::string> &args, std::string *out) {
      std::vector<std::string> command = {"C:\\scribant-test\\winetool.exe"};
      command.insert(command.end(), args.begin(), args.end());
      const int attempts = args[0] == "define" ? 1 : 3;
      for (int attempt = 1;; attempt++) {
         if (Wine(60, command, out)) {
            return true;
         }
         fprintf(stderr, "winetool %s: attempt %d of %d failed: %s\n", args[0].c_str(), attempt,
                 attempts, out->c_str());
         if (attempt == attempts) {
            return false;
         }
      }
   }

   /* The targets of a COM device, as winetool devices lists them, most recent first. */
   bool DeviceTargets(const std::string &name, std::vector<std::string> *targets) {
      std::string listing;
      if (!Tool({"devices"}, &listing)) {
         return false;
      }
      targets->clear();
      std::istringstream in(listing);
      for (std::string line; std::getline(in, line);) {
         if (line.compare(0, name.size() + 1, name + "=") == 0) {
            targets->push_back(line.substr(name.size() + 1));
         }
      }
      return true;
   }

   /*
    * DefineDosDeviceA of TARGET over NAME's definitions, *targets (as
    * DeviceTargets lists them) before and after. A definition stacks, so a
    * failed attempt is tried again (up to three in all) only where the
    * device's targets show that it did not happen: Wine failing to start the
    * tool at all. One that happened is taken as done.
    */
   bool Define(const std::string &name, const std::string &target,
               std::vector<std::string> *targets, std::string *out) {
      std::vector<std::string> defined = *targets, after;
      defined.insert(defined.begin(), target);
      for (int attempt = 1; attempt <= 3; attempt++) {
         if (Tool({"define", name, target}, out)) {
            *targets = defined;
            return true;
         }
         if (!DeviceTargets(name, &after)) {
            return false;
         }
         if (after == defined) {
            *targets = defined;
            return true;
         }
         if (after != *targets) {
            *out += " (the targets changed otherwise)";
            return false;
         }
         fprintf(stderr, "winetool define: %s was not defined (attempt %d of 3)\n", name.c_str(),
                 attempt);
      }
      return false;
   }

   bool AwaitService(const std::string &state) {
      std::string out;
      return Tool({"service", kService, state, "30"}, &out);
   }

   /* net start, as the plug-in does, then waits until it runs. */
   bool StartService() {
      std::string out;
      if (!Wine(60, {"net", "start", kService}, &out) || !AwaitService("running")) {
         return false;
      }
      startsByRunner_++;
      return true;
   }

   /*
    * [devices] NAME=TARGET;OLDER-TARGET... defined with DefineDosDeviceA,
    * the oldest first; [services] SBAutoConnSvc=STATE: stopped creates the
    * service, running creates and starts it with net start; [system]
    * service-start-ms: the stand-in service is told to take that long to
    * start (tests/wine/service/standIn.h); [programs] a program on C: that
    * the prefix lacks is the recorder, copied there for this scenario.
    */
   void SetUpIni(const std::string &path) {
      GKeyFile *ini = g_key_file_new();
      ASSERT_TRUE(g_key_file_load_from_file(ini, path.c_str(), G_KEY_FILE_NONE, nullptr)) << path;
      std::string out;
      gchar *startMs = g_key_file_get_value(ini, "system", "service-start-ms", nullptr);
      startMs_ = startMs != nullptr ? g_ascii_strtoull(startMs, nullptr, 10) : 0;
      g_free(startMs);
      gchar **programs = g_key_file_get_keys(ini, "programs", nullptr, nullptr);
      for (gchar **program = programs; program != nullptr && *program != nullptr; program++) {
         ASSERT_NO_FATAL_FAILURE(CopyRecorder(*program));
      }
      g_strfreev(programs);
      for (const char *group : {"devices", "services"}) {
         gchar **keys = g_key_file_get_keys(ini, group, nullptr, nullptr);
         for (gchar **key = keys; key != nullptr && *key != nullptr; key++) {
            gchar *value = g_key_file_get_value(ini, group, *key, nullptr);
            std::string name = *key, text = value != nullptr ? value : "";
            g_free(value);
            if (std::string(group) == "devices") {
               std::vector<std::string> targets;
               std::istringstream in(text);
               for (std::string target; std::getline(in, target, ';');) {
                  targets.insert(targets.begin(), target);
               }
               /* winetool devices lists COM1 to COM9, the only names the scenarios define. */
               ASSERT_TRUE(name.size() == 4 && name.compare(0, 3, "COM") == 0 && name[3] >= '1' &&
                           name[3] <= '9')
                   << "a scenario defines COM1 to COM9 only, not " << name;
               std::vector<std::string> defined;
               ASSERT_TRUE(DeviceTargets(name, &defined)) << "the devices cannot be listed";
               for (const std::string &target : targets) {
                  EXPECT_TRUE(Define(name, target, &defined, &out))
                      << "cannot define " << name << ": " << out;
               }
            } else {
               EXPECT_EQ(name, kService) << "unknown service";
               EXPECT_TRUE(text == "stopped" || text == "running")
                   << "service state '" << text << "' is not set up under Wine";
               EXPECT_TRUE(Wine(
                   60,
                   {"sc", "create", kService, "binPath=", "C:\\scribant-test\\autoConnService.exe"},
                   &out))
                   << "sc create failed: " << out;
               EXPECT_TRUE(AwaitService("stopped"));
               if (startMs_ > 0) {
                  EXPECT_TRUE(Wine(
                      60,
                      {"reg", "add",
                       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(kService) +
                           "\\Parameters",
                       "/v", "StartMs", "/t", "REG_DWORD", "/d", std::to_string(startMs_), "/f"},
                      &out))
                      << "the stand-in's start time cannot be set: " << out;
               }
               if (text == "running") {
                  EXPECT_TRUE(StartService()) << "the service did not start";
               }
            }
         }
         g_strfreev(keys);
      }
      g_key_file_free(ini);
   }

   /*
    * The recorder at program (a Windows path on C:), unless the prefix has a
    * file there: its names are looked for without regard to case, as Windows
    * does, so that C:\Windows\system32\net.exe is Wine's own.
    */
   void CopyRecorder(const std::string &program) {
      if (g_ascii_strncasecmp(program.c_str(), "C:\\", 3) != 0) {
         return;
      }
      std::string path = prefix_ + "/drive_c";
      std::istringstream parts(program.substr(3));
      std::string part;
      bool missing = false;
      while (std::getline(parts, part, '\\')) {
         std::string found = missing ? std::string() : Entry(path, part);
         if (found.empty() && !missing) {
            /* The first part made for the copy goes when the scenario ends, all below it. */
            missing = true;
            copies_.push_back(path + "/" + part);
         }
         path += "/" + (found.empty() ? part : found);
      }
      if (!missing) {
         return;
      }
      gchar *folder = g_path_get_dirname(path.c_str());
      ASSERT_EQ(g_mkdir_with_parents(folder, 0755), 0) << folder;
      g_free(folder);
      std::string recorder = ReadFile(C("C:\\Program Files\\Scribant\\SBAutoConnect.exe"));
      ASSERT_FALSE(recorder.empty()) << "the prefix has no recorder";
      ASSERT_TRUE(runsupport::WriteFile(path, recorder)) << path;
      copiedImages_.push_back(program.substr(program.rfind('\\') + 1));
   }

   /* The name in folder that is name but for the case of its ASCII letters; "" when none is. */
   static std::string Entry(const std::string &folder, const std::string &name) {
      std::string found;
      GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
      while (const char *entry = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
         if (g_ascii_strcasecmp(entry, name.c_str()) == 0) {
            found = entry;
            break;
         }
      }
      if (dir != nullptr) {
         g_dir_close(dir);
      }
      return found;
   }

   /* The printing components' keys (both views) dump exactly as the expected ones. */
   void CheckRegistry(const std::string &source) {
      std::string out;
      if (FileExists(source + "/expect/registry.reg")) {
         std::string text = ReadFile(source + "/expect/registry.reg");
         std::string moved;
         for (const std::string &line : Lines(text)) {
            std::string key = line;
            for (const char *head : {"[HKEY_LOCAL_MACHINE\\", "[-HKEY_LOCAL_MACHINE\\"}) {
               if (key.compare(0, strlen(head), head) == 0) {
                  key.insert(strlen(head), std::string(kExpectedRoot) + "\\");
               }
            }
            moved += key + "\n";
         }
         ASSERT_TRUE(WriteRegFile(C(std::string(kRun) + "\\expected.reg"), moved));
         ASSERT_TRUE(Wine(60, {"reg", "import", std::string(kRun) + "\\expected.reg"}, &out))
             << "reg import of expect/registry.reg failed: " << out;
      }
      std::string expected, actual;
      EXPECT_TRUE(Tool({"components", kExpectedRoot}, &expected));
      EXPECT_TRUE(Tool({"components"}, &actual));
      EXPECT_EQ(actual, expected) << "the registry";
   }

   /*
    * "net start SBAutoConnSvc" lines: the service started that often by the
    * plug-in (service.log has one line a start, the runner's own included);
    * the other lines: the recorder's log, in order.
    */
   void CheckProcesses(const std::string &source) {
      std::vector<std::string> expected =
          AnsiLines(ReadFile(source + "/expect/processes"), locale_.codePage);
      std::vector<std::string> others;
      size_t netStarts = 0;
      for (const std::string &line : expected) {
         if (line == std::string("net start ") + kService) {
            netStarts++;
         } else if (line.compare(0, 10, "net start ") != 0) {
            others.push_back(line);
         }
      }
      EXPECT_EQ(Lines(ReadFile(ProcessesLog())), others) << "the recorded command lines";
      std::vector<std::string> starts = Lines(ReadFile(C("C:\\scribant-test\\service.log")));
      EXPECT_EQ(static_cast<size_t>(std::count(starts.begin(), starts.end(), "started")),
                netStarts + startsByRunner_)
          << "the service's starts: " << startsByRunner_ << " by the runner";
   }

   /* What the check must leave as it is: the components' keys, the service, the logs. */
   void State(std::string *state) {
      std::string part;
      ASSERT_TRUE(Tool({"components"}, &part));
      *state = "== registry\n" + part;
      ASSERT_TRUE(Tool({"service", kService}, &part));
      *state += "== service\n" + part;
      *state += "== recorded command lines\n";
      for (const std::string &line : Lines(ReadFile(ProcessesLog()))) {
         *state += line + "\n";
      }
      *state += "== service starts\n";
      for (const std::string &line : Lines(ReadFile(C("C:\\scribant-test\\service.log")))) {
         *state += line + "\n";
      }
   }

   /* One key of a dump of winetool: its path and its values (name, type, bytes). */
   struct DumpKey {
      std::string path;
      std::vector<std::pair<std::string, winsim::Value>> values;
   };

   /* The data of a value line back in bytes; false when it is not as winetool shows data. */
   static bool Unshown(const std::string &shown, winsim::Value *value) {
      value->data.clear();
      if (shown.compare(0, 4, "hex:") == 0) {
         for (size_t at = 4; at < shown.size(); at += 3) {
            if (at + 2 > shown.size() || !g_ascii_isxdigit(shown[at]) ||
                !g_ascii_isxdigit(shown[at + 1]) ||
                (at + 2 < shown.size() && shown[at + 2] != ',')) {
               return false;
            }
            value->data.push_back(static_cast<uint8_t>(g_ascii_xdigit_value(shown[at]) * 16 +
                                                       g_ascii_xdigit_value(shown[at + 1])));
         }
         return true;
      }
      if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') {
         return false;
      }
      for (size_t at = 1; at + 1 < shown.size(); at++) {
         unsigned unit = static_cast<unsigned char>(shown[at]);
         if (unit == '\\') {
            char escaped = ++at + 1 < shown.size() ? shown[at] : '\0';
            if (escaped == '0') {
               unit = 0;
            } else if (escaped == '\\' || escaped == '"') {
               unit = static_cast<unsigned char>(escaped);
            } else if (escaped == 'u' && at + 5 < shown.size()) {
               unit = static_cast<unsigned>(std::stoul(shown.substr(at + 1, 4), nullptr, 16));
               at += 4;
            } else {
               return false;
            }
         }
         value->data.push_back(static_cast<uint8_t>(unit & 0xFF));
         value->data.push_back(static_cast<uint8_t>(unit >> 8));
      }
      return true;
   }

   /* A dump of winetool read back; every line must be read and the keys render as the text. */
   static void ParseDump(const std::string &text, std::vector<DumpKey> *keys) {
      for (const std::string &line : Lines(text)) {
         if (line.front() == '[' && line.back() == ']') {
            keys->push_back({line.substr(1, line.size() - 2), {}});
            continue;
         }
         ASSERT_FALSE(keys->empty()) << "a value line before any key: " << line;
         size_t type = line.find("\" type ");
         size_t equals = type != std::string::npos ? line.find(" = ", type) : std::string::npos;
         ASSERT_TRUE(line.front() == '"' && equals != std::string::npos) << "not a value: " << line;
         winsim::Value value;
         value.type = static_cast<win::DWORD>(std::stoul(line.substr(type + 7, equals - type - 7)));
         ASSERT_TRUE(Unshown(line.substr(equals + 3), &value)) << "data not read: " << line;
         keys->back().values.emplace_back(line.substr(1, type - 1), value);
      }
      std::string rendered;
      for (const DumpKey &key : *keys) {
         rendered += "[" + key.path + "]\n";
         for (const auto &named : key.values) {
            rendered += "\"" + named.first + "\" type " + std::to_string(named.second.type) +
                        " = " + valuetext::Shown(named.second.type, named.second.data) + "\n";
         }
      }
      ASSERT_EQ(rendered, text) << "the dump cannot be rendered back as it was";
   }

   /* A fresh machine in memory holding the dump's keys and values. */
   static void ImportDump(const std::string &text) {
      std::vector<DumpKey> keys;
      ASSERT_NO_FATAL_FAILURE(ParseDump(text, &keys));
      winsim::UseMemory();
      std::string error;
      for (const DumpKey &key : keys) {
         ASSERT_TRUE(winsim::CreateKey(key.path, &error)) << error;
         for (const auto &named : key.values) {
            ASSERT_TRUE(winsim::SetValue(key.path, named.first, named.second, &error)) << error;
         }
      }
   }

   /* Whether path is one of the components' keys or lies below one. */
   static bool InComponents(const std::string &path) {
      for (const char *key : kComponentKeys) {
         size_t length = strlen(key);
         if (g_ascii_strncasecmp(path.c_str(), key, length) == 0 &&
             (path.size() == length || path[length] == '\\')) {
            return true;
         }
      }
      return false;
   }

   /* The one line of a container's log that holds a pointer, its pointer left out. */
   static std::string WithoutPointer(const std::string &line) {
      static const std::regex pointer(
          "^(Registry redirect: found (?:kernel32|IsWow64Process) ).*$");
      return std::regex_replace(line, pointer, "$1{ptr}");
   }

   /* Text with the pointers of the registry view's lines left out. */
   static std::string PointersOut(const std::string &text) {
      static const std::regex pointer("((?:kernel32|IsWow64Process) )[0-9A-Fa-f]+");
      return std::regex_replace(text, pointer, "$1{ptr}");
   }

   /* After the run: the check's plan is what the run did. */
   void CheckPlan() {
      std::string error;
      checkplan::Json report;
      ASSERT_TRUE(checkplan::JsonReader(report_).Read(&report, &error))
          << "check: its JSON does not parse: " << error << "\n"
          << report_;
      {
         SCOPED_TRACE("check: the text report holds the JSON's items");
         checkplan::ExpectTextHolds(report, textReport_, PointersOut);
      }
      /* The registry before, with every planned value set: the registry after the run. */
      ASSERT_NO_FATAL_FAILURE(ImportDump(registryBefore_));
      checkplan::Plan plan;
      ASSERT_NO_FATAL_FAILURE(checkplan::ApplyPlan(report, checked_, &plan));
      for (const std::string &key : plan.keys) {
         EXPECT_TRUE(InComponents(key))
             << "check: planned key " << key << " lies outside the keys compared";
      }
      EXPECT_EQ(checkStatus_, plan.allOk ? 0 : 1) << "check: its exit status";
      std::string planned = winsim::ExportReg();
      std::string after;
      ASSERT_TRUE(Tool({"components"}, &after));
      ASSERT_NO_FATAL_FAILURE(ImportDump(after));
      EXPECT_EQ(winsim::ExportReg(), planned) << "check: the registry after the run";
      winsim::UseMemory();

      /*
       * net start as the service's starts beyond the runner's, the rest as
       * recorded (the recorder's GetCommandLineA: in the ANSI code page).
       */
      std::vector<std::string> plannedLines;
      size_t plannedStarts = 0;
      for (const std::string &line : plan.processes) {
         std::string ansi;
         if (line.compare(0, 10, "net start ") == 0) {
            plannedStarts++;
         } else {
            EXPECT_TRUE(InCodePage(line, locale_.codePage, &ansi)) << line;
            plannedLines.push_back(ansi);
         }
      }
      EXPECT_EQ(Lines(ReadFile(ProcessesLog())), plannedLines) << "check: the command lines";
      std::vector<std::string> starts = Lines(ReadFile(C("C:\\scribant-test\\service.log")));
      EXPECT_EQ(static_cast<size_t>(std::count(starts.begin(), starts.end(), "started")),
                plannedStarts + startsByRunner_)
          << "check: the service's starts by net start, " << startsByRunner_ << " by the runner";
      std::string state;
      EXPECT_TRUE(Tool({"service", kService}, &state));
      EXPECT_EQ(Lines(state), std::vector<std::string>{checkplan::PlannedState(
                                  plan, kService, Lines(serviceBefore_).at(0))})
          << "check: the service's state";

      for (size_t i = 0; i < plan.logs.size() && i < checked_.size(); i++) {
         std::vector<std::string> real, planned;
         for (const std::string &line : Lines(ReadFile(LogOf(checked_[i])))) {
            real.push_back(WithoutPointer(line));
         }
         for (const std::string &line : plan.logs[i]) {
            std::string ansi;
            EXPECT_TRUE(InCodePage(line, locale_.codePage, &ansi)) << line;
            planned.push_back(WithoutPointer(ansi));
         }
         EXPECT_EQ(planned, real) << "check: the log of " << checked_[i];
      }
   }

   std::string arch_, prefix_, wine64_, wine_, tree_;
   /* What every Wine process of the run gets as its environment. */
   std::vector<std::string> environment_;
   /* The recorder's copies made for the scenario (removed at its end) and their image names. */
   std::vector<std::string> copies_, copiedImages_;
   size_t startsByRunner_ = 0;
   /* How long the service takes to start ([system] service-start-ms), 0 at once. */
   guint64 startMs_ = 0;
   /* What the check checked (its containers), its exit status and report, the state before it. */
   std::vector<std::string> checked_;
   int checkStatus_ = -1;
   std::string report_, textReport_, registryBefore_, serviceBefore_;
};

/* --- The runner ----------------------------------------------------------------- */

/* Sends the child's standard output and error to the file named by data; its input is /dev/null. */
void ToFile(gpointer data) {
   const char *path = static_cast<const char *>(data);
   int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
   if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
   }
}

class ScenarioTest : public ::testing::TestWithParam<Run> {
 protected:
   void SetUp() override {
      source_ = std::string(SCENARIO_DIR) + "/" + GetParam().name;
      char *dir = g_dir_make_tmp("scribant-e2e-XXXXXX", nullptr);
      ASSERT_NE(dir, nullptr);
      work_ = dir;
      g_free(dir);
      std::string arch = WineArch();
      if (arch.empty()) {
         machine_ = std::make_unique<SimMachine>(GetParam().memcheck);
      } else {
         machine_ = std::make_unique<WineMachine>(arch);
      }
      Locale locale;
      std::string error;
      ASSERT_TRUE(ReadLocale(source_, &locale, &error)) << error;
      codePage_ = locale.codePage;
      ASSERT_NO_FATAL_FAILURE(machine_->SetUp(source_, work_, locale));
   }

   void TearDown() override {
      if (background_ > 0) {
         kill(background_, SIGKILL);
         waitpid(background_, nullptr, 0);
         ADD_FAILURE() << "the background container was never waited for";
      }
      if (HasFailure()) {
         std::string output = machine_ != nullptr ? machine_->HostOutput() : "";
         if (!output.empty()) {
            std::cerr << "host output:\n" << output;
         }
      }
      machine_.reset();
      RemoveTree(work_);
   }

   GPid Spawn(const std::vector<std::string> &args) {
      std::vector<gchar *> argv;
      for (const std::string &arg : args) {
         argv.push_back(const_cast<gchar *>(arg.c_str()));
      }
      argv.push_back(nullptr);
      std::string output = machine_->HostOutputFile();
      std::vector<std::string> environment = machine_->Environment();
      std::vector<gchar *> envp;
      for (const std::string &variable : environment) {
         envp.push_back(const_cast<gchar *>(variable.c_str()));
      }
      envp.push_back(nullptr);
      GPid pid = 0;
      GError *error = nullptr;
      bool started = g_spawn_async(
          nullptr, argv.data(), environment.empty() ? nullptr : envp.data(),
          static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL),
          output.empty() ? nullptr : ToFile,
          output.empty() ? nullptr : const_cast<char *>(output.c_str()), &pid, &error);
      EXPECT_TRUE(started) << (error != nullptr ? error->message : "");
      if (error != nullptr) {
         g_error_free(error);
      }
      return started ? pid : 0;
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

   void RunStep(const std::string &line) {
      std::istringstream in(line);
      std::string verb;
      in >> verb;
      if (verb == "run" || verb == "start") {
         std::string container, seconds;
         in >> container >> seconds;
         containers_.push_back(container);
         /* The processes that earlier containers started are not this one's. */
         processesBefore_ = Lines(ReadFile(machine_->ProcessesLog())).size();
         GPid pid = Spawn(machine_->HostCommand(container, seconds));
         ASSERT_NE(pid, 0);
         if (verb == "run") {
            EXPECT_EQ(Reap(pid, g_ascii_strtod(seconds.c_str(), nullptr) + 60), 0)
                << line << "\n"
                << machine_->Checked(container);
            ASSERT_NO_FATAL_FAILURE(machine_->Settle()) << line;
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
         /* A point on the scenario's own schedule, not a wait for a state. */
         while (SinceStart() < seconds) {
            g_usleep(20 * 1000);
         }
         ASSERT_NO_FATAL_FAILURE(machine_->SetService(name, state)) << line;
      } else if (verb == "await") {
         std::string what, name, state;
         in >> what >> name >> state;
         ASSERT_EQ(what, "service") << line;
         ASSERT_EQ(background_, 0) << line << ": while a container runs, use at";
         EXPECT_TRUE(machine_->AwaitService(name, state, 30)) << line << ": not within 30 s";
      } else if (verb == "process-within") {
         double low, high;
         in >> low >> high;
         std::string log = machine_->ProcessesLog();
         auto started = [&]() { return Lines(ReadFile(log)).size() > processesBefore_; };
         /* Polled against a deadline well past the high bound. */
         while (!started() && SinceStart() < backgroundFor_ + 30) {
            g_usleep(20 * 1000);
         }
         double at = SinceStart();
         EXPECT_TRUE(started()) << "no process was started";
         EXPECT_GE(at, low) << line;
         EXPECT_LE(at, high) << line;
      } else if (verb == "interrupt") {
         ASSERT_GT(background_, 0) << "interrupt: no background container";
         kill(background_, SIGINT);
         /* Well before its --run-for: the container ends because of the interrupt. */
         interruptedStatus_ = Reap(background_, 30);
         interruptedContainer_ = containers_.back();
         background_ = 0;
      } else if (verb == "wait") {
         if (interruptedStatus_) {
            EXPECT_EQ(*interruptedStatus_, 0) << machine_->Checked(interruptedContainer_);
            interruptedStatus_.reset();
            return;
         }
         ASSERT_GT(background_, 0) << "wait: no background container";
         EXPECT_EQ(Reap(background_, backgroundFor_ + 60), 0)
             << machine_->Checked(containers_.back());
         background_ = 0;
      } else {
         FAIL() << "unknown step: " << line;
      }
   }

   std::string source_, work_;
   /* The guest's ANSI code page: the expected logs and command lines are read in it. */
   unsigned codePage_ = 1252;
   std::unique_ptr<Machine> machine_;
   std::vector<std::string> containers_;
   GPid background_ = 0;
   /* The exit status of a background container ended by "interrupt". */
   std::optional<int> interruptedStatus_;
   std::string interruptedContainer_;
   double backgroundFor_ = 0;
   gint64 startedAt_ = 0;
   size_t processesBefore_ = 0;
};

/*
 * The containers the steps run one after the other (awaiting a service
 * between them); none when they do more than run containers.
 */
std::vector<std::string> RunOnly(const std::vector<std::string> &steps) {
   std::vector<std::string> containers;
   for (const std::string &line : steps) {
      std::istringstream in(line);
      std::string verb, container;
      in >> verb >> container;
      if (verb == "await") {
         continue;
      }
      if (verb != "run") {
         return {};
      }
      containers.push_back(container);
   }
   return containers;
}

TEST_P(ScenarioTest, RunsAsExpected) {
   std::vector<std::string> steps;
   for (const std::string &line : Lines(ReadFile(source_ + "/steps"))) {
      if (line[0] != '#') {
         steps.push_back(line);
      }
   }
   /* A failure there leaves the scenario's own run to be played all the same. */
   machine_->BeforeSteps(GetParam().name, RunOnly(steps));
   for (const std::string &line : steps) {
      ASSERT_NO_FATAL_FAILURE(RunStep(line));
   }
   ASSERT_EQ(background_, 0) << "the background container was never waited for";

   for (const std::string &container : containers_) {
      std::string ansi;
      std::string utf8 = ReadFile(source_ + "/expect/" + container + ".log");
      EXPECT_TRUE(InCodePage(utf8, codePage_, &ansi))
          << "code page " << codePage_ << " cannot hold the expected log of " << container;
      std::string expected = machine_->ExpectedLog(ansi);
      std::string actual = ReadFile(machine_->LogOf(container));
      EXPECT_TRUE(std::regex_match(actual, LogPattern(expected, machine_->PointerPattern())))
          << "log of " << container << ":\n"
          << actual << "\nexpected:\n"
          << expected;
   }
   machine_->CheckAfter(source_);
}

std::string RunName(const ::testing::TestParamInfo<Run> &info) {
   std::string name = info.param.name;
   std::replace(name.begin(), name.end(), '-', '_');
   return name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioTest, ::testing::ValuesIn(Runs(false)), RunName);
#if defined(VALGRIND_PATH)
/* Under Wine this list is empty: memcheck runs on the simulated machine only. */
INSTANTIATE_TEST_SUITE_P(Memcheck, ScenarioTest, ::testing::ValuesIn(Runs(true)), RunName);
#endif

}  // namespace
