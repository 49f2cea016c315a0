/*
 * faultSweepTest.cpp --
 *
 *    Every platform call of every road, made to fail in turn. A road is run
 *    once on a fully set-up machine to learn its calls, each named by what
 *    it is about (a key, a value, a service, a command line); then, for each
 *    call and each error that call can give on Windows, the road runs again
 *    with that one call failing. Each road's rows say what a failing call of
 *    it changes; a call without a row, or a row without a call, is a
 *    failure. Every road is run with the session commands as installed and
 *    once more with commands the ANSI code page cannot hold, which take the
 *    wide calls. Each run must end normally, write exactly the log the
 *    failure calls for, leave no handle open (but the one whose close was
 *    made to fail), start only the processes it should, and change no
 *    registry value but those the road writes. Out of memory in
 *    Str_Asprintf must end in Panic with "MEM_ALLOC FILE:LINE".
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <setjmp.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "win/faults.h"
#include "logicFixture.h"
#include "orvokit/orvokitHost.h"
#include "regText.h"
#include "scribant.h"
#include "scribantPlugin.h"

#if defined(__SANITIZE_ADDRESS__)
#define FAULTS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULTS_LSAN 1
#endif
#endif
#if defined(FAULTS_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace installed;
using faults::Op;
using Lines = std::vector<std::string>;

Lines operator+(Lines a, const Lines &b) {
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

const std::string kService = "SBAutoConnSvc";
/* How long a real process or service is waited for. */
constexpr int kWaitMs = 30000;

/* net by its full path, as this machine names its system folder. */
std::string NetPath() {
   return testbed::SystemDirectory() + "\\net.exe";
}

/* The language the road learns: German where the machine can be set so; else the Wine
 * prefix's, English (its locale is C.UTF-8). */
const char kPrefixLang[] = "ENU";
std::string learnedLang = "DEU";

/* Under WOW64 a view row leaves the 32-bit view, which holds none of the components' keys. */
const char kViewCannot[] =
    "under WOW64 the 32-bit view that the logic then uses holds none of the components' keys";

/* The errors each operation can answer on Windows; none for those that cannot fail. */
std::vector<win::LONG> ErrorsOf(Op op) {
   using namespace win;
   switch (op) {
      case Op::RegOpenKeyExA:
         return {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, win::ERROR_BADDB, ERROR_KEY_DELETED};
      case Op::RegCreateKeyExA:
      case Op::RegSetValueExA:
      case Op::RegSetValueExW:
         return {ERROR_ACCESS_DENIED, win::ERROR_BADDB, ERROR_KEY_DELETED};
      case Op::RegQueryValueExA:
      case Op::RegQueryValueExW:
         return {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MORE_DATA, win::ERROR_BADDB,
                 ERROR_KEY_DELETED};
      case Op::RegCloseKey:
      case Op::CloseServiceHandle:
      case Op::CloseHandle:
         return {ERROR_INVALID_HANDLE};
      case Op::OpenSCManagerA:
         return {ERROR_ACCESS_DENIED, ERROR_DATABASE_DOES_NOT_EXIST};
      case Op::OpenServiceA:
         return {ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_SERVICE_DOES_NOT_EXIST};
      case Op::QueryServiceStatus:
      case Op::IsWow64Process:
         return {ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE};
      case Op::CreateProcessA:
      case Op::CreateProcessW:
         return {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED};
      case Op::GetSystemDirectoryA:
         return {ERROR_NOT_ENOUGH_MEMORY};
      case Op::QueryDosDeviceA:
         return {ERROR_FILE_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER};
      case Op::GetModuleHandleA:
         return {win::ERROR_MOD_NOT_FOUND};
      case Op::GetProcAddress:
         return {win::ERROR_PROC_NOT_FOUND};
      default:
         return {}; /* GetVersion, GetUserDefaultLangID, GetUserDefaultUILanguage */
   }
}

/* What one run of a road must come to. */
struct Expect {
   Lines log;
   bool answer = true; /* a registration returned; for a tick: the source stays */
   bool timer = false; /* a poll timer pending afterwards */
   std::string lang, host;
   std::u16string create; /* the session-create command as stored */
   Lines processes;       /* started by the road */
   std::string leaked;    /* the handle whose close failed */
};

/*
 * One call of a road failing: the nth of the road's calls of op naming
 * target, and what that changes from the road without a fault. In a log
 * line, "{error}" stands for the error in decimal and "{error:x}" for it
 * as 0x%08x.
 */
struct Row {
   Row(Op op, std::string target, uint64_t nth = 1) : op(op), target(std::move(target)), nth(nth) {}

