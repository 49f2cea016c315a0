/*
 * gxhostTest.cpp --
 *
 *    The stand-in host as a program: its exit statuses and messages for bad
 *    input, and a container's life with the probe plug-ins, ended by
 *    --run-for or by a signal: loads, registrations, orv_shutdown delivered
 *    once to each registered handler, events still dispatched after it, and
 *    the log in both formats. Every run has a folder of its own.
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "hostTestSupport.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Runs gxhost as a child process and compares its exit status, both output streams and its log
// with expected text. In the usual path a test writes input files into the fixture's temporary
// folder, Run spawns gxhost and gathers a Result, and the log is read back: TextRecords strips the
// timestamps of a text log, while a raw log is matched as bytes. The signal tests spawn
// asynchronously and poll instead, as they must act while the child still runs. The expected
// statuses are 0 for a clean end, 1 for a plug-in that cannot be loaded, 2 for bad input, 3 for a
// lost log and 4 for a source left attached. The usage text here is matched whole after a usage
// error and as the start of the --help output, so it must follow gxhost's own text to the byte.
const char kUsage[] =
    "usage: gxhost --container NAME --plugin PATH [--plugin PATH ...]\n"
    "              [--vm-config FILE] [--in-vm | --not-in-vm]\n"
    "              [--log FILE] [--log-format text|raw]\n"
    "              [--run-for SECONDS] [--machine DIR]\n";

/* Generous: a slow machine must never fail a test. */
constexpr gint64 kDeadlineUs = 60 * G_USEC_PER_SEC;

// The status starts at -1, which no test expects, so a child that could not be spawned cannot pass
// for one that ended.
struct Result {
   int status = -1;
   std::string out;
   std::string err;
};

// Turns a raw wait status into the exit code. A child that exits with 2 makes the GLib check fail
// with an error of domain G_SPAWN_EXIT_ERROR and code 2, so 2 is returned. A child killed by a
// signal gives another domain and so -1000, which lies outside the range of exit codes and matches
// no expectation.
int ExitStatusOf(int waitStatus) {
   GError *error = nullptr;
   if (g_spawn_check_wait_status(waitStatus, &error)) {
      return 0;
   }
   int status = error->domain == G_SPAWN_EXIT_ERROR ? error->code : -1000;
   g_error_free(error);
   return status;
}

/* Lines of a text log without their timestamps; each must have one. */
std::vector<std::string> TextRecords(const std::string &text) {
   std::vector<std::string> records;
   gchar **lines = g_strsplit(text.c_str(), "\n", -1);
   for (gchar **line = lines; *line != nullptr; line++) {
      // A log that ends in a newline splits into one empty string more than it has lines: "a\nb\n"
      // gives "a", "b" and "". Skipping empty strings drops that last one, but it also means a
      // blank line inside the log goes unnoticed.
      if (**line != '\0') {
         records.push_back(WithoutTimestamp(*line));
      }
   }
   g_strfreev(lines);
   return records;
}

/* The log of both probes declining outside a virtual machine, stopped by --run-for 0. */
std::vector<std::string> DeclinedProbesLog() {
   // Holds only for container "decline" with probe A before probe B, --not-in-vm and no
   // configuration file. Each probe's own record comes before the host's "loaded plug-in" record,
   // because the probe logs while its entry point runs and the host reports the outcome
   // afterwards. No probe line follows "emitting orv_shutdown".
   return {
       "decline probeA: probeA: loaded in decline, inVirtualMachine=0, probe.value=(none), "
       "main loop set",
       std::string("decline gxhost: loaded plug-in ") + PROBE_A_PATH + ": declined",
       "decline probeB: probeB: loaded in decline, inVirtualMachine=0, probe.value=(none), "
       "main loop set",
       std::string("decline gxhost: loaded plug-in ") + PROBE_B_PATH + ": declined",
       "decline gxhost: container decline: stopping (run-for)",
       "decline gxhost: container decline: emitting orv_shutdown",
       "decline gxhost: container decline: stopped"};
}

std::string ShutdownLine(const char *probe, const char *container) {
   // The "#1" is what checks that the handler ran once. The result is the line as a raw log has
   // it; for a text log the caller puts the container and the log domain in front, as in "gxusr
   // probeA: ".
   return std::string(probe) + ": orv_shutdown #1 in " + container +
          ", source NULL, same context yes, same thread yes, client data ok";
}

// googletest builds a new fixture object for each test, so dir_ is not shared between tests. Runs
// within one test do share it, so they need different log names unless the log is expected not to
// appear.
class GxhostTest : public ::testing::Test {
 protected:
   // Gives a path and leaves the file to the caller: several tests use it for files that must be
   // missing, such as absent.cfg, which has to produce ENOENT.
   std::string File(const std::string &name) const {
      return dir_.File(name);
   }

   std::string Write(const std::string &name, const std::string &content) const {
      return dir_.Write(name, content);
   }

