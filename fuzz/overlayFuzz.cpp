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

#include <algorithm>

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

/* The longest text a call is given: three parts of a key path, a pooled command line. */
constexpr size_t kLongestText = 80;

/* Wide text of a call, made once from its ANSI text: NUL-terminated, units as made. */
struct WideBuffer {
   WCHAR units[kLongestText + 1];
   size_t length;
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
   /* The wide calls' forms of text and other (see WideText). */
   WideBuffer wideText;
   WideBuffer wideOther;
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

/* The units of ANSI text, each byte one unit at least, so that a wide call gets text of its own. */
void WideOf(const std::string &text, WideBuffer *wide) {
   wide->length = 0;
   for (size_t i = 0; i + 1 < text.size(); i += 2) {
      wide->units[wide->length++] = static_cast<char16_t>(
          static_cast<unsigned char>(text[i]) | static_cast<unsigned char>(text[i + 1]) << 8);
   }
   wide->units[wide->length] = u'\0';
}

/* A wide text of a pooled ANSI one: its ASCII as it is; any other byte as Latin-1 or raw units. */
void WideText(const std::string &text, uint8_t flags, WideBuffer *wide) {
   FUZZ_CHECK(text.size() <= kLongestText);
   if ((flags & 0x08) != 0) {
      WideOf(text, wide);
      return;
   }
   wide->length = 0;
   for (unsigned char c : text) {
      wide->units[wide->length++] = static_cast<char16_t>(c);
   }
   wide->units[wide->length] = u'\0';
}

/* Reads one call from the input into call, which the input's calls start as made. */
void Consume(FuzzedDataProvider *input, Call *out) {
   Call &call = *out;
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
   /* Made here once, not by each run's call. */
   if (call.op == kQueryW || call.op == kSetW || call.op == kProcessW) {
      WideText(call.text, call.flags, &call.wideText);
   }
   if (call.op == kProcessW) {
      WideText(call.other, call.flags, &call.wideOther);
   }
}

enum class Kind { Key, Service, Process };

/* One run's handles, in the order answered; each run has its own values. */
struct Slot {
   void *value;
   Kind kind;
   bool open;
   const char *service; /* the service a handle was opened for, or "" */
};

/* What a call's answer holds, in the order added: each a number or the bytes of a buffer. */
enum Field : uint8_t {
   kRc,
   kKeyField,
   kDisposition,
   kType,
   kSize,
   kData,
   kHandle,
   kOk,
   kStatus,
   kNeeded,
   kText,
   kConfig,
   kHandles,
   kIds,
   kInfo,
   kLength,
   kBuffer,
   kError,
   kFieldCount
};
const char *const kFieldNames[kFieldCount] = {
    "rc",     "key",  "disposition", "type",    "size", "data", "handle", "ok",     "status",
    "needed", "text", "config",      "handles", "ids",  "info", "length", "buffer", "error"};

/* The most a call's answer holds: a service's configuration buffer and its numbers. */
constexpr size_t kLongestAnswer = 512;

/*
 * What one call answered: its op, then each field as its number and a
 * value of 8 bytes or a count of 2 bytes and the bytes; two answers are
 * the same when their bytes are.
 */
struct Answer {
   uint8_t bytes[kLongestAnswer];
   size_t size;
};

/* What one run answered, call by call. */
struct Run {
   Slot slots[2 * kMostCalls]; /* a process has two handles */
   size_t slotCount = 0;
   Answer answers[kMostCalls];
   size_t answerCount = 0;
   /* The calls that created a process, in order: the lines they were given are theirs. */
   const Call *created[kMostCalls];
   size_t createdCount = 0;
   /* The calls that asked the status of a service the overlay's net start started. */
   bool started[kMostCalls] = {};
};

/* A run as no call has answered yet. */
void Empty(Run *run) {
   run->slotCount = 0;
   run->answerCount = 0;
   run->createdCount = 0;
   std::fill(std::begin(run->started), std::end(run->started), false);
}

/* Whether the overlay has started service with net start by now. */
bool StartedByOverlay(const char *service) {
   for (const std::string &started : overlay::CurrentPlan().services) {
      if (g_ascii_strcasecmp(started.c_str(), service) == 0) {
         return true;
      }
   }
   return false;
}

const Slot *SlotOf(const Run &run, const void *handle) {
   for (size_t i = 0; i < run.slotCount; i++) {
      if (run.slots[i].open && run.slots[i].value == handle) {
         return &run.slots[i];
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
   size_t n = run.slotCount;
   for (size_t i = 0; i < n; i++) {
      const Slot &slot = run.slots[(choice + i) % n];
      if (slot.open) {
         return slot.value;
      }
   }
   return LocalMachine();
}

void AddSlot(Run *run, void *value, Kind kind, const char *service) {
   FUZZ_CHECK(run->slotCount < sizeof run->slots / sizeof run->slots[0]);
   run->slots[run->slotCount++] = Slot{value, kind, true, service};
}

void Closed(Run *run, void *handle) {
   for (size_t i = 0; i < run->slotCount; i++) {
      Slot &slot = run->slots[i];
      if (slot.open && slot.value == handle) {
         slot.open = false;
      }
   }
}

void Put(Answer *answer, const void *data, size_t size) {
   FUZZ_CHECK(answer->size + size <= sizeof answer->bytes);
   memcpy(answer->bytes + answer->size, data, size);
   answer->size += size;
}

/* A number as its field and its 8 bytes in this machine's order (both runs' answers alike). */
void Add(Answer *answer, Field field, uint64_t value) {
   uint8_t bytes[9] = {field};
   memcpy(bytes + 1, &value, sizeof value);
   Put(answer, bytes, sizeof bytes);
}

void AddBytes(Answer *answer, Field field, const void *data, size_t size) {
   uint8_t head[3] = {field, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
   Put(answer, head, sizeof head);
   Put(answer, data, size);
}

bool SameAnswer(const Answer &a, const Answer &b) {
   return a.size == b.size && memcmp(a.bytes, b.bytes, a.size) == 0;
}

/* An answer as text: the op, then name=value, bytes in hex. */
std::string AnswerText(const Answer &answer) {
   static const char kHex[] = "0123456789abcdef";
   std::string text = answer.size > 0 ? std::to_string(answer.bytes[0]) + ": " : std::string();
   for (size_t at = 1; at < answer.size;) {
      uint8_t field = answer.bytes[at++];
      text += field < kFieldCount ? kFieldNames[field] : "?";
      text += '=';
      if (field == kData || field == kStatus || field == kConfig || field == kInfo ||
          field == kBuffer) {
         size_t size = answer.bytes[at] | static_cast<size_t>(answer.bytes[at + 1]) << 8;
         at += 2;
         for (size_t i = 0; i < size && at < answer.size; i++, at++) {
            text += kHex[answer.bytes[at] >> 4];
            text += kHex[answer.bytes[at] & 15];
         }
      } else {
         uint64_t value = 0;
         memcpy(&value, answer.bytes + at, std::min(sizeof value, answer.size - at));
         at += sizeof value;
         text += std::to_string(value);
      }
      text += ' ';
   }
   return text;
}

constexpr uint8_t kSentinel = 0xA5;
constexpr DWORD kNoError = 0xE0E0E0E0u;

/*
 * Plays one call on calls, adding what it answered to run; the overlay's
 * run (overlaid) notes the statuses of services it started.
 */
void Play(const Calls &c, const Call &call, bool overlaid, const Run &overlayRun, Run *run) {
   FUZZ_CHECK(run->answerCount < kMostCalls);
   Answer *answer = &run->answers[run->answerCount];
   answer->size = 0;
   uint8_t op = call.op;
   Put(answer, &op, 1);
   void *handle = HandleOf(*run, call.handle);
   const char *text = call.textNull ? nullptr : call.text.c_str();
   const WCHAR *wide = call.textNull ? nullptr : call.wideText.units;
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
         Add(answer, kRc, static_cast<uint32_t>(rc));
         Add(answer, kKeyField,
             result == nullptr                             ? 0
             : result == reinterpret_cast<HKEY>(kSentinel) ? 1
                                                           : 2);
         Add(answer, kDisposition, disposition);
         if (rc == ERROR_SUCCESS && !noResult && result != nullptr) {
            AddSlot(run, result, Kind::Key, "");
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
         Add(answer, kRc, static_cast<uint32_t>(rc));
         Add(answer, kType, type);
         Add(answer, kSize, size);
         AddBytes(answer, kData, data, sizeof data);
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
         Add(answer, kRc, static_cast<uint32_t>(rc));
         break;
      }
      case kRegClose: {
         registry = true;
         LONG rc = c.RegCloseKey(static_cast<HKEY>(handle));
         Add(answer, kRc, static_cast<uint32_t>(rc));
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
         Add(answer, kHandle, opened != nullptr);
         if (opened != nullptr) {
            AddSlot(run, opened, Kind::Service, call.op == kOpenService ? call.text.c_str() : "");
         }
         break;
      }
      case kQueryStatus: {
         SERVICE_STATUS status;
         memset(&status, kSentinel, sizeof status);
         BOOL ok = c.QueryServiceStatus(static_cast<SC_HANDLE>(handle),
                                        (call.flags & 0x01) != 0 ? nullptr : &status);
         failed = !ok;
         Add(answer, kOk, static_cast<uint32_t>(ok));
         /*
          * A service the overlay started answers running, as one would once
          * net start has come back; what controls it accepts the overlay
          * cannot know.
          */
         size_t index = run->answerCount;
         if (overlaid) {
            const Slot *slot = SlotOf(*run, handle);
            run->started[index] = slot != nullptr && StartedByOverlay(slot->service);
         }
         if (overlayRun.started[index]) {
            status.dwControlsAccepted = 0;
         }
         AddBytes(answer, kStatus, &status, sizeof status);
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
         Add(answer, kOk, static_cast<uint32_t>(ok));
         Add(answer, kNeeded, needed);
         if (ok) {
            /* The texts' pointers as places in the buffer, which differs from run to run. */
            char **texts[] = {&config->lpBinaryPathName, &config->lpLoadOrderGroup,
                              &config->lpDependencies, &config->lpServiceStartName,
                              &config->lpDisplayName};
            for (char **p : texts) {
               Add(answer, kText, static_cast<uint64_t>(reinterpret_cast<uint8_t *>(*p) - buffer));
               *p = nullptr;
            }
         }
         AddBytes(answer, kConfig, buffer, sizeof buffer);
         break;
      }
      case kCloseService: {
         BOOL ok = c.CloseServiceHandle(static_cast<SC_HANDLE>(handle));
         failed = !ok;
         Add(answer, kOk, static_cast<uint32_t>(ok));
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
         /* The line in a buffer of the call's own, which it may write. */
         char line[kLongestText + 1];
         WCHAR wideLine[kLongestText + 1];
         FUZZ_CHECK(call.other.size() <= kLongestText);
         if (call.op == kProcessA) {
            memcpy(line, call.other.c_str(), call.other.size() + 1);
         } else {
            memcpy(wideLine, call.wideOther.units, sizeof wideLine);
         }
         BOOL ok =
             call.op == kProcessA
                 ? c.CreateProcessA(text, call.otherNull ? nullptr : line, nullptr, nullptr, 0,
                                    CREATE_NO_WINDOW, nullptr, nullptr,
                                    noStartup ? nullptr : &startupA, noInfo ? nullptr : &info)
                 : c.CreateProcessW(call.textNull ? nullptr : call.wideText.units,
                                    call.otherNull ? nullptr : wideLine, nullptr, nullptr, 0,
                                    CREATE_NO_WINDOW, nullptr, nullptr,
                                    noStartup ? nullptr : &startupW, noInfo ? nullptr : &info);
         failed = !ok;
         Add(answer, kOk, static_cast<uint32_t>(ok));
         if (ok) {
            Add(answer, kHandles, (info.hProcess != nullptr) + (info.hThread != nullptr));
            Add(answer, kIds, (info.dwProcessId != 0) + (info.dwThreadId != 0));
            AddSlot(run, info.hProcess, Kind::Process, "");
            AddSlot(run, info.hThread, Kind::Process, "");
            run->created[run->createdCount++] = &call;
         } else {
            AddBytes(answer, kInfo, &info, sizeof info);
         }
         break;
      }
      case kCloseHandle: {
         BOOL ok = c.CloseHandle(handle);
         failed = !ok;
         Add(answer, kOk, static_cast<uint32_t>(ok));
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
         Add(answer, kLength, length);
         AddBytes(answer, kBuffer, buffer, sizeof buffer);
         break;
      }
      case kDevice: {
         char buffer[96];
         memset(buffer, kSentinel, sizeof buffer);
         DWORD length =
             c.QueryDosDeviceA(text, (call.flags & 0x01) != 0 ? nullptr : buffer, call.size);
         failed = length == 0;
         Add(answer, kLength, length);
         AddBytes(answer, kBuffer, buffer, sizeof buffer);
         break;
      }
      default:
         break;
   }
   if (failed || registry) {
      Add(answer, kError, c.GetLastError());
   }
   run->answerCount++;
}

/* Closes what a run left open, each with its own call: false when one would not close. */
bool CloseAll(const Calls &c, Run *run) {
   bool closed = true;
   for (size_t i = 0; i < run->slotCount; i++) {
      Slot &slot = run->slots[i];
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

/* The machine as an input begins it: its settings and the state each service was given. */
struct Began {
   winsim::System system;
   std::optional<DWORD> services[3];
};

/* Builds the machine an input begins with. */
void Build(FuzzedDataProvider *input, Began *began) {
   winsim::System &system = began->system;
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
         began->services[i] = state == 1   ? SERVICE_STOPPED
                              : state == 2 ? SERVICE_RUNNING
                                           : SERVICE_START_PENDING;
         FUZZ_CHECK(winsim::SetService(kServices[i], *began->services[i]));
      }
   }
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

/* Whether each service is in the state the machine began with. */
bool ServicesAsBegan(const Began &began) {
   for (size_t i = 0; i < 3; i++) {
      if (winsim::ServiceState(kServices[i]) != began.services[i]) {
         return false;
      }
   }
   return true;
}

bool SameValue(const winsim::Value &value, const overlay::Value &held) {
   return value.type == held.type && value.data.size() == held.data.size() &&
          std::equal(value.data.begin(), value.data.end(), held.data.begin(),
                     [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

/*
 * A value the plan changed as the control API names it: its key and name
 * in ASCII, where the call named them so (false otherwise).
 */
bool PlainValue(const overlay::RegistryChange &change, std::string *key, std::string *name) {
   gchar *utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(change.name.data()),
                                 static_cast<glong>(change.name.size()), nullptr, nullptr, nullptr);
   *key = change.key.substr(strlen("HKEY_LOCAL_MACHINE\\"));
   /* The control API names a value in ANSI: ASCII names only. */
   bool plain = utf8 != nullptr && PlainPath(*key) && PlainPath(std::string("x") + utf8);
   if (plain) {
      *name = utf8;
   }
   g_free(utf8);
   return plain;
}

void Report(const Call *calls, const Run &a, const Run &b, size_t i) {
   fprintf(stderr, "call %zu (op %d, handle %d, flags 0x%02x, text '%s', other '%s'):\n", i,
           static_cast<int>(calls[i].op), calls[i].handle, calls[i].flags, calls[i].text.c_str(),
           calls[i].other.c_str());
   fprintf(stderr, "  machine: %s\n  overlay: %s\n", AnswerText(a.answers[i]).c_str(),
           AnswerText(b.answers[i]).c_str());
}

/* The line a process was created with as the call read it: to its first NUL. */
const std::string &GivenLine(const Call &call) {
   return call.otherNull ? call.text : call.other;
}
const WideBuffer &GivenWideLine(const Call &call) {
   return call.otherNull ? call.wideText : call.wideOther;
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

/* What every input's machine holds before its own state: programs and devices, kept once. */
const winsim::MachineSnapshot &Fixture() {
   static const winsim::MachineSnapshot fixture = [] {
      winsim::UseMemory();
      FUZZ_CHECK(winsim::AddProgram("C:\\Windows\\system32\\net.exe"));
      FUZZ_CHECK(winsim::AddProgram("C:\\Tools\\a.exe"));
      FUZZ_CHECK(winsim::SetDevice("COM1", {"\\Device\\Serial0", "\\Device\\Old"}));
      FUZZ_CHECK(winsim::SetDevice("LPT1", {"\\Device\\Parallel0"}));
      return winsim::SnapshotMachine();
   }();
   return fixture;
}

/*
 * One input's machine: the fixture when it begins, and the fixture again
 * when it ends, so that what the input made the machine hold is freed
 * within it (as fuzz::Input does with a fresh machine).
 */
class FixtureScope {
 public:
   FixtureScope() {
      Fixture(); /* the machine holds it once made, or since the last input ended */
   }
   ~FixtureScope() {
      /* A sequence cut short may leave handles open: the machine is then started afresh. */
      if (!winsim::RestoreMachine(Fixture())) {
         winsim::UseMemory();
         FUZZ_CHECK(winsim::RestoreMachine(Fixture()));
      }
   }
   FixtureScope(const FixtureScope &) = delete;
   FixtureScope &operator=(const FixtureScope &) = delete;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   FixtureScope scope;
   OverlayScope held;
   FuzzedDataProvider input(data, size);
   Began began;
   Build(&input, &began);
   Call calls[kMostCalls];
   size_t count = 0;
   while (input.remaining_bytes() > 0 && count < kMostCalls) {
      Consume(&input, &calls[count++]);
   }
   winsim::RegistrySnapshot registry = winsim::SnapshotRegistry();
   std::vector<std::string> processes = winsim::Processes();

   /*
    * Both runs' answers, which are large and hold no memory of their own:
    * kept, emptied (an answer's bytes are written before they are read).
    */
   static Run runs[2];
   Run &a = runs[0];
   Run &b = runs[1];
   Empty(&a);
   Empty(&b);
   for (size_t i = 0; i < count; i++) {
      Play(kOverlay, calls[i], true, b, &b);
   }
   overlay::Plan plan = overlay::CurrentPlan();
   FUZZ_CHECK(CloseAll(kOverlay, &b));
   FUZZ_CHECK(overlay::OpenHandles() == 0);
   FUZZ_CHECK(winsim::RegistryIs(registry));
   FUZZ_CHECK(winsim::Processes() == processes);
   FUZZ_CHECK(ServicesAsBegan(began));
   FUZZ_CHECK(winsim::OpenHandles().empty());
   /* The values the plan changed as the machine began (which it still is), where it can tell. */
   bool views = began.system.wow64 != winsim::System::Wow64::Absent;
   std::vector<std::optional<winsim::Value>> before(views ? 0 : plan.registry.size());
   for (size_t i = 0; i < before.size(); i++) {
      std::string key, name;
      if (PlainValue(plan.registry[i], &key, &name)) {
         before[i] = winsim::GetValue(key, name);
      }
   }

   for (size_t i = 0; i < count; i++) {
      Play(kMachine, calls[i], false, b, &a);
   }
   FUZZ_CHECK(CloseAll(kMachine, &a));
   FUZZ_CHECK(winsim::OpenHandles().empty());
   static const bool trace = getenv("SCRIBANT_FUZZ_TRACE") != nullptr; /* every call shown */
   for (size_t i = 0; i < count; i++) {
      if (trace) {
         Report(calls, a, b, i);
      }
      if (!SameAnswer(a.answers[i], b.answers[i])) {
         Report(calls, a, b, i);
         FUZZ_CHECK(SameAnswer(a.answers[i], b.answers[i]));
      }
   }

   /* The plan's processes: the lines given, as the machine started them. */
   std::vector<std::string> started = winsim::Processes();
   FUZZ_CHECK(plan.processes.size() == b.createdCount && a.createdCount == b.createdCount);
   FUZZ_CHECK(started.size() == processes.size() + a.createdCount);
   for (size_t i = 0; i < plan.processes.size(); i++) {
      const overlay::Process &planned = plan.processes[i];
      const Call &call = *b.created[i];
      if (call.op == kProcessW) {
         const WideBuffer &given = GivenWideLine(call);
         FUZZ_CHECK(planned.commandLine == given.units);
      } else {
         FUZZ_CHECK(planned.commandLine == overlay::WideOfAnsi(GivenLine(call).c_str()));
         FUZZ_CHECK(started[processes.size() + i] == GivenLine(*a.created[i]).c_str());
      }
      FUZZ_CHECK(planned.application.has_value() == !call.textNull);
   }
   /* The services net start started: the plan's. */
   for (size_t i = 0; i < 3; i++) {
      bool startedByNet = began.services[i] == SERVICE_STOPPED &&
                          winsim::ServiceState(kServices[i]) == SERVICE_RUNNING;
      bool planned = false;
      for (const std::string &service : plan.services) {
         planned = planned || g_ascii_strcasecmp(service.c_str(), kServices[i]) == 0;
      }
      if (!began.system.scManagerAccess) {
         /* Unseen, the service is not planned to start: the plan says what net start met. */
         FUZZ_CHECK(!planned && (!startedByNet || plan.netStartMet.has_value()));
      } else {
         FUZZ_CHECK(startedByNet == planned);
      }
   }
   /* The plan's values: without WOW64 views, each as the machine was left and began. */
   for (size_t i = 0; i < before.size(); i++) {
      const overlay::RegistryChange &change = plan.registry[i];
      std::string key, name;
      if (PlainValue(change, &key, &name)) {
         std::optional<winsim::Value> left = winsim::GetValue(key, name);
         FUZZ_CHECK(left.has_value() && SameValue(*left, change.after));
         FUZZ_CHECK(before[i].has_value() == change.before.has_value());
         FUZZ_CHECK(!before[i] || SameValue(*before[i], *change.before));
      }
   }
   return 0;
}
