/*
 * overlayFuzz.cpp --
 *
 *    The check's overlay against the machine it stands in front of. An
 *    input is a machine (its ANSI code page, its WOW64 kind, whether the
 *    service manager may be opened, keys and values, services, programs,
 *    devices) and a sequence of Windows calls with their arguments: the
 *    registry's opens, creates, queries, sets and closes in either view,
 *    ANSI and wide; the service manager's opens, queries and closes;
 *    processes created, handles closed; the system folder and the devices.
 *    The sequence runs through the overlay, then on the same machine
 *    straight. Call by call the two must answer the same: the result (a
 *    handle as present or not), the last error where the call failed (and
 *    after every registry call, which leaves it alone), the handles,
 *    counts, types, dispositions and every byte of the output buffers,
 *    which start filled with a sentinel. The overlay must leave the machine
 *    as it was, and no handle open once the sequence has closed its own.
 *
 *    Where the overlay departs from the machine on purpose, what it says
 *    instead is compared:
 *    - A process is planned, not started: the plan holds each line (and
 *      program) as given, where the machine records the line it started;
 *      the services that "net start" started on the machine are those the
 *      plan lists; where the service manager refuses the overlay, none is
 *      planned, and the plan tells what net start met instead. A service
 *      the overlay started answers running, but for the controls it
 *      accepts, which only the started service could tell. The handles and
 *      ids of a planned process are the overlay's own: compared as present
 *      only.
 *    - The starting folder of a process is not looked at (the logic starts
 *      its programs in the default one): the sequences give none.
 *    - Values written: on a machine without WOW64 views, each change the
 *      plan lists is the value the straight run left (and the value before
 *      it the one the machine began with).
 *    - Handles are the overlay's own: a closed one is never used again (its
 *      value may come back for another, as on Windows).
 */

#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "fuzzSupport.h"
#include "overlay.h"