   // The pointers borrow from args, so args must outlive the returned vector and stay unchanged
   // while it is in use. {"--help"} becomes the gxhost path, "--help" and a null pointer. The
   // casts only satisfy GLib's non-const signature.
   static std::vector<char *> Argv(const std::vector<std::string> &args) {
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(GXHOST_PATH));
      for (const std::string &arg : args) {
         argv.push_back(const_cast<char *>(arg.c_str()));
      }
      // The spawn functions find the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      return argv;
   }

   /* Runs gxhost to its end, with the variable name set to value when name is given. */
   static Result Run(const std::vector<std::string> &args, const char *name = nullptr,
                     const std::string &value = "") {
      std::vector<char *> argv = Argv(args);
      Result result;
      gchar *out = nullptr;
      gchar *err = nullptr;
      int waitStatus = 0;
      GError *error = nullptr;
      // This is a copy of the environment, so a variable set below reaches the child and leaves
      // the test process, and with it later runs, unchanged.
      gchar **environment = g_get_environ();
      if (name != nullptr) {
         // The call may reallocate the array it is given, so the old pointer must be replaced by
         // the result.
         environment = g_environ_setenv(environment, name, value.c_str(), TRUE);
      }
      // Blocks until the child has ended, reading both pipes meanwhile so that a long output
      // cannot stall it. There is no deadline here: the arguments must make gxhost end by itself,
      // through an error, --help or --run-for.
      bool spawned = g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr,
                                  nullptr, &out, &err, &waitStatus, &error);
      g_strfreev(environment);
      if (!spawned) {
         // An ASSERT macro returns without a value and so cannot be used in a function that
         // returns a Result. The failure is recorded and the caller gets status -1 with empty
         // output.
         ADD_FAILURE() << "cannot run gxhost: " << error->message;
         g_error_free(error);
         return result;
      }
      result.status = ExitStatusOf(waitStatus);
      result.out = out;
      result.err = err;
      g_free(out);
      g_free(err);
      return result;
   }

   TempDir dir_;
};

/* --- Bad input -------------------------------------------------------------- */

struct UsageCase {
   std::vector<std::string> args;
   // Only the middle of the expected line: the test adds "gxhost: " in front and a newline and the
   // usage text behind.
   const char *message;
};