   Row &Log(Lines lines) {
      log = std::move(lines);
      return *this;
   }
   Row &Lang(std::string value) {
      lang = std::move(value);
      return *this;
   }
   Row &Host(std::string value) {
      host = std::move(value);
      return *this;
   }
   Row &Create(std::u16string value) {
      create = std::move(value);
      return *this;
   }
   /* No process is started. */
   Row &NoProcess() {
      processes = Lines{};
      return *this;
   }
   /* The registration is declined: no answer, no process. */
   Row &Declined() {
      answer = false;
      return NoProcess();
   }
   /* The source stays and the poll timer is pending (or not) afterwards. */
   Row &Timer(bool pending) {
      answer = true;
      timer = pending;
      return *this;
   }
   /* Not run where here is true, for the reason why. */
   Row &Cannot(bool here, std::string why) {
      if (here) {
         cannot = std::move(why);
      }
      return *this;
   }
   /* The handle whose close failed stays open: the target. */
   Row &Leaks() {
      leaked = target;
      return *this;
   }

   /* What the road comes to with this call failing with error. */
   Expect Apply(Expect expect, win::LONG error) const {
      if (log) {
         expect.log.clear();
         for (const std::string &line : *log) {
            expect.log.push_back(WithError(line, error));
         }
      }
      expect.lang = lang.value_or(expect.lang);
      expect.host = host.value_or(expect.host);
      expect.create = create.value_or(expect.create);
      expect.answer = answer.value_or(expect.answer);
      expect.timer = timer.value_or(expect.timer);
      expect.processes = processes.value_or(expect.processes);
      expect.leaked = leaked;
      return expect;
   }

   static std::string WithError(std::string line, win::LONG error) {
      const std::pair<std::string, std::string> marks[] = {
          {"{error}", Format("%d", error)},
          {"{error:x}", Format("0x%08x", static_cast<unsigned>(error))}};
      for (const auto &mark : marks) {
         size_t at = line.find(mark.first);
         if (at != std::string::npos) {
            line.replace(at, mark.first.size(), mark.second);
         }
      }
      return line;
   }

   Op op;
   std::string target;
   uint64_t nth;
   std::optional<Lines> log;
   std::optional<std::string> lang, host;
   std::optional<std::u16string> create;
   std::optional<bool> answer, timer;
   std::optional<Lines> processes;
   std::string leaked;
   std::string cannot;
};

/* The session commands of a road's machine. */
struct Commands {
   std::u16string create1, create2, del;                /* as stored: COM1, patched to COM2 */
   std::string create1Shown, create2Shown, deleteShown; /* in ANSI, as the log shows them */
   std::string create1Started, deleteStarted;           /* as the machine records them started */
   Op write, start; /* the calls that write the patched command and start one */
};

/* As installed: plain text, read, written and started with the ANSI calls. */
const Commands &InstalledCommands() {
   static const Commands commands = {
       WideOf(kCreate1), WideOf(kCreate2), WideOf(kDelete), kCreate1,           kCreate2,
       kDelete,          kCreate1,         kDelete,         Op::RegSetValueExA, Op::CreateProcessA};
   return commands;
}

/*
 * Naming a printer 日本, which the ANSI code page cannot hold: the log shows
 * it as "??", the command is patched with RegSetValueExW and started with
 * CreateProcessW, and the machine records it in UTF-8.
 */
const Commands &WideCommands() {
   static const std::u16string printer = u" /printer \u65E5\u672C";
   static const std::string shown = " /printer ??";
   static const std::string utf8 = " /printer \xe6\x97\xa5\xe6\x9c\xac";
   static const Commands commands = {WideOf(kCreate1) + printer,
                                     WideOf(kCreate2) + printer,
                                     WideOf(kDelete) + printer,
                                     kCreate1 + shown,
                                     kCreate2 + shown,
                                     kDelete + shown,
                                     kCreate1 + utf8,
                                     kDelete + utf8,
                                     Op::RegSetValueExW,
                                     Op::CreateProcessW};
   return commands;
}

class FaultSweep;

struct Road {
   std::string name;
   /* The session commands of its machine. */
   const Commands *commands;
   /* Brings the machine to where the road starts. */
   std::function<void(FaultSweep &)> prepare;
   /* The road; answers its answer (see Expect). */
   std::function<bool(FaultSweep &)> run;
   /* What the road comes to without a fault. */
   std::function<Expect()> expect;
   /* A row for each call of the road that can fail. */
   std::function<std::vector<Row>()> rows;
};

void PrintTo(const Road &road, std::ostream *os) {
   *os << road.name;
}

jmp_buf panicJump;

void JumpOnPanic(const char *message) {
   (void)message;
   longjmp(panicJump, 1);
}

