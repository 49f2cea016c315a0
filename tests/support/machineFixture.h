/*
 * machineFixture.h --
 *
 *    The one fixture of the tests that act on a machine: a fresh test
 *    machine (testbed.h) for every test, which must leave no handle open;
 *    the process starter the tables share; the checking helper of tables
 *    that run on the simulated machine and on a real Windows API; and the
 *    printing components as their installer leaves them, which the
 *    robustness tests start from.
 *
 *    A row states what Windows answers. Where a real Windows API (Wine)
 *    answers otherwise for a reason outside this project, the row says so
 *    with Differs("why"): there it is still run, and it must still differ,
 *    so that a row which has come to agree loses its mark. Where a real
 *    machine cannot be brought into the row's state at all, Cannot("why")
 *    skips the row there, with its reason in the test's output. A row that
 *    the simulated machine answers otherwise on purpose (it reads no byte
 *    past what a call is given, where Windows does) is marked
 *    SimulatedOtherwise("why"): the reverse of Differs.
 */

#ifndef SCRIBANT_TESTS_MACHINEFIXTURE_H
#define SCRIBANT_TESTS_MACHINEFIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testbed.h"
#include "win/winapi.h"

/* Codes the tables compare with GetLastError()'s answer, as its type. */
namespace codes {
constexpr win::DWORD ERROR_MOD_NOT_FOUND = win::ERROR_MOD_NOT_FOUND;
constexpr win::DWORD ERROR_PROC_NOT_FOUND = win::ERROR_PROC_NOT_FOUND;
constexpr win::LONG ERROR_BAD_PATHNAME = win::ERROR_BAD_PATHNAME;
constexpr win::DWORD ERROR_DIRECTORY = win::ERROR_DIRECTORY;
constexpr win::LONG ERROR_NOACCESS = win::ERROR_NOACCESS;
}  // namespace codes

class MachineTest : public ::testing::Test {
 protected:
   void SetUp() override {
      testbed::Fresh();
   }

   void TearDown() override {
      EXPECT_THAT(testbed::OpenHandles(), ::testing::IsEmpty());
   }
};

/* --- Rows on both machines --------------------------------------------------- */

/* Rows leave out the trailing fields that keep their defaults (the mark, above all). */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

/* How a row stands on a real Windows API. */
struct OnWindows {
   enum Kind { Same, Differs, Cannot, SimulatedOtherwise } kind = Same;
   const char *why = nullptr;
   /* The answers that differ (Differs, SimulatedOtherwise): the others must not. */
   const char *fields[2] = {nullptr, nullptr};

   bool Names(const std::string &field) const {
      return (fields[0] != nullptr && field == fields[0]) ||
             (fields[1] != nullptr && field == fields[1]);
   }
};

/* The row's answer field (and another) differ on a real API, for the reason why. */
inline OnWindows Differs(const char *why, const char *field, const char *other = nullptr) {
   return OnWindows{OnWindows::Differs, why, {field, other}};
}

inline OnWindows SimulatedOtherwise(const char *why, const char *field,
                                    const char *other = nullptr) {
   return OnWindows{OnWindows::SimulatedOtherwise, why, {field, other}};
}

inline OnWindows Cannot(const char *why) {
   return OnWindows{OnWindows::Cannot, why};
}

/* Skips the running test on a machine that cannot play the row. */
#define SKIP_WHERE_CANNOT(mark)                                     \
   if (!testbed::Simulated() && (mark).kind == OnWindows::Cannot) { \
      GTEST_SKIP() << "not on a real Windows API: " << (mark).why;  \
   }

/* Whether this machine plays a row; where it cannot, says so and why. */
inline bool PlayedHere(int line, OnWindows mark) {
   if (!testbed::Simulated() && mark.kind == OnWindows::Cannot) {
      printf("[ CANNOT   ] row at line %d, not on a real Windows API: %s\n", line, mark.why);
      return false;
   }
   return true;
}

/*
 * The answers of one row, each compared with what the row expects; the
 * mismatches are reported at the row's line when the object goes, or, for
 * a row marked Differs on a real API, printed as the known difference.
 */
class Answers {
 public:
   Answers(const char *file, int line, OnWindows mark = OnWindows())
       : file_(file), line_(line), mark_(mark) {}
   Answers(const Answers &) = delete;
   Answers &operator=(const Answers &) = delete;

   ~Answers() {
      bool differs = testbed::Simulated() ? mark_.kind == OnWindows::SimulatedOtherwise
                                          : mark_.kind == OnWindows::Differs;
      if (!differs) {
         for (const auto &mismatch : mismatches_) {
            ADD_FAILURE_AT(file_, line_) << "row at line " << line_ << ": " << mismatch.second;
         }
         return;
      }
      /* A mark covers the answers it names, no other. */
      std::vector<std::pair<std::string, std::string>> covered;
      for (const auto &mismatch : mismatches_) {
         if (mark_.Names(mismatch.first)) {
            covered.push_back(mismatch);
         } else {
            ADD_FAILURE_AT(file_, line_) << "row at line " << line_ << ": " << mismatch.second
                                         << " (its mark names other answers: " << mark_.why << ")";
         }
      }
      if (covered.empty()) {
         ADD_FAILURE_AT(file_, line_)
             << "row at line " << line_ << " now answers as the row expects; drop its mark ("
             << mark_.why << ")";
      } else {
         std::string shown;
         for (const auto &mismatch : covered) {
            shown += "\n    " + mismatch.second;
         }
         printf("[ DIFFERS  ] row at line %d: %s:%s\n", line_, mark_.why, shown.c_str());
      }
   }