namespace {

using namespace win;

const Calls kMachine = current;
const Calls &kOverlay = overlay::Over(kMachine);

const char kSystemDirectory[] = "C:\\Windows\\system32";
/* Enough for a road of the plug-in's, few enough for thousands of inputs a second. */
constexpr size_t kMostCalls = 24;
const char *const kServices[] = {"SBAutoConnSvc", "Spooler", "sbautoconnsvc2"};

/* Names and texts an input picks from, so that the calls meet what the machine holds. */
const char *const kKeyParts[] = {"SOFTWARE",    "software", "Scribant",    "SBAutoConnect",
                                 "WOW6432Node", "SYSTEM",   "Ports",       "x",
                                 "\xfc",        "\x83\x5c", "Wow6432node", ""};
const char *const kValueNames[] = {
    "",         "Host", "host", "ListenToWTS",        "Lang", "\xfc", "\x83\x5c",
    "\xe4\xf6", "A\\B", "x",    "ListenToWTSCreatCmd"};
const char *const kLines[] = {"C:\\Windows\\system32\\net.exe",
                              "net start SBAutoConnSvc",
                              "net start spooler",
                              "net.exe start sbautoconnsvc2",
                              "C:\\Tools\\a.exe /x",
                              "\"C:\\Program Files\\Missing\\h.exe\" /y",
                              "a.exe",
                              "net",
                              "C:\\Tools\\\x83\x5c.exe",
                              "\"C:\\Windows\\system32\\net.exe\" start SBAutoConnSvc",
                              ""};
const char *const kDevices[] = {"COM1", "com2", "LPT1", "COM10", "\xfc"};
const REGSAM kAccess[] = {KEY_READ,
                          KEY_WRITE,
                          KEY_READ | KEY_WRITE,
                          KEY_QUERY_VALUE,
                          KEY_SET_VALUE,
                          KEY_CREATE_SUB_KEY,
                          KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY,
                          0x80000000u /* GENERIC_READ */,
                          0x40000000u /* GENERIC_WRITE */,
                          0x02000000u /* MAXIMUM_ALLOWED */,
                          0xF003F /* KEY_ALL_ACCESS */,
                          0};
const REGSAM kViews[] = {0, 0, KEY_WOW64_64KEY, KEY_WOW64_32KEY, KEY_WOW64_64KEY | KEY_WOW64_32KEY};
const DWORD kTypes[] = {REG_SZ,    REG_SZ,     REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,
                        REG_DWORD, REG_BINARY, REG_NONE,      REG_QWORD,    0x1234};
const DWORD kServiceAccess[] = {SERVICE_QUERY_STATUS, SERVICE_QUERY_CONFIG,
                                SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, GENERIC_READ, 0};

enum Op : uint8_t {
   kOpen,
   kCreate,
   kQueryA,
   kQueryW,
   kSetA,
   kSetW,
   kRegClose,
   kOpenManager,
   kOpenService,
   kQueryStatus,
   kQueryConfig,
   kCloseService,
   kProcessA,
   kProcessW,
   kCloseHandle,
   kSystemDirectory_,
   kDevice,
   kOpCount
};

/* One call as the input gives it; what each field means is the op's. */
struct Call {
   Op op = kOpen;
   uint8_t handle = 0;
   uint8_t flags = 0;
   DWORD number = 0; /* access, type, size, ... */
   DWORD size = 0;
   std::string text;  /* a sub key, a value name, an application */
   std::string other; /* data, a command line */
   bool textNull = false;
   bool otherNull = false;
};

std::string Text(FuzzedDataProvider *input, const char *const *pool, size_t count) {
   uint8_t pick = input->ConsumeIntegral<uint8_t>();
   if (pick < 200) {
      return pool[pick % count];
   }
   return input->ConsumeRandomLengthString(16);
}

std::string KeyPath(FuzzedDataProvider *input) {
   std::string path;
   int parts = input->ConsumeIntegralInRange(0, 3);
   for (int i = 0; i < parts; i++) {
      if (i > 0 || input->ConsumeIntegral<uint8_t>() < 8) {
         path += '\\'; /* a leading one, or between two; an empty part when doubled */
      }
      path += Text(input, kKeyParts, sizeof kKeyParts / sizeof kKeyParts[0]);
   }
   if (parts > 0 && input->ConsumeIntegral<uint8_t>() < 16) {
      path += '\\';
   }
   return path;
}

Call Consume(FuzzedDataProvider *input) {
   Call call;
   call.op = static_cast<Op>(input->ConsumeIntegralInRange<int>(0, kOpCount - 1));
   call.handle = input->ConsumeIntegral<uint8_t>();
   call.flags = input->ConsumeIntegral<uint8_t>();
   switch (call.op) {
      case kOpen:
      case kCreate:
         call.text = KeyPath(input);
         call.textNull = (call.flags & 0x80) != 0 && call.text.empty();
         if ((call.flags & 0x40) != 0) {
            call.number = input->ConsumeIntegral<DWORD>();
         } else {
            call.number = input->PickValueInArray(
                kAccess); /* one after the other: the same calls whatever the compiler */
            call.number |= input->PickValueInArray(kViews);
         }
         break;
      case kQueryA:
      case kQueryW:
         call.text = Text(input, kValueNames, sizeof kValueNames / sizeof kValueNames[0]);
         call.textNull = (call.flags & 0x80) != 0;
         call.size = input->ConsumeIntegralInRange<DWORD>(0, 80);
         break;
      case kSetA:
      case kSetW:
         call.text = Text(input, kValueNames, sizeof kValueNames / sizeof kValueNames[0]);
         call.textNull = (call.flags & 0x80) != 0;
         call.number = input->PickValueInArray(kTypes);
         call.other = input->ConsumeRandomLengthString(48);
         call.otherNull = (call.flags & 0x40) != 0;
         call.size = static_cast<DWORD>(call.other.size());
         if ((call.flags & 0x30) == 0x10) {
            call.size = input->ConsumeIntegralInRange<DWORD>(0, call.size);
         }
         break;
      case kOpenManager:
         call.text = input->PickValueInArray<const char *>(
             {"ServicesActive", "servicesactive", "ServicesFailed", ""});
         call.textNull = (call.flags & 0x80) != 0;
         call.number = input->PickValueInArray<DWORD>({GENERIC_READ, 0x0001, 0xF003F, 0});
         break;
      case kOpenService:
         call.text = input->ConsumeIntegral<uint8_t>() < 200 ? kServices[call.flags % 3]
                                                             : input->ConsumeRandomLengthString(16);
         call.textNull = (call.flags & 0x80) != 0 && (call.flags & 0x40) != 0;
         call.number = input->PickValueInArray(kServiceAccess);
         break;
      case kQueryConfig:
         call.size = input->ConsumeIntegralInRange<DWORD>(0, 200);
         break;
      case kProcessA:
      case kProcessW:
         call.text = Text(input, kLines, sizeof kLines / sizeof kLines[0]);
         call.other = Text(input, kLines, sizeof kLines / sizeof kLines[0]);
         call.textNull = (call.flags & 0x01) == 0;
         call.otherNull = (call.flags & 0x06) == 0x06;
         break;
      case kSystemDirectory_:
         call.size = input->ConsumeIntegralInRange<DWORD>(0, 40);
         break;
      case kDevice:
         call.text = Text(input, kDevices, sizeof kDevices / sizeof kDevices[0]);
         call.textNull = (call.flags & 0x80) != 0;
         call.size = input->ConsumeIntegralInRange<DWORD>(0, 80);
         break;
      default:
         break;
   }
   return call;
}

/* The units of ANSI text, each byte one unit at least, so that a wide call gets text of its own. */
std::u16string WideOf(const std::string &text) {
   std::u16string wide;
   for (size_t i = 0; i + 1 < text.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                           static_cast<unsigned char>(text[i + 1]) << 8));
   }
   return wide;
}

