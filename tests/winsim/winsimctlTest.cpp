/*
 * winsimctlTest.cpp --
 *
 *    winsimctl as the shell runs it: each refusal is one line on standard
 *    error and a status that is not 0, and a refused change leaves the
 *    folder as it was.
 */

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "runSupport.h"

namespace {

// The service starts out stopped, so a later "running" shows that the change was really stored.
const char kIni[] = "[services]\nSBAutoConnSvc=stopped\n";

struct CtlCase {
   const char *name;
   const char *command; /* "{ctl}" and "{dir}" stand for the program and the machine folder */
   // Prepares the folder, whose path does not exist yet when this is called. False stops the test
   // before the command runs.
   bool (*setUp)(const std::string &dir);
   // The shell's exit status. In a chain joined by && that is the status of the last command run,
   // so an early failure shows here as well.
   int status;
   const char *out;
   const char *err; /* "{dir}" stands for the folder */
};

// g_mkdir fails on a folder that already exists, so a true answer means a new machine holding only
// kIni.
bool Machine(const std::string &dir) {
   return g_mkdir(dir.c_str(), 0700) == 0 && runsupport::WriteFile(dir + "/machine.ini", kIni);
}

bool ReadOnlyIni(const std::string &dir) {
   return Machine(dir) && chmod((dir + "/machine.ini").c_str(), 0444) == 0;
}

bool BadRegistry(const std::string &dir) {
   return Machine(dir) && runsupport::WriteFile(dir + "/registry.reg", "REGEDIT4\n");
}

/* Processes whose commands hold a line feed, an escape sequence and a byte beyond ASCII. */
bool OddProcesses(const std::string &dir) {
   // The escapes are plain text in the file, a backslash, an x and two digits. The command must
   // print them unchanged, so the odd bytes neither split a line nor reach the terminal. "\x5cx41"
   // is an escaped backslash followed by "x41", not the letter A.
   return Machine(dir) &&
          runsupport::WriteFile(dir + "/processes.log",
                                "net start X\nrun\\x0a2026 forged\\x1b[2J\\x9b\\xe9 \\x5cx41\n");
}

// The three bytes of a UTF-8 byte order mark stand before "[services]"; the section must still be
// found and the service changed.
bool IniWithBom(const std::string &dir) {
   return g_mkdir(dir.c_str(), 0700) == 0 &&
          runsupport::WriteFile(dir + "/machine.ini", std::string("\xEF\xBB\xBF") + kIni);
}

// Leaves the folder missing, which suits commands that create it, need none, or must report its
// absence.
bool Nothing(const std::string &) {
   return true;
}

std::string Replaced(std::string text, const std::string &from, const std::string &to) {
   // The search goes on behind the inserted text, so a replacement that contains the pattern is
   // not replaced again without end. The pattern must not be empty.
   for (size_t at = text.find(from); at != std::string::npos;
        at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
   }
   return text;
}

class WinsimctlTest : public ::testing::TestWithParam<CtlCase> {
 protected:
   void SetUp() override {
      // Each row gets a temporary folder of its own, so no row sees another's machine. GLib
      // allocates the returned name, which is freed once copied.
      char *dir = g_dir_make_tmp("winsimctl-XXXXXX", nullptr);
      ASSERT_NE(dir, nullptr);
      work_ = dir;
      g_free(dir);
   }

   void TearDown() override {
      gchar *argv[] = {const_cast<gchar *>("rm"), const_cast<gchar *>("-rf"),
                       const_cast<gchar *>(work_.c_str()), nullptr};
      // Searches PATH for rm, without a shell, so the folder's name is passed as one argument. The
      // result is ignored: a failed clean-up does not fail the test.
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
   }