   template <typename Actual, typename Expected>
   void Equal(const char *what, const Actual &actual, const Expected &expected) {
      if (!(actual == expected)) {
         mismatches_.emplace_back(what, std::string(what) + " is " +
                                            ::testing::PrintToString(actual) + ", expected " +
                                            ::testing::PrintToString(expected));
      }
   }

   void True(const char *what, bool holds) {
      if (!holds) {
         mismatches_.emplace_back(what, std::string(what) + " does not hold");
      }
   }

 private:
   const char *file_;
   int line_;
   OnWindows mark_;
   std::vector<std::pair<std::string, std::string>> mismatches_; /* the answer, the mismatch */
};

/* --- Starting programs ------------------------------------------------------- */

/* A started program: the answer of the call and what it started. */
struct Started {
   bool ok;
   win::DWORD error;
   std::string image;                /* the program started */
   std::vector<std::string> handles; /* as open before they are closed */
};

/* ASCII text as UTF-16 code units. */
inline std::u16string WideOf(const std::string &text) {
   return std::u16string(text.begin(), text.end());
}

/*
 * CreateProcessA of commandLine (CreateProcessW when wide), as the plug-in
 * starts programs; waits for the program to end, then closes its handles.
 */
inline Started Start(const char *application, const std::string &commandLine,
                     const char *directory = nullptr, bool wide = false) {
   win::PROCESS_INFORMATION info;
   memset(&info, 0, sizeof info);
   Started started;
   if (wide) {
      std::u16string app = application != nullptr ? WideOf(application) : u"";
      std::u16string line = WideOf(commandLine);
      std::u16string folder = directory != nullptr ? WideOf(directory) : u"";
      win::STARTUPINFOW startup;
      memset(&startup, 0, sizeof startup);
      startup.cb = sizeof startup;
      started.ok = win::CreateProcessW(application != nullptr ? app.c_str() : nullptr, &line[0],
                                       nullptr, nullptr, 0, win::CREATE_NO_WINDOW, nullptr,
                                       directory != nullptr ? folder.c_str() : nullptr, &startup,
                                       &info) != 0;
   } else {
      std::vector<char> line(commandLine.begin(), commandLine.end());
      line.push_back('\0');
      win::STARTUPINFOA startup;
      memset(&startup, 0, sizeof startup);
      startup.cb = sizeof startup;
      started.ok =
          win::CreateProcessA(application, line.data(), nullptr, nullptr, 0, win::CREATE_NO_WINDOW,
                              nullptr, directory, &startup, &info) != 0;
   }
   started.error = started.ok ? 0 : win::GetLastError();
   started.handles = testbed::OpenHandles();
   if (started.ok) {
      started.image = testbed::ImageOf(info.hProcess);
      testbed::AwaitExit(info.hProcess);
      EXPECT_TRUE(win::CloseHandle(info.hThread));
      EXPECT_TRUE(win::CloseHandle(info.hProcess));
   }
   return started;
}

/*
 * The service's state once it is state, or after half a minute: a program
 * started and not waited for (net start) changes it in its own time.
 */
inline std::optional<win::DWORD> AwaitServiceState(const std::string &name, win::DWORD state) {
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   std::optional<win::DWORD> now = testbed::ServiceState(name);
   while (now != state && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = testbed::ServiceState(name);
   }
   return now;
}

/* Names compared as Windows compares paths: without regard to ASCII case. */
inline bool SamePath(const std::string &a, const std::string &b) {
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
         return false;
      }
   }
   return true;
}

/* --- The printing components as installed ----------------------------------- */

namespace installed {

/* The session commands as installed (COM1), as patched for COM2, and the service's start. */
inline constexpr char kCreate1[] =
    "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /connect COM1 /session";
inline constexpr char kCreate2[] =
    "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /connect COM2 /session";
inline constexpr char kDelete[] =
    "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /disconnect /session";
inline constexpr char kNetStart[] = "net start SBAutoConnSvc";

/*
 * The components' keys as .reg text: the port monitor and the session-create
 * command still naming COM1, beside values of theirs that nothing may touch.
 */
inline constexpr char kRegistry[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant]\n"
    "\"Lang\"=\"ENU\"\n"
    "\"Version\"=\"7.1\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant\\SBAutoConnect]\n"
    "\"ListenToWTS\"=dword:00000000\n"
    "\"ListenToWTSCreatCmd\"=\"\\\"C:\\\\Program Files\\\\Scribant\\\\SBAutoConnect.exe\\\" "
    "/connect COM1 /session\"\n"
    "\"ListenToWTSDeleteCmd\"=\"\\\"C:\\\\Program Files\\\\Scribant\\\\SBAutoConnect.exe\\\" "
    "/disconnect /session\"\n"
    "\"Blob\"=hex:00,01,02\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print "
    "Port Monitor For Corvane\\Ports\\SBGX:]\n"
    "\"Host\"=\"COM1\"\n"
    "\"Timeout\"=dword:0000001e\n";

}  // namespace installed

#endif /* SCRIBANT_TESTS_MACHINEFIXTURE_H */