/* A wide text of a pooled ANSI one: its ASCII as it is; any other byte as Latin-1 or raw units. */
std::u16string WideText(const std::string &text, uint8_t flags) {
   if ((flags & 0x08) != 0) {
      return WideOf(text);
   }
   std::u16string wide;
   for (unsigned char c : text) {
      wide.push_back(static_cast<char16_t>(c));
   }
   return wide;
}

enum class Kind { Key, Service, Process };

/* One run's handles, in the order answered; each run has its own values. */
struct Slot {
   void *value;
   Kind kind;
   bool open;
   std::string service; /* the service a handle was opened for */
};

/* What one run answered, call by call. */
struct Run {
   std::vector<Slot> slots;
   std::vector<std::string> answers;
   /* The lines of the processes created, as the call was given them (wide ones as UTF-16LE). */
   std::vector<std::string> lines;
   std::vector<bool> wideLines;
   std::vector<std::optional<std::string>> applications;
   /* The calls that asked the status of a service the overlay's net start started. */
   std::vector<bool> started;
};

/* Whether the overlay has started service with net start by now. */
bool StartedByOverlay(const std::string &service) {
   for (const std::string &started : overlay::CurrentPlan().services) {
      if (g_ascii_strcasecmp(started.c_str(), service.c_str()) == 0) {
         return true;
      }
   }
   return false;
}

const Slot *SlotOf(const Run &run, const void *handle) {
   for (const Slot &slot : run.slots) {
      if (slot.open && slot.value == handle) {
         return &slot;
      }
   }
   return nullptr;
}

void *HandleOf(const Run &run, uint8_t choice) {
   switch (choice) {
      case 0:
         return LocalMachine();
      case 1:
         return nullptr;
      case 2:
         return reinterpret_cast<void *>(static_cast<intptr_t>(-1)); /* the current process */
      case 3:
         return reinterpret_cast<void *>(static_cast<uintptr_t>(0x4243)); /* no handle */
      default:
         break;
   }
   size_t n = run.slots.size();
   for (size_t i = 0; i < n; i++) {
      const Slot &slot = run.slots[(choice + i) % n];
      if (slot.open) {
         return slot.value;
      }
   }
   return LocalMachine();
}

void Closed(Run *run, void *handle) {
   for (Slot &slot : run->slots) {
      if (slot.open && slot.value == handle) {
         slot.open = false;
      }
   }
}

void Add(std::string *answer, const char *name, uint64_t value) {
   *answer += name;
   *answer += '=';
   *answer += std::to_string(value);
   *answer += ' ';
}

