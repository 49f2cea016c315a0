/*
 * faultSweepTest.cpp --
 *
 *    Every platform call of every road, made to fail in turn. A road is run
 *    once on a fully set-up machine to learn its calls, each named by what
 *    it is about (a key, a value, a service, a command line); then, for each
 *    call and each error that call can give on Windows, the road runs again
 *    with that one call failing. Each road's rows say what a failing call of
 *    it changes; a call without a row, or a row without a call, is a
 *    failure. Each run must end normally, write exactly the log the failure
 *    calls for,
 *    leave no handle open (but the one whose close was made to fail), start
 *    only the processes it should, and change no registry value but those
 *    the road writes. Out of memory in Str_Asprintf must end in Panic with
 *    "MEM_ALLOC FILE:LINE".
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <setjmp.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "logicFixture.h"
#include "machineFiles.h"
#include "orvokit/orvokitHost.h"
#include "regText.h"
#include "scribant.h"
#include "scribantPlugin.h"
#include "winsim/winsim.h"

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

using namespace machinefiles;
using winsim::Op;
using Lines = std::vector<std::string>;

Lines operator+(Lines a, const Lines &b) {
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

/* The errors each operation can answer on Windows; none for those that cannot fail. */
std::vector<win::LONG> ErrorsOf(Op op) {
   using namespace win;
   switch (op) {
      case Op::RegOpenKeyExA:
         return {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, winsim::ERROR_BADDB, ERROR_KEY_DELETED};
      case Op::RegCreateKeyExA:
      case Op::RegSetValueExA:
         return {ERROR_ACCESS_DENIED, winsim::ERROR_BADDB, ERROR_KEY_DELETED};
      case Op::RegQueryValueExA:
         return {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_MORE_DATA, winsim::ERROR_BADDB,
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
         return {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED};
      case Op::GetSystemDirectoryA:
         return {ERROR_NOT_ENOUGH_MEMORY};
      case Op::QueryDosDeviceA:
         return {ERROR_FILE_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER};
      case Op::GetModuleHandleA:
         return {winsim::ERROR_MOD_NOT_FOUND};
      case Op::GetProcAddress:
         return {winsim::ERROR_PROC_NOT_FOUND};
      default:
         return {}; /* GetVersion, GetUserDefaultLangID, GetUserDefaultUILanguage */
   }
}

/* What one run of a road must come to. */
struct Expect {
   Lines log;
   bool answer = true; /* a registration returned; for a tick: the source stays */
   bool timer = false; /* a poll timer pending afterwards */
   std::string lang, host, create;
   Lines processes;    /* started by the road */
   std::string leaked; /* the handle whose close failed */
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
   Row &Create(std::string value) {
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
   std::optional<std::string> lang, host, create;
   std::optional<bool> answer, timer;
   std::optional<Lines> processes;
   std::string leaked;
};

class FaultSweep;

struct Road {
   const char *name;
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

class FaultSweep : public ::testing::TestWithParam<Road> {
 protected:
   void SetUp() override {
      context_ = g_main_context_new();
      loop_ = g_main_loop_new(context_, FALSE);
   }

   void TearDown() override {
      Reset();
      Orvokit_SetLogSink(nullptr, nullptr);
      Orvokit_SetPanicHandler(nullptr);
      winsim::UseMemory();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
   }

   /* Back to a loaded module's first state, its registration released as the host would. */
   void Reset() {
      SBResetModuleState();
      Orvokit_ReleaseRegistration(&scribantRegistration);
      Orvokit_FailAsprintfAt(0);
   }

   /* A fresh machine set up in full: serial1 is COM2, the components installed. */
   void Fresh() {
      Reset();
      winsim::UseMemory();
      std::string error;
      ASSERT_TRUE(winsim::ImportReg(kRegistry, &error)) << error;
      winsim::System system = winsim::GetSystem();
      system.uiLangId = 0x0407; /* German: the language lookup shows in "Lang" */
      winsim::SetSystem(system);
      winsim::AddProgram(kNet);
      winsim::AddProgram(kConnector);
      winsim::SetService("SBAutoConnSvc", win::SERVICE_STOPPED);
      winsim::SetDevice("COM1", {"\\Device\\Serial0"});
      winsim::SetDevice("COM2", {"\\Device\\Serial1"});
      Orvokit_ClearVmConfig();
      Orvokit_SetVmConfig("vprint.scribantBackend", "serial1");
      Orvokit_SetLogSink(&FaultSweep::Capture, this);
      log_.clear();
   }

 public:
   PluginRegistration *Load(const char *container) {
      ctx_ = {container, 1, loop_};
      return OrvoOnLoad(&ctx_);
   }

   HostAppContext ctx_{};
   Lines log_;

 protected:
   static void Capture(const char *module, const char *message, void *data) {
      (void)module;
      static_cast<FaultSweep *>(data)->log_.push_back(message);
   }

   std::string Text(const char *path, const char *name) {
      std::optional<winsim::Value> value = winsim::GetValue(path, name);
      if (!value) {
         return "(absent)";
      }
      std::string text = winsim::AnsiOf(*value);
      if (value->type != win::REG_SZ || text.empty() || text.back() != '\0') {
         return "(not a REG_SZ with its NUL)";
      }
      text.pop_back();
      return text;
   }

   struct Outcome {
      bool panicked = false;
      bool answer = false;
   };

   /* Prepares the machine, arms the fault, runs the road; the road's log is in log_. */
   Outcome RunRoad(const Road &road, const Row *fault, win::LONG error, unsigned asprintfAt,
                   std::string *before, size_t *processesBefore) {
      Outcome outcome;
      Fresh();
      road.prepare(*this);
      log_.clear();
      *before = winsim::ExportReg();
      *processesBefore = winsim::Processes().size();
      winsim::ResetCounts();
      if (fault != nullptr) {
         winsim::FailCallOn(fault->op, fault->target, fault->nth, error);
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
      winsim::ClearFaults();
      return outcome;
   }

   /* Checks everything a run of the road left against what it must come to. */
   void Check(const Expect &expect, const Outcome &outcome, const std::string &before,
              size_t processesBefore) {
      EXPECT_FALSE(outcome.panicked);
      EXPECT_THAT(log_, ::testing::ElementsAreArray(expect.log));
      EXPECT_EQ(outcome.answer, expect.answer);
      EXPECT_EQ(pollTimer != nullptr, expect.timer);
      std::vector<std::string> handles = winsim::OpenHandles();
      if (expect.leaked.empty()) {
         EXPECT_THAT(handles, ::testing::IsEmpty());
      } else {
         EXPECT_THAT(handles, ::testing::ElementsAre(expect.leaked));
      }
      const std::vector<std::string> written = {"Lang", "Host", "ListenToWTSCreatCmd"};
      EXPECT_EQ(regtext::WithoutValues(winsim::ExportReg(), written),
                regtext::WithoutValues(before, written));
      EXPECT_EQ(Text(SCRIBANT_LANG_KEY, "Lang"), expect.lang);
      EXPECT_EQ(Text(SCRIBANT_PORT_KEY, "Host"), expect.host);
      EXPECT_EQ(Text(SCRIBANT_AUTOCONN_KEY, "ListenToWTSCreatCmd"), expect.create);
      std::vector<std::string> processes = winsim::Processes();
      EXPECT_EQ(Lines(processes.begin() + static_cast<long>(processesBefore), processes.end()),
                expect.processes);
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

std::string PatchLine() {
   return Format("Writing '%s' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n",
                 kCreate2);
}

std::string Invoking(const char *command) {
   return Format("SBSync: invoking '%s'\n", command);
}

/* The registry view's lines: kernel32 and IsWow64Process found, or one of them not. */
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
           "Registry redirect: using 0x00000000\n"};
}

const std::string kScribantKey = "SOFTWARE\\Scribant";
const std::string kAutoKey = "SOFTWARE\\Scribant\\SBAutoConnect";
const std::string kPortKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For "
    "Corvane\\Ports\\SBGX:";
const std::string kService = "SBAutoConnSvc";

std::string KeyHandle(const std::string &path) {
   return "key HKLM\\" + path;
}

/* The configuring road: OrvoOnLoad in "gxsvc". */
Expect ConfigureExpect() {
   Expect x;
   x.log = kBackend + Lines{kFound} + ViewLines() + Lines{kHostLine, PatchLine()} + kBackend;
   x.lang = "DEU";
   x.host = "COM2";
   x.create = kCreate2;
   x.processes = {kNetStart};
   return x;
}

std::vector<Row> ConfigureRows() {
   const Lines front = kBackend + Lines{kFound} + ViewLines();
   const std::string patch = PatchLine();
   auto configured = [patch](View view) {
      return kBackend + Lines{kFound} + ViewLines(view) + Lines{kHostLine, patch} + kBackend;
   };
   const std::string noProcess =
       "Could not create process for starting Scribant. error = {error}\n";
   return {
       Row(Op::QueryDosDeviceA, "COM1"), /* no match anyway */
       Row(Op::QueryDosDeviceA, "COM2")
           .Log(kBackend + Lines{"VPrint: Guest OS has no matching COM port.\n",
                                 "OS has no COM port configured for serial1\n"})
           .Lang("ENU")
           .Host("COM1")
           .Create(kCreate1)
           .Declined(),
       /* The registry view: 0 either way. */
       Row(Op::GetModuleHandleA, "kernel32.dll").Log(configured(View::NoKernel32)),
       Row(Op::GetProcAddress, "IsWow64Process").Log(configured(View::NoIsWow64Process)),
       Row(Op::IsWow64Process, ""),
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
           .Create(kCreate1)
           .Declined(),
       Row(Op::RegQueryValueExA, "ListenToWTSCreatCmd")
           .Log(front + Lines{kHostLine,
                              "Failed to query autoconn value: err {error}, type 0, len 1024\n",
                              kAutoError})
           .Create(kCreate1)
           .Declined(),
       Row(Op::RegSetValueExA, "ListenToWTSCreatCmd")
           .Log(front + Lines{kHostLine, patch, kAutoError})
           .Create(kCreate1)
           .Declined(),
       Row(Op::RegCloseKey, KeyHandle(kAutoKey)).Leaks(),
       /* The start of the service. */
       Row(Op::GetSystemDirectoryA, "").Log(configured(View::Found) + Lines{noProcess}).NoProcess(),
       Row(Op::CreateProcessA, kNetStart)
           .Log(configured(View::Found) + Lines{noProcess})
           .NoProcess(),
       Row(Op::CloseHandle, std::string("thread ") + kNet).Leaks(),
       Row(Op::CloseHandle, std::string("process ") + kNet).Leaks(),
   };
}

/*
 * A service query and, when it finds the service running, command (the
 * value of the autoconnect key named valueName) run by SBSync, after the
 * lines before; the open of the autoconnect key is the keyNth of the road.
 * A failed query keeps the poll timer when the road has one.
 */
std::vector<Row> QueryThenSyncRows(const Lines &before, uint64_t keyNth, const char *valueName,
                                   const char *command, bool timer) {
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
       Row(Op::RegQueryValueExA, valueName).Log(before + Lines{kInvokeFailed}).NoProcess(),
       Row(Op::RegCloseKey, KeyHandle(kAutoKey), keyNth).Leaks(),
       Row(Op::CreateProcessA, command)
           .Log(before + Lines{Invoking(command), kInvokeFailed})
           .NoProcess(),
       Row(Op::CloseHandle, "thread " + program).Leaks(),
       Row(Op::CloseHandle, "process " + program).Leaks(),
   };
}

/* The components as installed, untouched by a road of the user container. */
Expect Installed() {
   Expect x;
   x.lang = "ENU";
   x.host = "COM1";
   x.create = kCreate1;
   return x;
}

const std::string kReadMode = "SBIsAuto: Read ListenToWTS: 0\n";

/* The session road: OrvoOnLoad in "gxusr", the service running. */
Expect SessionExpect() {
   Expect x = Installed();
   x.log = kBackend + ViewLines() + Lines{kReadMode, Invoking(kCreate1)};
   x.processes = {kCreate1};
   return x;
}

std::vector<Row> SessionRows() {
   auto session = [](View view, const std::string &mode) {
      return kBackend + ViewLines(view) + Lines{mode, Invoking(kCreate1)};
   };
   const std::string unread = "SBIsAuto: failed to read\n";
   std::vector<Row> rows = {
       Row(Op::GetModuleHandleA, "kernel32.dll").Log(session(View::NoKernel32, kReadMode)),
       Row(Op::GetProcAddress, "IsWow64Process").Log(session(View::NoIsWow64Process, kReadMode)),
       Row(Op::IsWow64Process, ""),
       /* The autoconnect mode. */
       Row(Op::RegOpenKeyExA, kAutoKey).Log(session(View::Found, unread)),
       Row(Op::RegQueryValueExA, "ListenToWTS").Log(session(View::Found, unread)),
       Row(Op::RegCloseKey, KeyHandle(kAutoKey)).Leaks(),
   };
   std::vector<Row> sync = QueryThenSyncRows(kBackend + ViewLines() + Lines{kReadMode}, 2,
                                             "ListenToWTSCreatCmd", kCreate1, true);
   rows.insert(rows.end(), sync.begin(), sync.end());
   return rows;
}

/* A poll tick that finds the service running: the create command, and the source removed. */
Expect TickExpect() {
   Expect x = Installed();
   x.log = {Invoking(kCreate1)};
   x.answer = false;
   x.processes = {kCreate1};
   return x;
}

/* The user container's shutdown: the delete command. */
Expect UserShutdownExpect() {
   Expect x = Installed();
   x.log = {Invoking(kDelete)};
   x.processes = {kDelete};
   return x;
}

/* Shutdown of the system-service container: nothing at all. */
Expect ServiceShutdownExpect() {
   Expect x;
   x.lang = "DEU";
   x.host = "COM2";
   x.create = kCreate2;
   return x;
}

bool Shutdown(FaultSweep &t) {
   SBOnShutdown(nullptr, &t.ctx_, nullptr);
   return true;
}

const Road kRoads[] = {
    {"OnLoadGxsvc", [](FaultSweep &) {}, [](FaultSweep &t) { return t.Load("gxsvc") != nullptr; },
     ConfigureExpect, ConfigureRows},
    {"OnLoadGxusr", [](FaultSweep &) { winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING); },
     [](FaultSweep &t) { return t.Load("gxusr") != nullptr; }, SessionExpect, SessionRows},
    {"PollTick",
     [](FaultSweep &t) {
        ASSERT_NE(t.Load("gxusr"), nullptr);
        ASSERT_NE(pollTimer, nullptr);
        winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
     },
     [](FaultSweep &t) { return SBConnectTimerFired(&t.ctx_) != FALSE; }, TickExpect,
     [] { return QueryThenSyncRows({}, 1, "ListenToWTSCreatCmd", kCreate1, true); }},
    {"ShutdownGxusr",
     [](FaultSweep &t) {
        winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
        ASSERT_NE(t.Load("gxusr"), nullptr);
     },
     Shutdown, UserShutdownExpect,
     [] { return QueryThenSyncRows({}, 1, "ListenToWTSDeleteCmd", kDelete, false); }},
    {"ShutdownGxsvc", [](FaultSweep &t) { ASSERT_NE(t.Load("gxsvc"), nullptr); }, Shutdown,
     ServiceShutdownExpect, [] { return std::vector<Row>{}; }},
};

TEST_P(FaultSweep, EveryFailingCallIsSurvived) {
   const Road &road = GetParam();
   std::string before;
   size_t processesBefore = 0;

   /* The road without a fault, and its calls. */
   Expect baseline = road.expect();
   std::vector<Row> rows = road.rows();
   Outcome outcome = RunRoad(road, nullptr, 0, 0, &before, &processesBefore);
   std::vector<winsim::Call> calls = winsim::Calls();
   uint64_t counted = 0;
   for (size_t i = 0; i < static_cast<size_t>(Op::Count_); i++) {
      counted += winsim::CallCount(static_cast<Op>(i));
   }
   ASSERT_EQ(calls.size(), counted) << "every call kept with its target";
   Check(baseline, outcome, before, processesBefore);
   ASSERT_FALSE(HasFailure()) << "the road without a fault";

   std::vector<bool> used(rows.size(), false);
   std::map<std::pair<Op, std::string>, uint64_t> seen;
   int injected = 0;
   int survived = 0;
   for (const winsim::Call &call : calls) {
      uint64_t nth = ++seen[{call.op, call.target}];
      std::vector<win::LONG> errors = ErrorsOf(call.op);
      if (errors.empty()) {
         continue;
      }
      std::string name = Format("%s '%s' (call %u naming it)", winsim::OpName(call.op),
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
      for (win::LONG error : errors) {
         SCOPED_TRACE(name + Format(" failing with %d", error));
         int failuresBefore = Failures();
         injected++;
         outcome = RunRoad(road, row, error, 0, &before, &processesBefore);
         Check(row->Apply(baseline, error), outcome, before, processesBefore);
         if (Failures() == failuresBefore) {
            survived++;
         }
      }
   }
   for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_TRUE(used[i]) << "a row for a call the road does not make: "
                           << winsim::OpName(rows[i].op) << " '" << rows[i].target << "' (call "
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
      Outcome outcome = RunRoad(road, nullptr, 0, nth, &before, &processesBefore);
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
      EXPECT_THAT(winsim::OpenHandles(), ::testing::IsEmpty());
      EXPECT_EQ(winsim::Processes().size(), processesBefore);
   }
   std::cout << "[faults] " << road.name << ": " << panics
             << " out-of-memory faults injected, each a MEM_ALLOC panic\n";
   RecordProperty("asprintf_panics", panics);
}

INSTANTIATE_TEST_SUITE_P(Roads, FaultSweep, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road> &info) {
                            return std::string(info.param.name);
                         });

}  // namespace