/*
 * The logic fixture with a main loop for the module's timer, and a machine
 * set up afresh for every run of a road.
 */
class FaultSweep : public LogicTest, public ::testing::WithParamInterface<Road> {
 protected:
   void SetUp() override {
      LogicTest::SetUp();
      /* Known before the roads' expectations are made; each run's machine is set so again. */
      learnedLang = testbed::SetUiLanguage(0x0407) ? "DEU" : kPrefixLang;
      context_ = g_main_context_new();
      loop_ = g_main_loop_new(context_, FALSE);
   }

   void TearDown() override {
      Reset();
      Orvokit_SetPanicHandler(nullptr);
      /* The last run's machine goes: each run checks its handles itself, and may leak one. */
      testbed::Fresh();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      LogicTest::TearDown();
   }

   /* Back to a loaded module's first state, its registration released as the host would. */
   void Reset() {
      SBResetModuleState();
      Orvokit_ReleaseRegistration(&scribantRegistration);
      Orvokit_FailAsprintfAt(0);
   }

   /*
    * A fresh machine set up in full: serial1 is COM2, the components
    * installed, their session commands those of the road.
    */
   void Fresh(const Road &road);

 public:
   PluginRegistration *Load(const char *container) {
      ctx_ = {container, 1, loop_};
      return OrvoOnLoad(&ctx_);
   }

   HostAppContext ctx_{};

 protected:
   struct Outcome {
      bool panicked = false;
      bool answer = false;
   };

   /*
    * Runs the road as RunOnce does. Under Wine a process start now and then
    * fails of itself, as the scenario runner sees with its tools: a run whose
    * log shows a start failing where the expected log has none is run again,
    * twice at most, and said so.
    */
   Outcome RunRoad(const Road &road, const Row *fault, win::LONG error, unsigned asprintfAt,
                   std::string *before, size_t *processesBefore, const Expect &expect) {
      for (int attempt = 0;; attempt++) {
         Outcome outcome = RunOnce(road, fault, error, asprintfAt, before, processesBefore);
         if (testbed::Simulated() || attempt == 2 || !StartFailed(log_, expect.log)) {
            return outcome;
         }
         std::cout << "[ RETRIED  ] " << road.name << ": the machine failed a process start "
                   << "the run did not arm; run again\n";
      }
   }

   /* Whether log has a failed process start that expected has not. */
   static bool StartFailed(const Lines &log, const Lines &expected) {
      auto failing = [](const std::string &line) {
         return line == "Failed to invoke autoconnect helper\n" ||
                line.compare(0, 40, "Could not create process for starting Sc") == 0;
      };
      bool failed = std::any_of(log.begin(), log.end(), failing);
      return failed && std::none_of(expected.begin(), expected.end(), failing);
   }

   /* Prepares the machine, arms the fault, runs the road; the road's log is in log_. */
   Outcome RunOnce(const Road &road, const Row *fault, win::LONG error, unsigned asprintfAt,
                   std::string *before, size_t *processesBefore) {
      Outcome outcome;
      Fresh(road);
      road.prepare(*this);
      log_.clear();
      *before = testbed::RegistryText();
      *processesBefore = testbed::Processes().size();
      faults::ResetCounts();
      if (fault != nullptr) {
         faults::FailCallOn(fault->op, fault->target, fault->nth, error);
      }
      Orvokit_FailAsprintfAt(asprintfAt);
      Orvokit_SetPanicHandler(&JumpOnPanic);
#if defined(FAULTS_LSAN)
      /* Panic ends the process: what a command line held at that moment is not a leak. */
      __lsan_disable();
#endif
      if (setjmp(panicJump) == 0) {
         outcome.answer = road.run(*this);
      } else {
         outcome.panicked = true;
      }
#if defined(FAULTS_LSAN)
      __lsan_enable();
#endif
      Orvokit_SetPanicHandler(nullptr);
      Orvokit_FailAsprintfAt(0);
      faults::ClearFaults();
      return outcome;
   }