void AddBytes(std::string *answer, const char *name, const void *data, size_t size) {
   static const char kHex[] = "0123456789abcdef";
   *answer += name;
   *answer += '=';
   for (size_t i = 0; i < size; i++) {
      uint8_t b = static_cast<const uint8_t *>(data)[i];
      *answer += kHex[b >> 4];
      *answer += kHex[b & 15];
   }
   *answer += ' ';
}

constexpr uint8_t kSentinel = 0xA5;
constexpr DWORD kNoError = 0xE0E0E0E0u;

/*
 * Plays one call on calls, adding what it answered to run; the overlay's
 * run (overlaid) notes the statuses of services it started.
 */
void Play(const Calls &c, const Call &call, bool overlaid, const Run &overlayRun, Run *run) {
   std::string answer = std::to_string(call.op) + ": ";
   void *handle = HandleOf(*run, call.handle);
   const char *text = call.textNull ? nullptr : call.text.c_str();
   std::u16string wideText = WideText(call.text, call.flags);
   const WCHAR *wide = call.textNull ? nullptr : wideText.c_str();
   bool failed = false;
   bool registry = false;
   c.SetLastError(kNoError);
   switch (call.op) {
      case kOpen:
      case kCreate: {
         registry = true;
         HKEY result = reinterpret_cast<HKEY>(kSentinel);
         DWORD disposition = kNoError;
         bool noResult = (call.flags & 0x0F) == 0x0F;
         bool withDisposition = (call.flags & 0x10) != 0;
         LONG rc = call.op == kOpen
                       ? c.RegOpenKeyExA(static_cast<HKEY>(handle), text, 0, call.number,
                                         noResult ? nullptr : &result)
                       : c.RegCreateKeyExA(static_cast<HKEY>(handle), text,
                                           (call.flags & 0x20) != 0 ? 1 : 0, nullptr, 0,
                                           call.number, nullptr, noResult ? nullptr : &result,
                                           withDisposition ? &disposition : nullptr);
         Add(&answer, "rc", static_cast<uint32_t>(rc));
         Add(&answer, "key",
             result == nullptr                             ? 0
             : result == reinterpret_cast<HKEY>(kSentinel) ? 1
                                                           : 2);
         Add(&answer, "disposition", disposition);
         if (rc == ERROR_SUCCESS && !noResult && result != nullptr) {
            run->slots.push_back(Slot{result, Kind::Key, true, std::string()});
         }
         break;
      }
      case kQueryA:
      case kQueryW: {
         registry = true;
         uint8_t data[96];
         memset(data, kSentinel, sizeof data);
         DWORD type = kNoError;
         DWORD size = call.size;
         DWORD reserved = 0;
         DWORD *reservedArg =
             (call.flags & 0x40) != 0 && (call.flags & 0x20) != 0 ? &reserved : nullptr;
         DWORD *typeArg = (call.flags & 0x01) != 0 ? nullptr : &type;
         BYTE *dataArg = (call.flags & 0x02) != 0 ? nullptr : data;
         DWORD *sizeArg = (call.flags & 0x06) == 0x04 ? nullptr : &size;
         LONG rc = call.op == kQueryA ? c.RegQueryValueExA(static_cast<HKEY>(handle), text,
                                                           reservedArg, typeArg, dataArg, sizeArg)
                                      : c.RegQueryValueExW(static_cast<HKEY>(handle), wide,
                                                           reservedArg, typeArg, dataArg, sizeArg);
         Add(&answer, "rc", static_cast<uint32_t>(rc));
         Add(&answer, "type", type);
         Add(&answer, "size", size);
         AddBytes(&answer, "data", data, sizeof data);
         break;
      }
      case kSetA:
      case kSetW: {
         registry = true;
         const BYTE *data =
             call.otherNull ? nullptr : reinterpret_cast<const BYTE *>(call.other.data());
         LONG rc = call.op == kSetA ? c.RegSetValueExA(static_cast<HKEY>(handle), text, 0,
                                                       call.number, data, call.size)
                                    : c.RegSetValueExW(static_cast<HKEY>(handle), wide, 0,
                                                       call.number, data, call.size);
         Add(&answer, "rc", static_cast<uint32_t>(rc));
         break;
      }
      case kRegClose: {
         registry = true;
         LONG rc = c.RegCloseKey(static_cast<HKEY>(handle));
         Add(&answer, "rc", static_cast<uint32_t>(rc));
         if (rc == ERROR_SUCCESS) {
            Closed(run, handle);
         }
         break;
      }
      case kOpenManager:
      case kOpenService: {
         SC_HANDLE opened =
             call.op == kOpenManager
                 ? c.OpenSCManagerA((call.flags & 0x01) != 0 ? "" : nullptr, text, call.number)
                 : c.OpenServiceA(static_cast<SC_HANDLE>(handle), text, call.number);
         failed = opened == nullptr;
         Add(&answer, "handle", opened != nullptr);
         if (opened != nullptr) {
            run->slots.push_back(Slot{opened, Kind::Service, true,
                                      call.op == kOpenService ? call.text : std::string()});
         }
         break;
      }
      case kQueryStatus: {
         SERVICE_STATUS status;
         memset(&status, kSentinel, sizeof status);
         BOOL ok = c.QueryServiceStatus(static_cast<SC_HANDLE>(handle),
                                        (call.flags & 0x01) != 0 ? nullptr : &status);
         failed = !ok;
         Add(&answer, "ok", static_cast<uint32_t>(ok));
         /*
          * A service the overlay started answers running, as one would once
          * net start has come back; what controls it accepts the overlay
          * cannot know.
          */
         size_t index = run->answers.size();
         if (overlaid) {
            const Slot *slot = SlotOf(*run, handle);
            run->started.resize(index + 1);
            run->started[index] = slot != nullptr && StartedByOverlay(slot->service);
         }
         if (index < overlayRun.started.size() && overlayRun.started[index]) {
            status.dwControlsAccepted = 0;
         }
         AddBytes(&answer, "status", &status, sizeof status);
         break;
      }
      case kQueryConfig: {
         alignas(QUERY_SERVICE_CONFIGA) uint8_t buffer[256];
         memset(buffer, kSentinel, sizeof buffer);
         DWORD needed = kNoError;
         auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGA *>(buffer);
         BOOL ok = c.QueryServiceConfigA(static_cast<SC_HANDLE>(handle),
                                         (call.flags & 0x01) != 0 ? nullptr : config, call.size,
                                         (call.flags & 0x02) != 0 ? nullptr : &needed);
         failed = !ok;
         Add(&answer, "ok", static_cast<uint32_t>(ok));
         Add(&answer, "needed", needed);
         if (ok) {
            /* The texts' pointers as places in the buffer, which differs from run to run. */
            char **texts[] = {&config->lpBinaryPathName, &config->lpLoadOrderGroup,
                              &config->lpDependencies, &config->lpServiceStartName,
                              &config->lpDisplayName};
            for (char **p : texts) {
               Add(&answer, "text",
                   static_cast<uint64_t>(reinterpret_cast<uint8_t *>(*p) - buffer));
               *p = nullptr;
            }
         }
         AddBytes(&answer, "config", buffer, sizeof buffer);
         break;
      }
      case kCloseService: {
         BOOL ok = c.CloseServiceHandle(static_cast<SC_HANDLE>(handle));
         failed = !ok;
         Add(&answer, "ok", static_cast<uint32_t>(ok));
         if (ok) {
            Closed(run, handle);
         }
         break;
      }
      case kProcessA:
      case kProcessW: {
         STARTUPINFOA startupA;
         STARTUPINFOW startupW;
         memset(&startupA, 0, sizeof startupA);
         memset(&startupW, 0, sizeof startupW);
         startupA.cb = sizeof startupA;
         startupW.cb = sizeof startupW;
         PROCESS_INFORMATION info;
         memset(&info, kSentinel, sizeof info);
         bool noStartup = (call.flags & 0x30) == 0x30;
         bool noInfo = (call.flags & 0xC0) == 0xC0;
         std::string line = call.other;
         std::u16string wideApplication = WideText(call.text, call.flags);
         std::u16string wideLine = WideText(call.other, call.flags);
         BOOL ok =
             call.op == kProcessA
                 ? c.CreateProcessA(text, call.otherNull ? nullptr : &line[0], nullptr, nullptr, 0,
                                    CREATE_NO_WINDOW, nullptr, nullptr,
                                    noStartup ? nullptr : &startupA, noInfo ? nullptr : &info)
                 : c.CreateProcessW(call.textNull ? nullptr : wideApplication.c_str(),
                                    call.otherNull ? nullptr : &wideLine[0], nullptr, nullptr, 0,
                                    CREATE_NO_WINDOW, nullptr, nullptr,
                                    noStartup ? nullptr : &startupW, noInfo ? nullptr : &info);
         failed = !ok;
         Add(&answer, "ok", static_cast<uint32_t>(ok));
         if (ok) {
            Add(&answer, "handles", (info.hProcess != nullptr) + (info.hThread != nullptr));
            Add(&answer, "ids", (info.dwProcessId != 0) + (info.dwThreadId != 0));
            run->slots.push_back(Slot{info.hProcess, Kind::Process, true, std::string()});
            run->slots.push_back(Slot{info.hThread, Kind::Process, true, std::string()});
            bool wideCall = call.op == kProcessW;
            /* As the call reads them: up to their first NUL. */
            std::string given = (call.otherNull ? call.text : call.other).c_str();
            std::u16string wideGiven = (call.otherNull ? wideApplication : wideLine).c_str();
            run->lines.push_back(wideCall
                                     ? std::string(reinterpret_cast<const char *>(wideGiven.data()),
                                                   2 * wideGiven.size())
                                     : given);
            run->wideLines.push_back(wideCall);
            std::optional<std::string> application;
            if (!call.textNull) {
               application =
                   wideCall ? std::string(reinterpret_cast<const char *>(wideApplication.data()),
                                          2 * wideApplication.size())
                            : call.text;
            }
            run->applications.push_back(application);
         } else {
            AddBytes(&answer, "info", &info, sizeof info);
         }
         break;
      }
      case kCloseHandle: {
         BOOL ok = c.CloseHandle(handle);
         failed = !ok;
         Add(&answer, "ok", static_cast<uint32_t>(ok));
         if (ok) {
            Closed(run, handle);
         }
         break;
      }
      case kSystemDirectory_: {
         char buffer[48];
         memset(buffer, kSentinel, sizeof buffer);
         UINT length =
             c.GetSystemDirectoryA((call.flags & 0x01) != 0 ? nullptr : buffer, call.size);
         failed = length == 0;
         Add(&answer, "length", length);
         AddBytes(&answer, "buffer", buffer, sizeof buffer);
         break;
      }
      case kDevice: {
         char buffer[96];
         memset(buffer, kSentinel, sizeof buffer);
         DWORD length =
             c.QueryDosDeviceA(text, (call.flags & 0x01) != 0 ? nullptr : buffer, call.size);
         failed = length == 0;
         Add(&answer, "length", length);
         AddBytes(&answer, "buffer", buffer, sizeof buffer);
         break;
      }
      default:
         break;
   }
   if (failed || registry) {
      Add(&answer, "error", c.GetLastError());
   }
   run->answers.push_back(answer);
}