TEST_F(GxhostTest, UsageErrorsExit2WithMessageAndUsage) {
   const std::string probe = PROBE_A_PATH;
   const std::string log = File("host.log");
   // Some pairs mark a border. After --container, "--plugin" is refused as a value, whereas "-1"
   // after --run-for is taken as one and then fails the range. An empty value, as in
   // "--container=", reads the same as a missing one. None of the accepted prefixes comes with a
   // usable --run-for, so a case that gxhost stopped refusing would leave Run waiting.
   const UsageCase cases[] = {
       {{}, "missing --container NAME"},
       {{"--plugin", probe}, "missing --container NAME"},
       {{"--container", "gxusr"}, "missing --plugin PATH"},
       {{"--container", "gxusr", "--plugin", probe, "--bogus"}, "unknown option '--bogus'"},
       {{"--container", "gxusr", "--plugin", probe, "stray"}, "unexpected argument 'stray'"},
       {{"--plugin", probe, "--container"}, "option '--container' needs a value"},
       {{"--container", "--plugin", probe}, "option '--container' needs a value"},
       {{"--container=", "--plugin", probe}, "option '--container' needs a value"},
       {{"--container", "gxusr", "--plugin"}, "option '--plugin' needs a value"},
       {{"--container", "gxusr", "--plugin", probe, "--log-format", "xml"},
        "bad --log-format 'xml': text or raw"},
       {{"--container", "gxusr", "--plugin", probe, "--log-format=TEXT"},
        "bad --log-format 'TEXT': text or raw"},
       {{"--container", "gxusr", "--plugin", probe, "--run-for", "soon"},
        "bad --run-for 'soon': seconds from 0 to 4294967"},
       {{"--container", "gxusr", "--plugin", probe, "--run-for", "-1"},
        "bad --run-for '-1': seconds from 0 to 4294967"},
       {{"--container", "gxusr", "--plugin", probe, "--run-for="},
        "option '--run-for' needs a value"},
       {{"--container", "gxusr", "--plugin", probe, "--run-for", "0.5s"},
        "bad --run-for '0.5s': seconds from 0 to 4294967"},
       {{"--container", "gxusr", "--plugin", probe, "--run-for", "1e10"},
        "bad --run-for '1e10': seconds from 0 to 4294967"},
       {{"--container", "gxusr", "--plugin", probe, "--run-for", "nan"},
        "bad --run-for 'nan': seconds from 0 to 4294967"},
       {{"--container", "gxusr", "--plugin", probe, "--in-vm", "--not-in-vm"},
        "--in-vm and --not-in-vm exclude each other"},
       {{"--container", "gxusr", "--plugin", probe, "--log", log, "--log", log},
        "option '--log' given twice"},
       {{"--container", "a", "--container", "b", "--plugin", probe},
        "option '--container' given twice"},
   };
   for (const UsageCase &c : cases) {
      Result result = Run(c.args);
      std::string shown;
      for (const std::string &arg : c.args) {
         shown += arg + " ";
      }
      EXPECT_EQ(result.status, 2) << shown;
      /* The probe logs to standard error when it runs: it must not have. */
      EXPECT_EQ(result.err, std::string("gxhost: ") + c.message + "\n" + kUsage) << shown;
      EXPECT_EQ(result.out, "") << shown;
   }
   // The case that gives --log twice is the one that names this file, so its absence shows that
   // the command line is refused before a log is opened.
   EXPECT_FALSE(g_file_test(log.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(GxhostTest, HelpDescribesOptionsAndExits0) {
   Result result = Run({"--help"});
   EXPECT_EQ(result.status, 0);
   // Help that was asked for goes to standard output, unlike the usage text after an error, and
   // more text may follow the usage.
   EXPECT_THAT(result.out, StartsWith(kUsage));
   EXPECT_THAT(result.out, HasSubstr("own records appear in text logs only"));
   EXPECT_EQ(result.err, "");
}

TEST_F(GxhostTest, MalformedConfigurationLineExits2NamingFileAndLine) {
   // The comment line counts as a line: "# probe" is 1, the valid setting is 2 and the unquoted
   // serial1 is 3, hence ":3:" in the message.
   std::string config =
       Write("vm.cfg", "# probe\nprobe.value = \"ok\"\nvprint.scribantBackend = serial1\n");
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--vm-config", config});
   EXPECT_EQ(result.status, 2);
   EXPECT_EQ(result.err, "gxhost: " + config + ":3: value must be in double quotes\n");

   std::string absent = File("absent.cfg");
   result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--vm-config", absent});
   EXPECT_EQ(result.status, 2);
   // Taking the reason from strerror here keeps the expectation in the platform's own wording.
   EXPECT_EQ(result.err, "gxhost: " + absent + ": cannot open: " + strerror(ENOENT) + "\n");
}

/* Loaded once, its OrvoOnLoad would run twice in one container: refused before any load. */
TEST_F(GxhostTest, SameModuleTwiceExits2BeforeAnyLoad) {
   const std::string probe = PROBE_A_PATH;
   gchar *folder = g_path_get_dirname(PROBE_A_PATH);
   gchar *base = g_path_get_basename(PROBE_A_PATH);
   // Puts a "." step into the path, so "/x/probe.so" becomes "/x/./probe.so": another string for
   // the same file, which a plain comparison of the arguments would let through.
   const std::string respelled =
       std::string(folder) + G_DIR_SEPARATOR_S "." G_DIR_SEPARATOR_S + base;
   g_free(folder);
   g_free(base);
   std::vector<std::pair<std::string, std::string>> twice = {{probe, probe}, {probe, respelled}};
#ifndef _WIN32
   // A symbolic link differs even in its file name, so the match has to rest on the file behind
   // the path.
   std::string link = File("linked.so");
   ASSERT_EQ(symlink(PROBE_A_PATH, link.c_str()), 0);
   twice.emplace_back(link, probe);
#endif
   const std::string log = File("host.log");
   for (const auto &paths : twice) {
      // Probe B stands between the two spellings, so the duplicate must be found among all earlier
      // plug-ins and not just the neighbouring one. The message names the later path first.
      Result result = Run({"--container", "gxusr", "--plugin", paths.first, "--plugin",
                           PROBE_B_PATH, "--plugin", paths.second, "--log", log, "--run-for", "0"});
      EXPECT_EQ(result.status, 2);
      /* The probes log to standard error when they load: nothing was. */
      EXPECT_EQ(result.err, "gxhost: --plugin '" + paths.second + "' names the same module as '" +
                                paths.first + "'\n");
      EXPECT_EQ(result.out, "");
   }
   EXPECT_FALSE(g_file_test(log.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(GxhostTest, ConfigurationThatIsNoRegularFileExits2) {
   std::string folder = File("folder");
   ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
   std::vector<std::string> paths = {folder};
#ifndef _WIN32
   // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end.
   // The type must therefore be checked before the content is read; otherwise Run would not
   // return.
   std::string fifo = File("fifo");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   paths.push_back(fifo);
   paths.push_back("/dev/zero");
#endif
   for (const std::string &path : paths) {
      Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--vm-config", path});
      EXPECT_EQ(result.status, 2) << path;
      EXPECT_EQ(result.err, "gxhost: " + path + ": not a regular file\n");
   }
}

TEST_F(GxhostTest, ConfigurationWithByteOrderMarkIsRead) {
   // The three bytes EF BB BF are the UTF-8 byte order mark. If they were kept as part of the
   // first line, the key would no longer be probe.value. A hex escape takes in as many hex digits
   // as follow it, and the "p" is none, so the literal needs no split.
   std::string config = Write("vm.cfg", "\xEF\xBB\xBFprobe.value = \"ok\"\n");
   std::string log = File("host.log");
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--vm-config", config,
                        "--not-in-vm", "--log", log, "--log-format", "raw", "--run-for", "0"});
   EXPECT_EQ(result.status, 0) << result.err;
   // "probe.value=ok" is the proof that the first line was understood; an unset value would show
   // as "(none)".
   EXPECT_THAT(ReadFile(log), StartsWith("probeA: loaded in gxusr, inVirtualMachine=0, "
                                         "probe.value=ok, main loop set\n"));
}

#ifndef _WIN32
/* The log is lost, but not silently: one line, and status 3 once the container has ended. */
TEST_F(GxhostTest, LogThatCannotBeWrittenIsReportedAndExits3) {
   // /dev/full can be opened, but writes to it fail with ENOSPC. That is why this ends with 3
   // after the container has run, and not with 2 like a log that cannot be opened. The exact match
   // also holds the report to one line, though the run has several records to write.
   for (const char *format : {"text", "raw"}) {
      Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--not-in-vm", "--log",
                           "/dev/full", "--log-format", format, "--run-for", "0"});
      EXPECT_EQ(result.status, 3) << format;
      EXPECT_EQ(result.err, std::string("gxhost: cannot write log file '/dev/full': ") +
                                strerror(ENOSPC) + "\n")
          << format;
   }
}
#endif

TEST_F(GxhostTest, UnopenableLogExits2) {
   // The parent folder does not exist, so opening fails with ENOENT. Without --run-for, the run
   // ends only because the log is opened before the container starts to wait.
   std::string log = File("missing-folder") + G_DIR_SEPARATOR_S + "host.log";
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--log", log});
   EXPECT_EQ(result.status, 2);
   EXPECT_EQ(result.err, "gxhost: cannot open log file '" + log + "': " + strerror(ENOENT) + "\n");
}

TEST_F(GxhostTest, PluginThatCannotBeLoadedExits1BeforeAnyEntryPointRuns) {
   std::string missing = File("libmissing.so");
   // Probe A is loadable and comes first, yet it must not run: modules are loaded as a group
   // before the first entry point is called.
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--plugin", missing});
   EXPECT_EQ(result.status, 1);
   EXPECT_THAT(result.err, StartsWith("gxhost: cannot load plug-in '" + missing + "': "));
   // The loader's reason differs between systems, so only the start is compared. A single newline
   // shows that probe A, which would log to standard error here, wrote nothing.
   EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

   // This file exists but is no module, so the failure comes from its content and not from its
   // path.
   std::string notAModule = Write("libtext.so", "not a module\n");
   result = Run({"--container", "gxusr", "--plugin", notAModule});
   EXPECT_EQ(result.status, 1);
   EXPECT_THAT(result.err, StartsWith("gxhost: cannot load plug-in '" + notAModule + "': "));
}

TEST_F(GxhostTest, PluginWithoutEntryPointExits1BeforeAnyEntryPointRuns) {
   Result result =
       Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--plugin", NO_ENTRY_PATH});
   EXPECT_EQ(result.status, 1);
   // The match is on the whole stream, so a record from probe A, listed first, would fail it too.
   EXPECT_EQ(result.err,
             std::string("gxhost: plug-in '") + NO_ENTRY_PATH + "' has no OrvoOnLoad\n");
}

#ifndef _WIN32
TEST_F(GxhostTest, MachineFolderThatFailsToParseExits2) {
   std::string machine = File("machine");
   ASSERT_EQ(g_mkdir(machine.c_str(), 0700), 0);
   std::string registry = machine + "/registry.reg";
   ASSERT_TRUE(g_file_set_contents(registry.c_str(), "this is no registry file\n", -1, nullptr));
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--machine", machine});
   EXPECT_EQ(result.status, 2);
   EXPECT_THAT(result.err, StartsWith("gxhost: "));
   EXPECT_THAT(result.err, HasSubstr("registry.reg"));
   // The parser's wording is left open: the message must only begin with the program's name,
   // mention the file and fit on one line.
   EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST_F(GxhostTest, MissingMachineFolderExits2AndIsNotCreated) {
   // Two levels are missing, so the last check on "typo" would also notice a parent folder created
   // on the way.
   std::string machine = File("typo/machien");
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--machine", machine});
   EXPECT_EQ(result.status, 2);
   EXPECT_EQ(result.err, "gxhost: " + machine + ": No such file or directory\n");
   EXPECT_FALSE(g_file_test(File("typo").c_str(), G_FILE_TEST_EXISTS));
}

#else
TEST_F(GxhostTest, MachineOptionIsAUsageErrorOnWindows) {
   // Refused as a usage error, so the usage text follows the message, unlike the errors about a
   // machine folder's content.
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--machine", File("m")});
   EXPECT_EQ(result.status, 2);
   EXPECT_EQ(result.err,
             std::string("gxhost: --machine is only for the simulated machine, not on Windows\n") +
                 kUsage);
}
#endif

/* --- A container's life ----------------------------------------------------- */

TEST_F(GxhostTest, RunForEndsWithOneShutdownPerHandlerInRawLog) {
   // After C++ unescaping the file holds probe.value = "say \"hi\"", and gxhost's own unescaping
   // leaves say "hi", as the log shows.
   std::string config = Write("vm.cfg", "probe.value = \"say \\\"hi\\\"\"\n");
   std::string log = File("host.log");
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--plugin", PROBE_B_PATH,
                        "--vm-config", config, "--not-in-vm", "--log", log, "--log-format", "raw",
                        "--run-for", "0.2"});
   EXPECT_EQ(result.status, 0) << result.err;
   EXPECT_EQ(result.err, "");
   EXPECT_EQ(result.out, "");
   // A raw log has no timestamps and none of the host's records. The order matters: both handlers
   // run before either idle callback, so the idle records show events still dispatched after the
   // whole shutdown was delivered.
   EXPECT_EQ(
       ReadFile(log),
       "probeA: loaded in gxusr, inVirtualMachine=0, probe.value=say \"hi\", main loop set\n"
       "probeB: loaded in gxusr, inVirtualMachine=0, probe.value=say \"hi\", main loop set\n" +
           ShutdownLine("probeA", "gxusr") + "\n" + ShutdownLine("probeB", "gxusr") +
           "\n"
           "probeA: idle after shutdown\n"
           "probeB: idle after shutdown\n");
}

TEST_F(GxhostTest, TextLogHoldsHostRecordsInOrder) {
   std::string log = File("host.log");
   Result result = Run({"--container", "gxsvc", "--plugin", PROBE_A_PATH, "--in-vm", "--log", log,
                        "--run-for", "0"});
   EXPECT_EQ(result.status, 0) << result.err;
   // The probe's own record precedes this one, as its entry point has to return before the host
   // can tell how it registered.
   std::string loaded = std::string("gxsvc gxhost: loaded plug-in ") + PROBE_A_PATH;
   EXPECT_THAT(TextRecords(ReadFile(log)),
               ElementsAre("gxsvc probeA: probeA: loaded in gxsvc, inVirtualMachine=1, "
                           "probe.value=(none), main loop set",
                           loaded + ": registered as 'probeA'",
                           "gxsvc gxhost: container gxsvc: stopping (run-for)",
                           "gxsvc gxhost: container gxsvc: emitting orv_shutdown",
                           "gxsvc probeA: " + ShutdownLine("probeA", "gxsvc"),
                           "gxsvc probeA: probeA: idle after shutdown",
                           "gxsvc gxhost: container gxsvc: stopped"));
}

#ifndef _WIN32
/* A Japanese machine (code page 932): "イ" is 0x83 0x43, "ソ" 0x83 0x5C. */
TEST_F(GxhostTest, TextLogOfAJapaneseMachineReadsJapanese) {
   std::string config = Write("vm.cfg", "probe.mode = \"japanese\"\n");
   std::string machine = File("machine");
   ASSERT_EQ(g_mkdir(machine.c_str(), 0700), 0);
   // The folder must exist before this file can be written into it. The code page in it replaces
   // the one the other tests run with.
   Write("machine/machine.ini", "[system]\nansi-code-page=932\n");
   std::string text = File("text.log");
   std::string raw = File("raw.log");
   // The same input is run twice, and only the log format differs, so any difference between the
   // two files comes from the conversion.
   for (const std::string &log : {text, raw}) {
      Result result = Run({"--container", "gxusr", "--plugin", CONTEXT_PROBE_PATH, "--vm-config",
                           config, "--not-in-vm", "--machine", machine, "--log", log,
                           "--log-format", log == text ? "text" : "raw", "--run-for", "0"});
      EXPECT_EQ(result.status, 0) << result.err;
   }
   std::vector<std::string> records = TextRecords(ReadFile(text));
   // Stops the test here on an empty log, since records[0] below would be out of range.
   ASSERT_FALSE(records.empty());
   EXPECT_EQ(records[0], "gxusr contextProbe: contextProbe: -label \u30A4OM1 C:\\\u30BD\\x");
   // The second bytes 0x43 and 0x5C are also ASCII "C" and backslash. Code that treats the text
   // byte by byte would take them for a letter and a path separator; the raw log must keep both
   // pairs untouched.
   EXPECT_EQ(ReadFile(raw),
             "contextProbe: -label \x83\x43OM1 C:\\\x83\x5C\\x\ncontextProbe: orv_shutdown\n");
}
#endif

/* --- What a plug-in attaches, and when ---------------------------------------- */

TEST_F(GxhostTest, SourceOnTheDefaultContextIsNeverDispatched) {
   std::string config = Write("vm.cfg", "probe.mode = \"default-context\"\n");
   std::string log = File("host.log");
   // The half second leaves room for the timer on the container's context to fire before the
   // shutdown. The match is on the whole log, so a further record from the probe would fail it.
   Result result =
       Run({"--container", "gxsvc", "--plugin", CONTEXT_PROBE_PATH, "--vm-config", config,
            "--not-in-vm", "--log", log, "--log-format", "raw", "--run-for", "0.5"});
   EXPECT_EQ(result.status, 0) << result.err;
   EXPECT_EQ(ReadFile(log),
             "contextProbe: timer fired on the container's context\n"
             "contextProbe: orv_shutdown\n");
}

TEST_F(GxhostTest, TimerLeftArmedAfterShutdownRunsThenFailsTheContainer) {
   std::string config = Write("vm.cfg", "probe.mode = \"left-armed\"\n");
   std::string log = File("host.log");
   // With --run-for 0 the shutdown comes at once, so the timer is still pending then. It is
   // dispatched first and only afterwards does the host look for leftover sources, which gives
   // both the "timer fired" record and status 4.
   Result result = Run({"--container", "gxusr", "--plugin", CONTEXT_PROBE_PATH, "--vm-config",
                        config, "--not-in-vm", "--log", log, "--run-for", "0"});
   EXPECT_EQ(result.status, 4) << result.err;
   EXPECT_EQ(result.err,
             "gxhost: container gxusr: a plug-in left a source attached after orv_shutdown\n");
   EXPECT_THAT(TextRecords(ReadFile(log)),
               ElementsAre(std::string("gxusr gxhost: loaded plug-in ") + CONTEXT_PROBE_PATH +
                               ": registered as 'contextProbe'",
                           "gxusr gxhost: container gxusr: stopping (run-for)",
                           "gxusr gxhost: container gxusr: emitting orv_shutdown",
                           "gxusr contextProbe: contextProbe: orv_shutdown",
                           "gxusr contextProbe: contextProbe: timer fired after orv_shutdown",
                           "gxusr gxhost: container gxusr: a source is still attached after "
                           "orv_shutdown",
                           "gxusr gxhost: container gxusr: stopped"));
}

TEST_F(GxhostTest, TimerRemovedAtShutdownEndsTheContainerCleanly) {
   std::string config = Write("vm.cfg", "probe.mode = \"removed\"\n");
   std::string log = File("host.log");
   Result result =
       Run({"--container", "gxusr", "--plugin", CONTEXT_PROBE_PATH, "--vm-config", config,
            "--not-in-vm", "--log", log, "--log-format", "raw", "--run-for", "0"});
   EXPECT_EQ(result.status, 0) << result.err;
   EXPECT_EQ(result.err, "");
   // The counterpart of the left-armed case: a timer removed in time leaves no record and no
   // error, so the status is 0.
   EXPECT_EQ(ReadFile(log), "contextProbe: orv_shutdown\n");
}

/* The machine's code page is 1252 here: 0xE9 is "é", 0x80 "€". */
TEST_F(GxhostTest, TextLogIsUtf8FromTheAnsiCodePageRawLogKeepsTheBytes) {
   std::string config = Write("vm.cfg", "probe.mode = \"ansi\"\n");
   std::string text = File("text.log");
   std::string raw = File("raw.log");
   for (const std::string &log : {text, raw}) {
      Result result = Run({"--container", "gxsvc", "--plugin", CONTEXT_PROBE_PATH, "--vm-config",
                           config, "--not-in-vm", "--log", log, "--log-format",
                           log == text ? "text" : "raw", "--run-for", "0"});
      EXPECT_EQ(result.status, 0) << result.err;
   }
   // The raw byte E9 becomes C3 A9 and 80 becomes E2 82 AC, the UTF-8 forms of the two characters.
   // The text log is converted, while the raw run below keeps one byte for each.
   EXPECT_THAT(TextRecords(ReadFile(text)),
               ElementsAre("gxsvc contextProbe: contextProbe: caf\xC3\xA9 \xE2\x82\xAC",
                           std::string("gxsvc gxhost: loaded plug-in ") + CONTEXT_PROBE_PATH +
                               ": registered as 'contextProbe'",
                           "gxsvc gxhost: container gxsvc: stopping (run-for)",
                           "gxsvc gxhost: container gxsvc: emitting orv_shutdown",
                           "gxsvc contextProbe: contextProbe: orv_shutdown",
                           "gxsvc gxhost: container gxsvc: stopped"));
   EXPECT_EQ(ReadFile(raw), "contextProbe: caf\xE9 \x80\ncontextProbe: orv_shutdown\n");
}

TEST_F(GxhostTest, DeclinedPluginGetsNoShutdown) {
   std::string log = File("host.log");
   // The container's name is what makes the probes decline. Declining is not an error: the
   // container still starts, stops and ends with 0.
   Result result = Run({"--container", "decline", "--plugin", PROBE_A_PATH, "--plugin",
                        PROBE_B_PATH, "--not-in-vm", "--log", log, "--run-for", "0"});
   EXPECT_EQ(result.status, 0) << result.err;
   EXPECT_THAT(TextRecords(ReadFile(log)), ElementsAreArray(DeclinedProbesLog()));
}

TEST_F(GxhostTest, EntryTimesGoToTheirOwnFileAndLeaveTheLogAsItIs) {
   std::string log = File("host.log");
   std::string times = File("entry-times.txt");
   // The environment variable names the file for the times. The log is compared with the same list
   // as in the test above, so asking for times must not add or change a record.
   Result result = Run({"--container", "decline", "--plugin", PROBE_A_PATH, "--plugin",
                        PROBE_B_PATH, "--not-in-vm", "--log", log, "--run-for", "0"},
                       "GXHOST_ENTRY_TIMES", times);
   EXPECT_EQ(result.status, 0) << result.err;
   EXPECT_EQ(result.err, "");
   EXPECT_THAT(TextRecords(ReadFile(log)), ElementsAreArray(DeclinedProbesLog()));
   /* One line per plug-in, in load order: its path, a tab and a count of nanoseconds. */
   gchar **lines = g_strsplit(ReadFile(times).c_str(), "\n", -1);
   std::vector<std::string> paths;
   size_t numbers = 0;
   // Ends at the first empty string, which is the one behind the final newline.
   for (gchar **line = lines; *line != nullptr && **line != '\0'; line++) {
      // The last tab is the separator, so a tab within the path would stay part of the path.
      const char *tab = strrchr(*line, '\t');
      ASSERT_NE(tab, nullptr) << *line;
      paths.emplace_back(*line, tab - *line);
      // Counts the line if what follows the tab is digits and nothing else: for "1234" both
      // lengths are 4, while an empty field or "-5" counts 0. The times differ from run to run, so
      // only their form is checked.
      numbers += tab[1] != '\0' && strspn(tab + 1, "0123456789") == strlen(tab + 1) ? 1 : 0;
   }
   g_strfreev(lines);
   EXPECT_THAT(paths, ElementsAre(PROBE_A_PATH, PROBE_B_PATH));
   EXPECT_EQ(numbers, 2u);
}

TEST_F(GxhostTest, VirtualMachineDetectedLikeARealHost) {
   bool hypervisor = false;
#if defined(__x86_64__) || defined(__i386__)
   unsigned eax, ebx, ecx, edx;
   // Bit 31 of ECX in CPUID leaf 1 is the flag a hypervisor sets for its guests. The call returns
   // 0 if the processor lacks the leaf. On other architectures the expectation stays 0.
   hypervisor = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && ((ecx >> 31) & 1u) != 0;
#endif
   std::string log = File("host.log");
   // Neither --in-vm nor --not-in-vm is given, so gxhost has to find out by itself.
   Result result = Run({"--container", "gxusr", "--plugin", PROBE_A_PATH, "--log", log,
                        "--log-format", "raw", "--run-for", "0"});
   EXPECT_EQ(result.status, 0) << result.err;
   EXPECT_THAT(ReadFile(log), StartsWith(std::string("probeA: loaded in gxusr, inVirtualMachine=") +
                                         (hypervisor ? "1" : "0") + ","));
}

#ifndef _WIN32
/* Waits for the child against the deadline; its exit status, or -1000 on timeout. */
int WaitForExit(GPid pid) {
   gint64 deadline = g_get_monotonic_time() + kDeadlineUs;
   for (;;) {
      int waitStatus = 0;
      // With WNOHANG the result is 0 while the child still runs. The child must have been spawned
      // with G_SPAWN_DO_NOT_REAP_CHILD, or its status would not be left for this call.
      pid_t done = waitpid(pid, &waitStatus, WNOHANG);
      if (done == pid) {
         return ExitStatusOf(waitStatus);
      }
      if (done < 0 || g_get_monotonic_time() > deadline) {
         // Reached on timeout or when waitpid fails. Killing and then reaping keeps a hung gxhost
         // from outliving the test.
         kill(pid, SIGKILL);
         waitpid(pid, &waitStatus, 0);
         return -1000;
      }
      g_usleep(10 * 1000);
   }
}

// Polls the file every 10 ms until the text appears, or gives up with false after kDeadlineUs. It
// depends on gxhost writing records out as they come; a log held back until the exit would time
// out.
bool WaitForText(const std::string &path, const std::string &text) {
   gint64 deadline = g_get_monotonic_time() + kDeadlineUs;
   while (ReadFile(path).find(text) == std::string::npos) {
      if (g_get_monotonic_time() > deadline) {
         return false;
      }
      g_usleep(10 * 1000);
   }
   return true;
}

struct SignalCase {
   int signal;
   // Also the reason expected in the log, as in "stopping (SIGTERM)", besides telling the files of
   // the two runs apart.
   const char *name;
};

TEST_F(GxhostTest, SignalEndsTheContainerWithOneShutdown) {
   const SignalCase cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
   for (const SignalCase &c : cases) {
      std::string log = File(std::string("host-") + c.name + ".log");
      // Without --run-for, the signal is what ends this container. The vector is a named variable
      // because argv points into its strings.
      const std::vector<std::string> args = {"--container", "gxusr", "--plugin", PROBE_A_PATH,
                                             "--not-in-vm", "--log", log};
      std::vector<char *> argv = Argv(args);
      GPid pid = 0;
      // The message is read only if the assertion fails, and then GLib has set the error; after a
      // successful spawn it stays null.
      GError *error = nullptr;
      ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &pid, &error))
          << error->message;
      // A signal that arrived before gxhost handles it would end the process by default action,
      // and the status would read -1000. The result is checked only after the kill, so the child
      // is ended even when the wait has failed.
      bool loaded = WaitForText(log, "probeA: loaded in gxusr");
      kill(pid, c.signal);
      EXPECT_TRUE(loaded) << c.name;
      EXPECT_EQ(WaitForExit(pid), 0) << c.name;
      EXPECT_THAT(
          TextRecords(ReadFile(log)),
          ElementsAre("gxusr probeA: probeA: loaded in gxusr, inVirtualMachine=0, "
                      "probe.value=(none), main loop set",
                      std::string("gxusr gxhost: loaded plug-in ") + PROBE_A_PATH +
                          ": registered as 'probeA'",
                      std::string("gxusr gxhost: container gxusr: stopping (") + c.name + ")",
                      "gxusr gxhost: container gxusr: emitting orv_shutdown",
                      "gxusr probeA: " + ShutdownLine("probeA", "gxusr"),
                      "gxusr probeA: probeA: idle after shutdown",
                      "gxusr gxhost: container gxusr: stopped"))
          << c.name;
   }
}