   /* Checks everything a run of the road left against what it must come to. */
   void Check(const Expect &expect, const Outcome &outcome, const std::string &before,
              size_t processesBefore) {
      EXPECT_FALSE(outcome.panicked);
      EXPECT_THAT(log_, ::testing::ElementsAreArray(expect.log));
      EXPECT_EQ(outcome.answer, expect.answer);
      EXPECT_EQ(pollTimer != nullptr, expect.timer);
      /* The handles left open, as the layer names them and, where it can tell, as the machine. */
      std::vector<std::vector<std::string>> accounts = {faults::OpenHandles()};
      if (testbed::CountsHandles()) {
         accounts.push_back(testbed::OpenHandles());
      }
      for (const std::vector<std::string> &handles : accounts) {
         if (expect.leaked.empty()) {
            EXPECT_THAT(handles, ::testing::IsEmpty());
         } else {
            EXPECT_THAT(handles, ::testing::ElementsAre(expect.leaked));
         }
      }
      const std::vector<std::string> written = {"Lang", "Host", "ListenToWTSCreatCmd"};
      EXPECT_EQ(regtext::WithoutValues(testbed::RegistryText(), written),
                regtext::WithoutValues(before, written));
      /* Each a REG_SZ with its NUL. */
      EXPECT_EQ(testbed::GetValue(SCRIBANT_LANG_KEY, "Lang"), testbed::Text(expect.lang));
      EXPECT_EQ(testbed::GetValue(SCRIBANT_PORT_KEY, "Host"), testbed::Text(expect.host));
      EXPECT_EQ(testbed::GetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTSCreatCmd"),
                testbed::Wide(expect.create));
      /*
       * The processes as this machine records them: a real net.exe is not
       * recorded, its start is seen in the service running. A real process
       * records itself once it runs: waited for, up to a deadline.
       */
      Lines recorded;
      bool netStarted = false;
      for (const std::string &process : expect.processes) {
         if (process == kNetStart && !testbed::Records(NetPath())) {
            netStarted = true;
         } else {
            recorded.push_back(process);
         }
      }
      Lines started;
      for (int waited = 0;; waited += 10) {
         std::vector<std::string> processes = testbed::Processes();
         started = Lines(processes.begin() + static_cast<long>(processesBefore), processes.end());
         if (started == recorded || waited >= kWaitMs) {
            break;
         }
         g_usleep(10 * 1000);
      }
      EXPECT_EQ(started, recorded);
      for (int waited = 0; netStarted; waited += 10) {
         if (testbed::ServiceState(kService) == win::SERVICE_RUNNING || waited >= kWaitMs) {
            EXPECT_EQ(testbed::ServiceState(kService), win::SERVICE_RUNNING) << "net start";
            break;
         }
         g_usleep(10 * 1000);
      }
   }

   int Failures() {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
   }

   GMainContext *context_ = nullptr;
   GMainLoop *loop_ = nullptr;
};

/* --- What each road logs --------------------------------------------------- */

const Lines kBackend = {"VPrint: Configured backend: serial1\n",
                        "VPrint: Backend matches serial port 1\n"};
const std::string kFound = "VPrint: Found matching COM port 2: COM2\n";
const std::string kHostLine =
    "Writing 'COM2' to 'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port "
    "Monitor For Corvane\\Ports\\SBGX:':'Host'\n";
const std::string kPortError = "Error writing COM2 to Scribant port monitor regkey\n";
const std::string kAutoError = "Error writing COM2 to Scribant autoconnect command\n";
const std::string kInvokeFailed = "Failed to invoke autoconnect helper\n";

std::string PatchLine(const Commands &c) {
   return Format("Writing '%s' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n",
                 c.create2Shown.c_str());
}

std::string Invoking(const std::string &command) {
   return Format("SBSync: invoking '%s'\n", command.c_str());
}

/* The registry view's lines: kernel32 and IsWow64Process found, or one of them not; the
 * 64-bit view used when both are and this process runs under WOW64. */
enum class View { Found, NoKernel32, NoIsWow64Process };

Lines ViewLines(View view = View::Found) {
   if (view == View::NoKernel32) {
      return {Format("Registry redirect: found kernel32 %p\n", static_cast<void *>(nullptr))};
   }
   /* The pointers as this process sees them; asked before the road's machine is set up. */
   win::HMODULE module = win::GetModuleHandleA("kernel32.dll");
   void *isWow64 = nullptr;
   if (view != View::NoIsWow64Process) {
      isWow64 = reinterpret_cast<void *>(win::GetProcAddress(module, "IsWow64Process"));
   }
   return {Format("Registry redirect: found kernel32 %p\n", static_cast<void *>(module)),
           Format("Registry redirect: found IsWow64Process %p\n", isWow64),
           Format("Registry redirect: using 0x%08x\n",
                  view == View::Found && testbed::Wow64() ? 0x100u : 0u)};
}

const std::string kScribantKey = "SOFTWARE\\Scribant";
const std::string kAutoKey = "SOFTWARE\\Scribant\\SBAutoConnect";
const std::string kPortKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For "
    "Corvane\\Ports\\SBGX:";
std::string KeyHandle(const std::string &path) {
   return "key HKLM\\" + path;
}