/* Closes what a run left open, each with its own call: false when one would not close. */
bool CloseAll(const Calls &c, Run *run) {
   bool closed = true;
   for (Slot &slot : run->slots) {
      if (!slot.open) {
         continue;
      }
      switch (slot.kind) {
         case Kind::Key:
            closed = closed && c.RegCloseKey(static_cast<HKEY>(slot.value)) == ERROR_SUCCESS;
            break;
         case Kind::Service:
            closed = closed && c.CloseServiceHandle(static_cast<SC_HANDLE>(slot.value)) != 0;
            break;
         case Kind::Process:
            closed = closed && c.CloseHandle(slot.value) != 0;
            break;
      }
      slot.open = false;
   }
   return closed;
}

/*
 * Whether the machine's control API (UTF-8 names) means by path the key the
 * ANSI calls mean: ASCII, with no empty part.
 */
bool PlainPath(const std::string &path) {
   for (unsigned char ch : path) {
      if (ch >= 0x80) {
         return false;
      }
   }
   return !path.empty() && path[0] != '\\' && path.back() != '\\' &&
          path.find("\\\\") == std::string::npos;
}

/* The machine as an input begins it. */
void Build(FuzzedDataProvider *input) {
   winsim::System system;
   system.ansiCodePage = input->PickValueInArray<UINT>({1252, 1252, 932, 1251, 936});
   system.wow64 =
       input->PickValueInArray({winsim::System::Wow64::No, winsim::System::Wow64::Yes,
                                winsim::System::Wow64::Absent, winsim::System::Wow64::Fails});
   system.scManagerAccess = input->ConsumeIntegral<uint8_t>() >= 16;
   system.systemDirectory = kSystemDirectory;
   FUZZ_CHECK(winsim::SetSystem(system));
   uint8_t services = input->ConsumeIntegral<uint8_t>();
   for (size_t i = 0; i < 3; i++) {
      uint8_t state = (services >> (2 * i)) & 3;
      if (state != 0) {
         FUZZ_CHECK(winsim::SetService(kServices[i], state == 1   ? SERVICE_STOPPED
                                                     : state == 2 ? SERVICE_RUNNING
                                                                  : SERVICE_START_PENDING));
      }
   }
   FUZZ_CHECK(winsim::AddProgram("C:\\Windows\\system32\\net.exe"));
   FUZZ_CHECK(winsim::AddProgram("C:\\Tools\\a.exe"));
   FUZZ_CHECK(winsim::SetDevice("COM1", {"\\Device\\Serial0", "\\Device\\Old"}));
   FUZZ_CHECK(winsim::SetDevice("LPT1", {"\\Device\\Parallel0"}));
   int keys = input->ConsumeIntegralInRange(0, 4);
   for (int i = 0; i < keys; i++) {
      std::string path = KeyPath(input);
      if (!PlainPath(path)) {
         continue;
      }
      if (!winsim::CreateKey(path)) {
         continue;
      }
      int values = input->ConsumeIntegralInRange(0, 3);
      for (int v = 0; v < values; v++) {
         std::string name = kValueNames[input->ConsumeIntegralInRange<size_t>(0, 4)];
         winsim::Value value;
         value.type = input->PickValueInArray(kTypes);
         std::string bytes = input->ConsumeRandomLengthString(24);
         value.data.assign(bytes.begin(), bytes.end());
         winsim::SetValue(path, name, value);
      }
   }
}

