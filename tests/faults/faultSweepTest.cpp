/*
 * faultSweepTest.cpp --
 *
 *    Every platform call of every road, made to fail in turn. A road is run
 *    once on a fully set-up machine to count its calls of each operation;
 *    then, for each operation, each call index and each error that call can
 *    give on Windows, the road runs again with that one call failing. Each
 *    run must end normally, write exactly the log the failure calls for,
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
#include <regex>
#include <string>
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

class FaultSweep;

struct Road {
   const char *name;
   /* Brings the machine to where the road starts. */
   std::function<void(FaultSweep &)> prepare;
   /* The road; answers its answer (see Expect). */
   std::function<bool(FaultSweep &)> run;
   /* What the road must do with the nth call of op failing with error (nth 0: no fault). */
   std::function<bool(FaultSweep &, Op, uint64_t, win::LONG, Expect *)> expect;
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

   /* Prepares the machine, arms the faults, runs the road; the road's log is in log_. */
   Outcome RunRoad(const Road &road, Op op, uint64_t nth, win::LONG error, unsigned asprintfAt,
                   std::string *before, size_t *processesBefore) {
      Outcome outcome;
      Fresh();
      road.prepare(*this);
      log_.clear();
      *before = winsim::ExportReg();
      *processesBefore = winsim::Processes().size();
      winsim::ResetCounts();
      if (nth > 0) {
         winsim::FailCall(op, nth, error);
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
const std::string kPortKeyHandle =
    "key HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor "
    "For Corvane\\Ports\\SBGX:";
const std::string kAutoKeyHandle = "key HKLM\\SOFTWARE\\Scribant\\SBAutoConnect";

std::string PatchLine() {
   return Format("Writing '%s' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n",
                 kCreate2);
}

std::string Invoking(const char *command) {
   return Format("SBSync: invoking '%s'\n", command);
}

/* The registry view's lines with the first kernel32 lookup, or the IsWow64Process one, failing. */
Lines ViewLines(Op op, uint64_t nth) {
   if (op == Op::GetModuleHandleA && nth == 1) {
      return {Format("Registry redirect: found kernel32 %p\n", static_cast<void *>(nullptr))};
   }
   /* The pointers as this process sees them; asked before the road's machine is set up. */
   win::HMODULE module = win::GetModuleHandleA("kernel32.dll");
   void *isWow64 = nullptr;
   if (!(op == Op::GetProcAddress && nth == 1)) {
      isWow64 = reinterpret_cast<void *>(win::GetProcAddress(module, "IsWow64Process"));
   }
   return {Format("Registry redirect: found kernel32 %p\n", static_cast<void *>(module)),
           Format("Registry redirect: found IsWow64Process %p\n", isWow64),
           "Registry redirect: using 0x00000000\n"};
}

/* Service query failures: the line, or none. */
bool ServiceLine(Op op, uint64_t nth, win::LONG e, std::string *line) {
   if (nth != 1) {
      return false;
   }
   switch (op) {
      case Op::OpenSCManagerA:
         *line = Format("Service Manager open failed: %d\n", e);
         return true;
      case Op::OpenServiceA:
         *line = Format("Service 'SBAutoConnSvc' open failed: %d\n", e);
         return true;
      case Op::QueryServiceStatus:
         *line = Format("Could not query service status: 0x%08x", static_cast<unsigned>(e));
         return true;
      default:
         return false;
   }
}

/* The configuring road: OrvoOnLoad in "gxsvc". */
bool ExpectConfigure(FaultSweep &, Op op, uint64_t nth, win::LONG e, Expect *x) {
   Lines view = ViewLines(op, nth);
   Lines front = kBackend + Lines{kFound} + view;
   std::string patch = PatchLine();
   x->lang = "DEU";
   x->host = "COM2";
   x->create = kCreate2;
   x->answer = true;
   x->processes = {kNetStart};
   x->log = front + Lines{kHostLine, patch} + kBackend;
   auto declined = [x] {
      x->answer = false;
      x->processes.clear();
   };
   auto at = [op, nth](Op o, uint64_t n) { return op == o && nth == n; };
   if (nth == 0 || at(Op::QueryDosDeviceA, 1) || at(Op::IsWow64Process, 1) ||
       at(Op::GetModuleHandleA, 1) || at(Op::GetProcAddress, 1)) {
      return true; /* COM1 was no match anyway; a view of 0 either way */
   }
   if (at(Op::QueryDosDeviceA, 2)) {
      x->log = kBackend + Lines{"VPrint: Guest OS has no matching COM port.\n",
                                "OS has no COM port configured for serial1\n"};
      x->lang = "ENU";
      x->host = "COM1";
      x->create = kCreate1;
      declined();
   } else if (at(Op::RegOpenKeyExA, 1)) {
      x->log = front +
               Lines{Format("Could not open registry path: SOFTWARE\\Scribant, ret = %d\n", e),
                     kHostLine, patch} +
               kBackend;
      x->lang = "ENU";
   } else if (at(Op::GetModuleHandleA, 2) || at(Op::GetProcAddress, 2)) {
      x->lang = "ENU"; /* the language is not learned */
   } else if (at(Op::RegSetValueExA, 1)) {
      x->log =
          front +
          Lines{"Could not set the language registry entry for Scribant.\n", kHostLine, patch} +
          kBackend;
      x->lang = "ENU";
   } else if (at(Op::RegCloseKey, 1)) {
      x->leaked = "key HKLM\\SOFTWARE\\Scribant";
   } else if (at(Op::RegCreateKeyExA, 1)) {
      x->log = front + Lines{kPortError, patch};
      x->host = "COM1";
      declined();
   } else if (at(Op::RegSetValueExA, 2)) {
      x->log = front + Lines{kHostLine, kPortError, patch};
      x->host = "COM1";
      declined();
   } else if (at(Op::RegCloseKey, 2)) {
      x->leaked = kPortKeyHandle;
   } else if (at(Op::RegOpenKeyExA, 2)) {
      x->log = front + Lines{kHostLine, kAutoError};
      x->create = kCreate1;
      declined();
   } else if (at(Op::RegQueryValueExA, 1)) {
      x->log =
          front + Lines{kHostLine,
                        Format("Failed to query autoconn value: err %d, type 0, len 1024\n", e),
                        kAutoError};
      x->create = kCreate1;
      declined();
   } else if (at(Op::RegSetValueExA, 3)) {
      x->log = front + Lines{kHostLine, patch, kAutoError};
      x->create = kCreate1;
      declined();
   } else if (at(Op::RegCloseKey, 3)) {
      x->leaked = kAutoKeyHandle;
   } else if (at(Op::GetSystemDirectoryA, 1) || at(Op::CreateProcessA, 1)) {
      x->log.push_back(Format("Could not create process for starting Scribant. error = %d\n", e));
      x->processes.clear();
   } else if (at(Op::CloseHandle, 1)) {
      x->leaked = std::string("thread ") + kNet;
   } else if (at(Op::CloseHandle, 2)) {
      x->leaked = std::string("process ") + kNet;
   } else {
      return false;
   }
   return true;
}

/*
 * SBSync's calls when it runs command after the service query: the nth
 * calls of the query's operations are those given by first (0 or 1 before).
 */
bool ExpectSync(Op op, uint64_t nth, uint64_t keyCalls, const char *command, Expect *x,
                Lines *tail) {
   auto at = [op, nth](Op o, uint64_t n) { return op == o && nth == n; };
   if (at(Op::RegOpenKeyExA, keyCalls) || at(Op::RegQueryValueExA, keyCalls)) {
      *tail = {kInvokeFailed};
      x->processes.clear();
   } else if (at(Op::CreateProcessA, 1)) {
      *tail = {Invoking(command), kInvokeFailed};
      x->processes.clear();
   } else if (at(Op::RegCloseKey, keyCalls)) {
      x->leaked = kAutoKeyHandle;
   } else if (at(Op::CloseHandle, 1)) {
      x->leaked = std::string("thread ") + kConnector;
   } else if (at(Op::CloseHandle, 2)) {
      x->leaked = std::string("process ") + kConnector;
   } else if (at(Op::CloseServiceHandle, 1)) {
      x->leaked = "service SBAutoConnSvc";
   } else if (at(Op::CloseServiceHandle, 2)) {
      x->leaked = "scmanager";
   } else {
      return false;
   }
   return true;
}

/* The session road: OrvoOnLoad in "gxusr", the service running. */
bool ExpectSession(FaultSweep &, Op op, uint64_t nth, win::LONG e, Expect *x) {
   x->lang = "ENU";
   x->host = "COM1";
   x->create = kCreate1;
   x->answer = true;
   x->processes = {kCreate1};
   std::string mode = "SBIsAuto: Read ListenToWTS: 0\n";
   Lines tail = {Invoking(kCreate1)};
   std::string service;
   bool known = true;
   if (nth == 0 || (op == Op::IsWow64Process && nth == 1) ||
       (op == Op::GetModuleHandleA && nth == 1) || (op == Op::GetProcAddress && nth == 1)) {
   } else if ((op == Op::RegOpenKeyExA || op == Op::RegQueryValueExA) && nth == 1) {
      mode = "SBIsAuto: failed to read\n";
   } else if (op == Op::RegCloseKey && nth == 1) {
      x->leaked = kAutoKeyHandle;
   } else if (ServiceLine(op, nth, e, &service)) {
      tail = {service};
      x->processes.clear();
      x->timer = true;
   } else {
      known = ExpectSync(op, nth, 2, kCreate1, x, &tail);
   }
   x->log = kBackend + ViewLines(op, nth) + Lines{mode} + tail;
   return known;
}

/*
 * A service query and then, when it finds the service running, command run
 * by SBSync: a poll tick (the create command; a failed query keeps the
 * timer) or the user container's shutdown (the delete command).
 */
bool ExpectQueryThenSync(Op op, uint64_t nth, win::LONG e, const char *command, bool tick,
                         Expect *x) {
   x->lang = "ENU";
   x->host = "COM1";
   x->create = kCreate1;
   x->answer = !tick; /* a tick that finishes removes its source */
   x->processes = {command};
   x->log = {Invoking(command)};
   std::string service;
   if (nth == 0) {
      return true;
   }
   if (ServiceLine(op, nth, e, &service)) {
      x->log = {service};
      x->processes.clear();
      x->answer = true;
      x->timer = tick;
      return true;
   }
   return ExpectSync(op, nth, 1, command, x, &x->log);
}

bool ExpectTick(FaultSweep &, Op op, uint64_t nth, win::LONG e, Expect *x) {
   return ExpectQueryThenSync(op, nth, e, kCreate1, true, x);
}

bool ExpectUserShutdown(FaultSweep &, Op op, uint64_t nth, win::LONG e, Expect *x) {
   return ExpectQueryThenSync(op, nth, e, kDelete, false, x);
}

/* Shutdown of the system-service container: nothing at all. */
bool ExpectServiceShutdown(FaultSweep &, Op, uint64_t nth, win::LONG, Expect *x) {
   x->lang = "DEU";
   x->host = "COM2";
   x->create = kCreate2;
   return nth == 0;
}

bool Shutdown(FaultSweep &t) {
   SBOnShutdown(nullptr, &t.ctx_, nullptr);
   return true;
}

const Road kRoads[] = {
    {"OnLoadGxsvc", [](FaultSweep &) {}, [](FaultSweep &t) { return t.Load("gxsvc") != nullptr; },
     ExpectConfigure},
    {"OnLoadGxusr", [](FaultSweep &) { winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING); },
     [](FaultSweep &t) { return t.Load("gxusr") != nullptr; }, ExpectSession},
    {"PollTick",
     [](FaultSweep &t) {
        ASSERT_NE(t.Load("gxusr"), nullptr);
        ASSERT_NE(pollTimer, nullptr);
        winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
     },
     [](FaultSweep &t) { return SBConnectTimerFired(&t.ctx_) != FALSE; }, ExpectTick},
    {"ShutdownGxusr",
     [](FaultSweep &t) {
        winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
        ASSERT_NE(t.Load("gxusr"), nullptr);
     },
     Shutdown, ExpectUserShutdown},
    {"ShutdownGxsvc", [](FaultSweep &t) { ASSERT_NE(t.Load("gxsvc"), nullptr); }, Shutdown,
     ExpectServiceShutdown},
};

TEST_P(FaultSweep, EveryFailingCallIsSurvived) {
   const Road &road = GetParam();
   std::string before;
   size_t processesBefore = 0;

   /* The road without a fault, and its calls of each operation. */
   Outcome outcome = RunRoad(road, Op::Count_, 0, 0, 0, &before, &processesBefore);
   std::map<Op, uint64_t> counts;
   for (size_t i = 0; i < static_cast<size_t>(Op::Count_); i++) {
      Op op = static_cast<Op>(i);
      if (winsim::CallCount(op) > 0) {
         counts[op] = winsim::CallCount(op);
      }
   }
   Expect baseline;
   ASSERT_TRUE(road.expect(*this, Op::Count_, 0, 0, &baseline));
   Check(baseline, outcome, before, processesBefore);
   ASSERT_FALSE(HasFailure()) << "the road without a fault";

   int injected = 0;
   int survived = 0;
   for (const auto &entry : counts) {
      for (uint64_t nth = 1; nth <= entry.second; nth++) {
         for (win::LONG error : ErrorsOf(entry.first)) {
            SCOPED_TRACE(Format("%s call %u failing with %d", winsim::OpName(entry.first),
                                static_cast<unsigned>(nth), error));
            Expect expect;
            int failuresBefore = Failures();
            if (!road.expect(*this, entry.first, nth, error, &expect)) {
               ADD_FAILURE() << "no expectation for this call: the road makes a call it did not";
               continue;
            }
            injected++;
            outcome = RunRoad(road, entry.first, nth, error, 0, &before, &processesBefore);
            Check(expect, outcome, before, processesBefore);
            if (Failures() == failuresBefore) {
               survived++;
            }
         }
      }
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
   Expect baseline;
   ASSERT_TRUE(road.expect(*this, Op::Count_, 0, 0, &baseline));
   const std::regex panicLine("MEM_ALLOC .*scribant\\.cpp:[0-9]+\n");

   int panics = 0;
   for (unsigned nth = 1;; nth++) {
      SCOPED_TRACE(Format("Str_Asprintf call %u out of memory", nth));
      Outcome outcome = RunRoad(road, Op::Count_, 0, 0, nth, &before, &processesBefore);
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