/* The configuring road: OrvoOnLoad in "gxsvc". */
Expect ConfigureExpect(const Commands &c) {
   Expect x;
   x.log = kBackend + Lines{kFound} + ViewLines() + Lines{kHostLine, PatchLine(c)} + kBackend;
   x.lang = learnedLang;
   x.host = "COM2";
   x.create = c.create2;
   x.processes = {kNetStart};
   return x;
}

std::vector<Row> ConfigureRows(const Commands &c) {
   const Lines front = kBackend + Lines{kFound} + ViewLines();
   const std::string patch = PatchLine(c);
   auto configured = [patch](View view) {
      return kBackend + Lines{kFound} + ViewLines(view) + Lines{kHostLine, patch} + kBackend;
   };
   const std::string noProcess =
       "Could not create process for starting Scribant. error = {error}\n";
   /* A failing wide read shows the type and the length the ANSI read answered. */
   const std::string wideUnread =
       Format("Failed to query autoconn value: err {error}, type 1, len %d\n",
              static_cast<int>(c.create1Shown.size() + 1));
   return {
       Row(Op::QueryDosDeviceA, "COM1"), /* no match anyway */
       Row(Op::QueryDosDeviceA, "COM2")
           .Log(kBackend + Lines{"VPrint: Guest OS has no matching COM port.\n",
                                 "OS has no COM port configured for serial1\n"})
           .Lang("ENU")
           .Host("COM1")
           .Create(c.create1)
           .Declined(),
       /* The registry view: 0 either way. */
       Row(Op::GetModuleHandleA, "kernel32.dll")
           .Log(configured(View::NoKernel32))
           .Cannot(testbed::Wow64(), kViewCannot),
       Row(Op::GetProcAddress, "IsWow64Process")
           .Log(configured(View::NoIsWow64Process))
           .Cannot(testbed::Wow64(), kViewCannot),
       Row(Op::IsWow64Process, "").Cannot(testbed::Wow64(), kViewCannot),
       /* The language: not learned, not written. */
       Row(Op::RegOpenKeyExA, kScribantKey)
           .Log(front +
                Lines{"Could not open registry path: SOFTWARE\\Scribant, ret = {error}\n",
                      kHostLine, patch} +
                kBackend)
           .Lang("ENU"),
       Row(Op::GetModuleHandleA, "KERNEL32.DLL").Lang("ENU"), /* the language lookup's name */
       Row(Op::GetProcAddress, "GetUserDefaultUILanguage").Lang("ENU"),
       Row(Op::RegSetValueExA, "Lang")
           .Log(front +
                Lines{"Could not set the language registry entry for Scribant.\n", kHostLine,
                      patch} +
                kBackend)
           .Lang("ENU"),
       Row(Op::RegCloseKey, KeyHandle(kScribantKey)).Leaks(),
       /* The port monitor. */
       Row(Op::RegCreateKeyExA, kPortKey)
           .Log(front + Lines{kPortError, patch})
           .Host("COM1")
           .Declined(),
       Row(Op::RegSetValueExA, "Host")
           .Log(front + Lines{kHostLine, kPortError, patch})
           .Host("COM1")
           .Declined(),
       Row(Op::RegCloseKey, KeyHandle(kPortKey)).Leaks(),
       /* The autoconnect command. */
       Row(Op::RegOpenKeyExA, kAutoKey)
           .Log(front + Lines{kHostLine, kAutoError})
           .Create(c.create1)
           .Declined(),
       Row(Op::RegQueryValueExA, "ListenToWTSCreatCmd")
           .Log(front + Lines{kHostLine,
                              "Failed to query autoconn value: err {error}, type 0, len 1024\n",
                              kAutoError})
           .Create(c.create1)
           .Declined(),
       Row(Op::RegQueryValueExW, "ListenToWTSCreatCmd")
           .Log(front + Lines{kHostLine, wideUnread, kAutoError})
           .Create(c.create1)
           .Declined(),
       Row(c.write, "ListenToWTSCreatCmd")
           .Log(front + Lines{kHostLine, patch, kAutoError})
           .Create(c.create1)
           .Declined(),
       Row(Op::RegCloseKey, KeyHandle(kAutoKey)).Leaks(),
       /* The start of the service. */
       Row(Op::GetSystemDirectoryA, "").Log(configured(View::Found) + Lines{noProcess}).NoProcess(),
       Row(Op::CreateProcessA, kNetStart)
           .Log(configured(View::Found) + Lines{noProcess})
           .NoProcess(),
       Row(Op::CloseHandle, "thread " + NetPath()).Leaks(),
       Row(Op::CloseHandle, "process " + NetPath()).Leaks(),
   };
}

/* One session command: the value naming it, as the log shows it, as started. */
struct Session {
   const char *valueName;
   std::string shown, started;
};