struct State {
   std::vector<winsim::RegistryEntry> registry;
   std::vector<std::string> processes;
   std::vector<std::optional<DWORD>> services;
};

State StateNow() {
   State state{winsim::Registry(), winsim::Processes(), {}};
   for (const char *service : kServices) {
      state.services.push_back(winsim::ServiceState(service));
   }
   return state;
}

bool SameValue(const winsim::Value &value, const overlay::Value &held) {
   return value.type == held.type && std::string(value.data.begin(), value.data.end()) == held.data;
}

/* A value of a listing by its key and name, both ASCII, compared without regard to case. */
std::optional<winsim::Value> ValueIn(const std::vector<winsim::RegistryEntry> &registry,
                                     const std::string &key, const char *name) {
   for (const winsim::RegistryEntry &entry : registry) {
      if (entry.name && g_ascii_strcasecmp(entry.key.c_str(), key.c_str()) == 0 &&
          g_ascii_strcasecmp(entry.name->c_str(), name) == 0) {
         return entry.value;
      }
   }
   return std::nullopt;
}

void Report(const std::vector<Call> &calls, const Run &a, const Run &b, size_t i) {
   fprintf(stderr, "call %zu (op %d, handle %d, flags 0x%02x, text '%s', other '%s'):\n", i,
           static_cast<int>(calls[i].op), calls[i].handle, calls[i].flags, calls[i].text.c_str(),
           calls[i].other.c_str());
   fprintf(stderr, "  machine: %s\n  overlay: %s\n", a.answers[i].c_str(), b.answers[i].c_str());
}

}  // namespace