/* Whether process pid catches signal (its handler is in place), from /proc. */
bool Catches(GPid pid, int signal) {
   /* gxhost itself, not the shell that execs it: the shell's handlers say nothing of gxhost's. */
   std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
   // The 13 characters are "Name:", a tab, "gxhost" and the newline. The newline rules out a
   // longer name that merely begins with gxhost.
   if (status.compare(0, 13, "Name:\tgxhost\n") != 0) {
      return false;
   }
   size_t at = status.find("\nSigCgt:\t");
   if (at == std::string::npos) {
      return false;
   }
   // The offset 9 skips the newline, "SigCgt:" and the tab. What follows is a hexadecimal mask of
   // the caught signals.
   unsigned long long mask = g_ascii_strtoull(status.c_str() + at + 9, nullptr, 16);
   // Signal n is bit n - 1: SIGTERM, 15, is 0x4000 and SIGINT, 2, is 0x2, so a mask of 4002 has
   // both.
   return ((mask >> (signal - 1)) & 1) != 0;
}

TEST_F(GxhostTest, SignalEndsTheWaitForAMachineLockedByAnotherProcess) {
   const SignalCase cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
   std::string machine = File("machine");
   ASSERT_EQ(g_mkdir(machine.c_str(), 0700), 0);
   /* This process holds the lock as any other container would. */
   int lockFd = open((machine + "/machine.lock").c_str(), O_RDWR | O_CREAT, 0600);
   ASSERT_GE(lockFd, 0);
   // The zeroed start and length make the lock cover the whole file.
   struct flock lock {};
   lock.l_type = F_WRLCK;
   lock.l_whence = SEEK_SET;
   // Such a lock belongs to the process and a forked child does not inherit it, so gxhost meets it
   // as foreign. It is lost as soon as this process closes any descriptor of the file, so
   // machine.lock must not be opened and closed here before the loop has ended.
   ASSERT_EQ(fcntl(lockFd, F_SETLK, &lock), 0);
   for (const SignalCase &c : cases) {
      std::string err = File(std::string("err-") + c.name);
      // The shell is there for the redirection of standard error to a file. With exec, gxhost
      // takes over the shell's process, so pid stays valid for the signal, for Catches and for the
      // wait.
      std::string command = std::string("exec ") + GXHOST_PATH + " --container gxusr --plugin " +
                            PROBE_A_PATH + " --machine " + machine + " 2>" + err;
      gchar *argv[] = {const_cast<gchar *>("/bin/sh"), const_cast<gchar *>("-c"),
                       const_cast<gchar *>(command.c_str()), nullptr};
      GPid pid = 0;
      GError *error = nullptr;
      ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                &pid, &error))
          << error->message;
      /* Once gxhost catches the signal, it is choosing the machine: the wait is on. */
      gint64 deadline = g_get_monotonic_time() + kDeadlineUs;
      while (!Catches(pid, c.signal) && g_get_monotonic_time() < deadline) {
         g_usleep(10 * 1000);
      }
      EXPECT_TRUE(Catches(pid, c.signal)) << c.name;
      kill(pid, c.signal);
      // Status 2 and not 0: the container was never started, so this is no orderly end of one as
      // in the signal test above.
      EXPECT_EQ(WaitForExit(pid), 2) << c.name;
      // The process named as holder is this test, which took the lock.
      EXPECT_EQ(ReadFile(err), "gxhost: " + machine + "/machine.lock: held by process " +
                                   std::to_string(getpid()) + "; stopped waiting\n")
          << c.name;
   }
   // Closing releases the lock, so this must come after both signals have been tried.
   close(lockFd);
}

#endif

}  // namespace