Session Create(const Commands &c) {
   return {"ListenToWTSCreatCmd", c.create1Shown, c.create1Started};
}

Session Delete(const Commands &c) {
   return {"ListenToWTSDeleteCmd", c.deleteShown, c.deleteStarted};
}

/*
 * A service query and, when it finds the service running, the session
 * command run by SBSync (read with the ANSI call, then once more as stored;
 * started with c.start), after the lines before; the open of the
 * autoconnect key is the keyNth of the road. A failed query keeps the poll
 * timer when the road has one.
 */
std::vector<Row> QueryThenSyncRows(const Commands &c, const Lines &before, uint64_t keyNth,
                                   const Session &command, bool timer) {
   const std::string program = kConnector;
   return {
       Row(Op::OpenSCManagerA, "")
           .Log(before + Lines{"Service Manager open failed: {error}\n"})
           .NoProcess()
           .Timer(timer),
       Row(Op::OpenServiceA, kService)
           .Log(before + Lines{"Service 'SBAutoConnSvc' open failed: {error}\n"})
           .NoProcess()
           .Timer(timer),
       Row(Op::QueryServiceStatus, kService)
           .Log(before + Lines{"Could not query service status: {error:x}"})
           .NoProcess()
           .Timer(timer),
       Row(Op::CloseServiceHandle, "service " + kService).Leaks(),
       Row(Op::CloseServiceHandle, "scmanager").Leaks(),
       Row(Op::RegOpenKeyExA, kAutoKey, keyNth).Log(before + Lines{kInvokeFailed}).NoProcess(),
       Row(Op::RegQueryValueExA, command.valueName).Log(before + Lines{kInvokeFailed}).NoProcess(),
       Row(Op::RegQueryValueExW, command.valueName).Log(before + Lines{kInvokeFailed}).NoProcess(),
       Row(Op::RegCloseKey, KeyHandle(kAutoKey), keyNth).Leaks(),
       Row(c.start, command.started)
           .Log(before + Lines{Invoking(command.shown), kInvokeFailed})
           .NoProcess(),
       Row(Op::CloseHandle, "thread " + program).Leaks(),
       Row(Op::CloseHandle, "process " + program).Leaks(),
   };
}

/* The components as installed, untouched by a road of the user container. */
Expect Installed(const Commands &c) {
   Expect x;
   x.lang = "ENU";
   x.host = "COM1";
   x.create = c.create1;
   return x;
}

const std::string kReadMode = "SBIsAuto: Read ListenToWTS: 0\n";

/* The session road: OrvoOnLoad in "gxusr", the service running. */
Expect SessionExpect(const Commands &c) {
   Expect x = Installed(c);
   x.log = kBackend + ViewLines() + Lines{kReadMode, Invoking(c.create1Shown)};
   x.processes = {c.create1Started};
   return x;
}

std::vector<Row> SessionRows(const Commands &c) {
   auto session = [&c](View view, const std::string &mode) {
      return kBackend + ViewLines(view) + Lines{mode, Invoking(c.create1Shown)};
   };
   const std::string unread = "SBIsAuto: failed to read\n";
   std::vector<Row> rows = {
       Row(Op::GetModuleHandleA, "kernel32.dll")
           .Log(session(View::NoKernel32, kReadMode))
           .Cannot(testbed::Wow64(), kViewCannot),
       Row(Op::GetProcAddress, "IsWow64Process")
           .Log(session(View::NoIsWow64Process, kReadMode))
           .Cannot(testbed::Wow64(), kViewCannot),
       Row(Op::IsWow64Process, "").Cannot(testbed::Wow64(), kViewCannot),
       /* The autoconnect mode. */
       Row(Op::RegOpenKeyExA, kAutoKey).Log(session(View::Found, unread)),
       Row(Op::RegQueryValueExA, "ListenToWTS").Log(session(View::Found, unread)),
       Row(Op::RegCloseKey, KeyHandle(kAutoKey)).Leaks(),
   };
   std::vector<Row> sync =
       QueryThenSyncRows(c, kBackend + ViewLines() + Lines{kReadMode}, 2, Create(c), true);
   rows.insert(rows.end(), sync.begin(), sync.end());
   return rows;
}

/* A poll tick that finds the service running: the create command, and the source removed. */
Expect TickExpect(const Commands &c) {
   Expect x = Installed(c);
   x.log = {Invoking(c.create1Shown)};
   x.answer = false;
   x.processes = {c.create1Started};
   return x;
}

/* The user container's shutdown: the delete command. */
Expect UserShutdownExpect(const Commands &c) {
   Expect x = Installed(c);
   x.log = {Invoking(c.deleteShown)};
   x.processes = {c.deleteStarted};
   return x;
}