/* What the overlay holds, forgotten when an input ends: its allocations are freed within it. */
class OverlayScope {
 public:
   OverlayScope() {
      overlay::Reset();
   }
   ~OverlayScope() {
      overlay::Reset();
   }
   OverlayScope(const OverlayScope &) = delete;
   OverlayScope &operator=(const OverlayScope &) = delete;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Input scope;
   OverlayScope held;
   FuzzedDataProvider input(data, size);
   Build(&input);
   std::vector<Call> calls;
   while (input.remaining_bytes() > 0 && calls.size() < kMostCalls) {
      calls.push_back(Consume(&input));
   }
   State start = StateNow();

   Run b;
   for (const Call &call : calls) {
      Play(kOverlay, call, true, b, &b);
   }
   overlay::Plan plan = overlay::CurrentPlan();
   FUZZ_CHECK(CloseAll(kOverlay, &b));
   FUZZ_CHECK(overlay::OpenHandles() == 0);
   State after = StateNow();
   FUZZ_CHECK(fuzz::SameRegistry(after.registry, start.registry));
   FUZZ_CHECK(after.processes == start.processes);
   FUZZ_CHECK(after.services == start.services);
   FUZZ_CHECK(winsim::OpenHandles().empty());

   Run a;
   for (const Call &call : calls) {
      Play(kMachine, call, false, b, &a);
   }
   FUZZ_CHECK(CloseAll(kMachine, &a));
   FUZZ_CHECK(winsim::OpenHandles().empty());
   static const bool trace = getenv("SCRIBANT_FUZZ_TRACE") != nullptr; /* every call shown */
   for (size_t i = 0; i < calls.size(); i++) {
      if (trace) {
         Report(calls, a, b, i);
      }
      if (a.answers[i] != b.answers[i]) {
         Report(calls, a, b, i);
         FUZZ_CHECK(a.answers[i] == b.answers[i]);
      }
   }