   // The temporary parent folder. The machine is "machine" below it, so that winsimctl can be
   // asked to create it.
   std::string work_;
};

TEST_P(WinsimctlTest, AnswersOrRefusesInOneLine) {
   const CtlCase &c = GetParam();
   std::string dir = work_ + "/machine";
   ASSERT_TRUE(c.setUp(dir));
   std::string before = runsupport::ReadFile(dir + "/machine.ini");
   std::string command = Replaced(Replaced(c.command, "{dir}", dir), "{ctl}", WINSIMCTL_PATH);
   // A shell is needed for the rows that use &&, quotes or a redirection. Its path is absolute
   // because G_SPAWN_DEFAULT does not search PATH.
   gchar *argv[] = {const_cast<gchar *>("/bin/sh"), const_cast<gchar *>("-c"),
                    const_cast<gchar *>(command.c_str()), nullptr};
   gchar *out = nullptr;
   gchar *err = nullptr;
   int wait = 0;
   ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                            &wait, nullptr));
   std::string output = out;
   std::string errors = err;
   g_free(out);
   g_free(err);

   // The value is a wait status, not an exit code: on Linux an exit with 2 arrives as 512.
   // WEXITSTATUS means something only after a normal exit, so a process killed by a signal must
   // stop the test here.
   ASSERT_TRUE(WIFEXITED(wait));
   EXPECT_EQ(WEXITSTATUS(wait), c.status);
   EXPECT_EQ(output, c.out);
   EXPECT_EQ(errors, Replaced(c.err, "{dir}", dir));
   // Only refusals are held to this; successful rows may change the file.
   if (c.status != 0) {
      EXPECT_EQ(runsupport::ReadFile(dir + "/machine.ini"), before);
   }
}

// Status 2 is for a command line that makes no sense (usage, unknown state), 1 for a request that
// was understood but refused or failed. FullOutput writes to /dev/full, where writes fail for lack
// of space, so output that is lost must not end with status 0.
INSTANTIATE_TEST_SUITE_P(
    Commands, WinsimctlTest,
    ::testing::Values(
        CtlCase{"Create",
                "{ctl} {dir} create && {ctl} {dir} service X running && {ctl} {dir} service X",
                Nothing, 0, "running\n", ""},
        CtlCase{"SetAndQuery",
                "{ctl} {dir} service sbautoconnsvc running && {ctl} {dir} service SBAutoConnSvc",
                Machine, 0, "running\n", ""},
        CtlCase{"Absent", "{ctl} {dir} service Spooler", Machine, 0, "absent\n", ""},
        CtlCase{"ProcessesOneLineEach", "{ctl} {dir} processes", OddProcesses, 0,
                "net start X\nrun\\x0a2026 forged\\x1b[2J\\x9b\\xe9 \\x5cx41\n", ""},
        CtlCase{"IniWithByteOrderMark",
                "{ctl} {dir} service SBAutoConnSvc running && {ctl} {dir} service SBAutoConnSvc",
                IniWithBom, 0, "running\n", ""},
        CtlCase{"NoArguments", "{ctl}", Nothing, 2, "",
                "winsimctl: usage: winsimctl DIR create | export | values | processes | service "
                "NAME [STATE]\n"},
        CtlCase{"UnknownCommand", "{ctl} {dir} bogus", Machine, 2, "",
                "winsimctl: usage: winsimctl DIR create | export | values | processes | service "
                "NAME [STATE]\n"},
        CtlCase{"CreateOverAMachine", "{ctl} {dir} create", Machine, 1, "",
                "winsimctl: {dir}: File exists\n"},
        CtlCase{"CreateWithoutParent", "{ctl} {dir}/deeper/still create", Machine, 1, "",
                "winsimctl: {dir}/deeper/still: No such file or directory\n"},
        CtlCase{"MissingFolder", "{ctl} {dir} export", Nothing, 1, "",
                "winsimctl: {dir}: No such file or directory\n"},
        CtlCase{"BadState", "{ctl} {dir} service SBAutoConnSvc started", Machine, 2, "",
                "winsimctl: no service state 'started': stopped, start-pending, stop-pending, "
                "running, continue-pending, pause-pending, paused\n"},
        CtlCase{"RefusedName", "{ctl} {dir} service 'bad=name' running", Machine, 1, "",
                "winsimctl: 'bad=name' cannot be a service name (not empty; no '=', '[', ']' or "
                "line break; no leading '#'; no outer blank)\n"},
        CtlCase{"ReadOnlyIni", "{ctl} {dir} service SBAutoConnSvc running", ReadOnlyIni, 1, "",
                "winsimctl: {dir}/machine.ini: read-only (mode 0444); not replaced\n"},
        CtlCase{"BadRegistry", "{ctl} {dir} values", BadRegistry, 1, "",
                "winsimctl: registry.reg:1: expected \"Windows Registry Editor Version 5.00\"\n"},
        CtlCase{"FullOutput", "{ctl} {dir} export >/dev/full", Machine, 1, "",
                "winsimctl: standard output: No space left on device\n"}),
    [](const ::testing::TestParamInfo<CtlCase> &info) { return std::string(info.param.name); });

}  // namespace