/* Shutdown of the system-service container: nothing at all. */
Expect ServiceShutdownExpect(const Commands &c) {
   Expect x;
   x.lang = learnedLang;
   x.host = "COM2";
   x.create = c.create2;
   return x;
}

bool Shutdown(FaultSweep &t) {
   SBOnShutdown(nullptr, &t.ctx_, nullptr);
   return true;
}

/* Every road, with the commands as installed and then with the wide ones ("...Wide"). */
std::vector<Road> Roads() {
   std::vector<Road> roads;
   const std::pair<const char *, const Commands *> machines[] = {{"", &InstalledCommands()},
                                                                 {"Wide", &WideCommands()}};
   for (const auto &machine : machines) {
      const Commands *c = machine.second;
      auto named = [&machine](const char *road) { return std::string(road) + machine.first; };
      roads.push_back({named("OnLoadGxsvc"), c, [](FaultSweep &) {},
                       [](FaultSweep &t) { return t.Load("gxsvc") != nullptr; },
                       [c] { return ConfigureExpect(*c); }, [c] { return ConfigureRows(*c); }});
      roads.push_back(
          {named("OnLoadGxusr"), c,
           [](FaultSweep &) { testbed::SetService("SBAutoConnSvc", win::SERVICE_RUNNING); },
           [](FaultSweep &t) { return t.Load("gxusr") != nullptr; },
           [c] { return SessionExpect(*c); }, [c] { return SessionRows(*c); }});
      roads.push_back({named("PollTick"), c,
                       [](FaultSweep &t) {
                          ASSERT_NE(t.Load("gxusr"), nullptr);
                          ASSERT_NE(pollTimer, nullptr);
                          testbed::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
                       },
                       [](FaultSweep &t) { return SBConnectTimerFired(&t.ctx_) != FALSE; },
                       [c] { return TickExpect(*c); },
                       [c] { return QueryThenSyncRows(*c, {}, 1, Create(*c), true); }});
      roads.push_back({named("ShutdownGxusr"), c,
                       [](FaultSweep &t) {
                          testbed::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
                          ASSERT_NE(t.Load("gxusr"), nullptr);
                          testbed::AwaitProcesses(1); /* the create command */
                       },
                       Shutdown, [c] { return UserShutdownExpect(*c); },
                       [c] { return QueryThenSyncRows(*c, {}, 1, Delete(*c), false); }});
      roads.push_back(
          {named("ShutdownGxsvc"), c, [](FaultSweep &t) { ASSERT_NE(t.Load("gxsvc"), nullptr); },
           Shutdown, [c] { return ServiceShutdownExpect(*c); }, [] { return std::vector<Row>{}; }});
   }
   return roads;
}

/* The components' values as installed (kRegistry), written through the tests' machine. */
void SetInstalled() {
   testbed::SetValue(kScribantKey, "Lang", testbed::Text("ENU"));
   testbed::SetValue(kScribantKey, "Version", testbed::Text("7.1"));
   testbed::SetValue(kAutoKey, "ListenToWTS", testbed::Dword(0));
   testbed::SetValue(kAutoKey, "Blob", testbed::Raw(win::REG_BINARY, {0, 1, 2}));
   testbed::SetValue(kPortKey, "Host", testbed::Text("COM1"));
   testbed::SetValue(kPortKey, "Timeout", testbed::Dword(30));
}

void FaultSweep::Fresh(const Road &road) {
   Reset();
   testbed::Fresh();
   SetInstalled();
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", testbed::Wide(road.commands->create1));
   testbed::SetValue(kAutoKey, "ListenToWTSDeleteCmd", testbed::Wide(road.commands->del));
   /* German where the machine can be set so: the language lookup shows in "Lang". */
   learnedLang = testbed::SetUiLanguage(0x0407) ? "DEU" : kPrefixLang;
   testbed::AddProgram(NetPath());
   testbed::AddProgram(kConnector);
   testbed::SetService("SBAutoConnSvc", win::SERVICE_STOPPED);
   testbed::SetDevice("COM1", "\\Device\\Serial0");
   testbed::SetDevice("COM2", "\\Device\\Serial1");
   Orvokit_ClearVmConfig();
   Orvokit_SetVmConfig("vprint.scribantBackend", "serial1");
   log_.clear();
}