   /* The plan's processes: the lines given, as the machine started them. */
   State end = StateNow();
   FUZZ_CHECK(plan.processes.size() == b.lines.size());
   FUZZ_CHECK(end.processes.size() == start.processes.size() + a.lines.size());
   for (size_t i = 0; i < plan.processes.size(); i++) {
      const overlay::Process &planned = plan.processes[i];
      std::string line(reinterpret_cast<const char *>(planned.commandLine.data()),
                       2 * planned.commandLine.size());
      if (b.wideLines[i]) {
         FUZZ_CHECK(line == b.lines[i]);
      } else {
         FUZZ_CHECK(planned.commandLine == overlay::WideOfAnsi(b.lines[i]));
         FUZZ_CHECK(end.processes[start.processes.size() + i] == a.lines[i]);
      }
      FUZZ_CHECK(planned.application.has_value() == b.applications[i].has_value());
   }
   /* The services net start started: the plan's. */
   for (size_t i = 0; i < 3; i++) {
      bool started = start.services[i] == SERVICE_STOPPED && end.services[i] == SERVICE_RUNNING;
      bool planned = false;
      for (const std::string &service : plan.services) {
         planned = planned || g_ascii_strcasecmp(service.c_str(), kServices[i]) == 0;
      }
      if (!winsim::GetSystem().scManagerAccess) {
         /* Unseen, the service is not planned to start: the plan says what net start met. */
         FUZZ_CHECK(!planned && (!started || plan.netStartMet.has_value()));
      } else {
         FUZZ_CHECK(started == planned);
      }
   }
   /* The plan's values: without WOW64 views, each as the machine was left and began. */
   if (winsim::GetSystem().wow64 == winsim::System::Wow64::Absent) {
      for (const overlay::RegistryChange &change : plan.registry) {
         gchar *name =
             g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(change.name.data()),
                             static_cast<glong>(change.name.size()), nullptr, nullptr, nullptr);
         std::string key = change.key.substr(strlen("HKEY_LOCAL_MACHINE\\"));
         /* The control API names a value in ANSI: ASCII names only. */
         if (name != nullptr && PlainPath(key) && PlainPath(std::string("x") + name)) {
            std::optional<winsim::Value> left = winsim::GetValue(key, name);
            FUZZ_CHECK(left.has_value() && SameValue(*left, change.after));
            std::optional<winsim::Value> began = ValueIn(start.registry, key, name);
            FUZZ_CHECK(began.has_value() == change.before.has_value());
            FUZZ_CHECK(!began || SameValue(*began, *change.before));
         }
         g_free(name);
      }
   }
   return 0;
}