TEST_P(FaultSweep, EveryFailingCallIsSurvived) {
   const Road &road = GetParam();
   std::string before;
   size_t processesBefore = 0;

   /* The road without a fault, and its calls. */
   Expect baseline = road.expect();
   std::vector<Row> rows = road.rows();
   Outcome outcome = RunRoad(road, nullptr, 0, 0, &before, &processesBefore, baseline);
   std::vector<faults::Call> calls = faults::Calls();
   uint64_t counted = 0;
   for (size_t i = 0; i < static_cast<size_t>(Op::Count_); i++) {
      counted += faults::CallCount(static_cast<Op>(i));
   }
   ASSERT_EQ(calls.size(), counted) << "every call kept with its target";
   Check(baseline, outcome, before, processesBefore);
   ASSERT_FALSE(HasFailure()) << "the road without a fault";

   std::vector<bool> used(rows.size(), false);
   std::map<std::pair<Op, std::string>, uint64_t> seen;
   int injected = 0;
   int survived = 0;
   for (const faults::Call &call : calls) {
      uint64_t nth = ++seen[{call.op, call.target}];
      std::vector<win::LONG> errors = ErrorsOf(call.op);
      if (errors.empty()) {
         continue;
      }
      std::string name = Format("%s '%s' (call %u naming it)", faults::OpName(call.op),
                                call.target.c_str(), static_cast<unsigned>(nth));
      const Row *row = nullptr;
      for (size_t i = 0; i < rows.size(); i++) {
         if (rows[i].op == call.op && rows[i].target == call.target && rows[i].nth == nth) {
            EXPECT_EQ(row, nullptr) << "two rows for " << name;
            row = &rows[i];
            used[i] = true;
         }
      }
      if (row == nullptr) {
         ADD_FAILURE() << "no row for " << name << ": the road makes a call it did not";
         continue;
      }
      if (!row->cannot.empty()) {
         std::cout << "[ CANNOT   ] " << road.name << ": " << name << ": " << row->cannot << "\n";
         continue;
      }
      for (win::LONG error : errors) {
         SCOPED_TRACE(name + Format(" failing with %d", error));
         int failuresBefore = Failures();
         injected++;
         Expect expect = row->Apply(baseline, error);
         outcome = RunRoad(road, row, error, 0, &before, &processesBefore, expect);
         Check(expect, outcome, before, processesBefore);
         if (Failures() == failuresBefore) {
            survived++;
         }
      }
   }
   for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_TRUE(used[i]) << "a row for a call the road does not make: "
                           << faults::OpName(rows[i].op) << " '" << rows[i].target << "' (call "
                           << rows[i].nth << " naming it)";
   }
   std::cout << "[faults] " << road.name << ": " << injected << " faults injected, " << survived
             << " survived\n";
   RecordProperty("faults_injected", injected);
   RecordProperty("faults_survived", survived);
   EXPECT_EQ(survived, injected);
}

/* Out of memory in each Str_Asprintf the road makes: Panic("MEM_ALLOC FILE:LINE"). */
TEST_P(FaultSweep, OutOfMemoryInEveryFormattingPanics) {
   const Road &road = GetParam();
   std::string before;
   size_t processesBefore = 0;
   Expect baseline = road.expect();
   const std::regex panicLine("MEM_ALLOC .*scribant\\.cpp:[0-9]+\n");

   int panics = 0;
   for (unsigned nth = 1;; nth++) {
      SCOPED_TRACE(Format("Str_Asprintf call %u out of memory", nth));
      Outcome outcome = RunRoad(road, nullptr, 0, nth, &before, &processesBefore, baseline);
      if (!outcome.panicked) {
         /* Past the road's last formatting: the road as without a fault. */
         Check(baseline, outcome, before, processesBefore);
         break;
      }
      panics++;
      ASSERT_LE(panics, 10) << "Str_Asprintf called without end";
      ASSERT_FALSE(log_.empty());
      EXPECT_TRUE(std::regex_match(log_.back(), panicLine)) << log_.back();
      /* Everything before it as the road logs it, up to the start of the service. */
      Lines prefix(log_.begin(), log_.end() - 1);
      ASSERT_LE(prefix.size(), baseline.log.size());
      EXPECT_EQ(prefix, Lines(baseline.log.begin(), baseline.log.begin() + prefix.size()));
      EXPECT_THAT(testbed::OpenHandles(), ::testing::IsEmpty());
      EXPECT_EQ(testbed::Processes().size(), processesBefore);
   }
   std::cout << "[faults] " << road.name << ": " << panics
             << " out-of-memory faults injected, each a MEM_ALLOC panic\n";
   RecordProperty("asprintf_panics", panics);
}

INSTANTIATE_TEST_SUITE_P(Roads, FaultSweep, ::testing::ValuesIn(Roads()),
                         [](const ::testing::TestParamInfo<Road> &info) {
                            return info.param.name;
                         });

}  // namespace
