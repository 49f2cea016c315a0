/*
 * winapiSim.cpp --
 *
 *    The win:: operations on the simulated machine, answering as Windows
 *    does: the same error codes, byte counts and quirks of the ANSI calls
 *    and of the few wide ones (checked against Wine where in doubt).
 *    Handles are values of this process's handle table. Counting calls and
 *    making them fail is a layer's work (win/faults.h), over any machine.
 */

#include <algorithm>
#include <cstring>

#include "machine.h"
#include "win/keyAccess.h"
#include "win/netStart.h"

namespace win {
namespace sim {

namespace {

using winsim::System;
using winsim::detail::FindKey;
using winsim::detail::FindProgram;
using winsim::detail::Fold;
using winsim::detail::FoldAnsi;
using winsim::detail::FoldTo;
using winsim::detail::Handle;
using winsim::detail::KeyPath;
using winsim::detail::kIni;
using winsim::detail::kLog;
using winsim::detail::kRegistry;
using winsim::detail::NormalizePath;
using winsim::detail::ProgramOfCommandLine;
using winsim::detail::RegKey;
using winsim::detail::Search;
using winsim::detail::SearchOf;
using winsim::detail::Session;
using winsim::detail::SetLastErrorValue;

using namespace win::rights;
constexpr DWORD kReadControl = 0x00020000u;

constexpr DWORD kServiceAllAccess = 0xF01FF;
constexpr DWORD kServiceWin32OwnProcess = 0x10;
constexpr DWORD kServiceAcceptStop = 0x1;
constexpr DWORD kServiceAcceptPauseContinue = 0x2;

HMODULE const kKernel32 = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x7FFB0000u));
HMODULE const kExecutable = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x00400000u));

HANDLE CurrentProcessPseudoHandle() {
   return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

/* Answers a failure value after setting the last error. */
template <typename T>
T Fail(LONG error, T value) {
   SetLastErrorValue(static_cast<DWORD>(error));
   return value;
}

DWORD MapServiceAccess(DWORD access) {
   DWORD mapped = access;
   if ((access & kGenericRead) != 0) {
      mapped |= 0x1 | SERVICE_QUERY_STATUS | 0x8 | 0x80 | kReadControl;
   }
   if ((access & kGenericWrite) != 0) {
      mapped |= 0x2 | kReadControl;
   }
   if ((access & kGenericExecute) != 0) {
      mapped |= 0x10 | 0x20 | 0x40 | 0x100 | kReadControl;
   }
   if ((access & (kGenericAll | kMaximumAllowed)) != 0) {
      mapped |= kServiceAllAccess;
   }
   return mapped;
}

Handle *FindHandle(Session &session, const void *value) {
   auto it = session.handles().find(reinterpret_cast<uintptr_t>(value));
   return it == session.handles().end() ? nullptr : &it->second;
}

/* The key a registry call starts from; false when key is no key handle. */
bool BaseKey(Session &session, HKEY key, const KeyPath **path, DWORD *access, bool *root) {
   static const KeyPath kRoot;
   if (key == LocalMachine()) {
      *path = &kRoot;
      *access = kKeyAllAccess;
      *root = true;
      return true;
   }
   Handle *handle = FindHandle(session, key);
   if (handle == nullptr || handle->kind != Handle::Kind::Key) {
      return false;
   }
   *path = &handle->path;
   *access = handle->access;
   *root = handle->path.empty();
   return true;
}

/*
 * A sub key path of a call: a leading '\\' is a bad path name; an empty part
 * between two others is passed over (as Wine answers).
 */
LONG ParseSubKey(const char *subKey, KeyPath *parts) {
   parts->clear();
   if (subKey == nullptr || *subKey == '\0') {
      return ERROR_SUCCESS;
   }
   /* The last few parsed, for the code page they were converted in: callers name the same ones. */
   struct Parsed {
      UINT codePage = 0;
      std::string subKey;
      LONG rc = ERROR_SUCCESS;
      KeyPath parts;
   };
   constexpr size_t kKept = 4;
   thread_local Parsed kept[kKept];
   thread_local size_t next = 0;
   size_t length = strlen(subKey);
   UINT codePage = winsim::detail::AnsiCodePage();
   for (const Parsed &parsed : kept) {
      if (parsed.codePage == codePage && parsed.subKey.size() == length &&
          memcmp(parsed.subKey.data(), subKey, length) == 0) {
         *parts = parsed.parts;
         return parsed.rc;
      }
   }
   Parsed &parsed = kept[next];
   next = (next + 1) % kKept;
   parsed.codePage = codePage;
   parsed.subKey.assign(subKey, length);
   parsed.parts.clear();
   std::string utf8 = winsim::detail::AnsiToUtf8(parsed.subKey);
   if (utf8[0] == '\\') {
      parsed.rc = ERROR_BAD_PATHNAME;
      return parsed.rc;
   }
   parsed.rc = ERROR_SUCCESS;
   while (!utf8.empty() && utf8.back() == '\\') {
      utf8.pop_back();
   }
   size_t start = 0;
   while (start <= utf8.size()) {
      size_t end = utf8.find('\\', start);
      if (end == std::string::npos) {
         end = utf8.size();
      }
      if (end == start) {
         start = end + 1;
         continue;
      }
      parsed.parts.push_back(utf8.substr(start, end - start));
      start = end + 1;
   }
   *parts = parsed.parts;
   return parsed.rc;
}

/*
 * The WOW64 registry view: a 32-bit process on 64-bit Windows sees
 * HKLM\SOFTWARE\WOW6432Node as HKLM\SOFTWARE unless it asks for the 64-bit
 * view; a 64-bit process is redirected only when it asks for the 32-bit one.
 */
LONG ApplyView(const System &system, REGSAM access, bool fromRoot, KeyPath *path) {
   if (system.wow64 == System::Wow64::Absent) {
      return ERROR_SUCCESS; /* 32-bit Windows: the view bits mean nothing */
   }
   if ((access & KEY_WOW64_64KEY) != 0 && (access & KEY_WOW64_32KEY) != 0) {
      return ERROR_INVALID_PARAMETER;
   }
   bool view32 = system.wow64 == System::Wow64::Yes ? (access & KEY_WOW64_64KEY) == 0
                                                    : (access & KEY_WOW64_32KEY) != 0;
   if (view32 && fromRoot && !path->empty() && Fold((*path)[0]) == "SOFTWARE" &&
       !(path->size() >= 2 && Fold((*path)[1]) == "WOW6432NODE")) {
      path->insert(path->begin() + 1, "WOW6432Node");
   }
   return ERROR_SUCCESS;
}

/* The path with each key's name as stored in *stored; false when a key of it is missing. */
bool StoredPath(RegKey *root, const KeyPath &path, KeyPath *stored) {
   thread_local std::string folded;
   stored->clear();
   stored->reserve(path.size());
   RegKey *key = root;
   for (const std::string &part : path) {
      FoldTo(part, &folded);
      auto it = key->subkeys.find(folded);
      if (it == key->subkeys.end()) {
         return false;
      }
      key = it->second.get();
      stored->push_back(key->name);
   }
   return true;
}

/* Opens or creates; the shared part of RegOpenKeyExA and RegCreateKeyExA. */
LONG OpenOrCreate(Session &session, HKEY key, const char *subKey, REGSAM access, bool create,
                  HKEY *result, DWORD *disposition) {
   const KeyPath *base = nullptr;
   DWORD baseAccess = 0;
   bool fromRoot = false;
   if (!BaseKey(session, key, &base, &baseAccess, &fromRoot)) {
      return ERROR_INVALID_HANDLE;
   }
   KeyPath parts;
   LONG rc = ParseSubKey(subKey, &parts);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }
   if (!session.Load({kRegistry, kIni})) {
      return ERROR_BADDB;
   }
   RegKey *root = &session.state().registry;
   if (FindKey(root, *base) == nullptr) {
      return ERROR_KEY_DELETED;
   }
   KeyPath full;
   if (base->empty()) {
      full = std::move(parts);
   } else {
      full.reserve(base->size() + parts.size());
      full = *base;
      full.insert(full.end(), std::make_move_iterator(parts.begin()),
                  std::make_move_iterator(parts.end()));
   }
   rc = ApplyView(session.state().ini.system, access, fromRoot, &full);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }
   KeyPath stored;
   bool exists = StoredPath(root, full, &stored);
   if (!exists && !create) {
      return ERROR_FILE_NOT_FOUND;
   }
   if (!exists) {
      if (key != LocalMachine() && (baseAccess & KEY_CREATE_SUB_KEY) == 0) {
         return ERROR_ACCESS_DENIED;
      }
      /* Windows holds no deeper key (Wine has no such limit; the code is this machine's
       * choice): registry.reg could not hold it. */
      if (full.size() > winsim::detail::kMaxKeyDepth) {
         return ERROR_INVALID_PARAMETER;
      }
      bool created = false;
      winsim::detail::CreateKeyPath(root, full, &created);
      session.Changed(kRegistry);
      if (!session.Commit()) {
         return ERROR_BADDB;
      }
      StoredPath(root, full, &stored);
   }
   Handle handle{Handle::Kind::Key, std::move(stored), MapKeyAccess(access), {}};
   *result = reinterpret_cast<HKEY>(session.AddHandle(std::move(handle)));
   if (disposition != nullptr) {
      *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
   }
   return ERROR_SUCCESS;
}

/* The key of a value call, checked for the access it needs. */
LONG ValueKey(Session &session, HKEY key, DWORD needed, RegKey **found) {
   const KeyPath *path = nullptr;
   DWORD access = 0;
   bool root = false;
   if (!BaseKey(session, key, &path, &access, &root)) {
      return ERROR_INVALID_HANDLE;
   }
   if ((access & needed) != needed) {
      return ERROR_ACCESS_DENIED;
   }
   if (!session.Load({kRegistry})) {
      return ERROR_BADDB;
   }
   *found = FindKey(&session.state().registry, *path);
   return *found == nullptr ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

/* The units of a wide text before its NUL. */
size_t WideLength(const WCHAR *wide) {
   size_t count = 0;
   while (wide[count] != 0) {
      count++;
   }
   return count;
}

/*
 * A wide command line as processes.log records it when ANSI cannot hold it
 * (*recorded: UTF-8, an unpaired surrogate as the three bytes UTF-8 gives
 * its code, so that every code unit comes back), and as the ANSI code page
 * has it (*ansi: each unit converted on its own, as Windows does).
 */
void WideLine(const WCHAR *wide, std::string *recorded, std::string *ansi) {
   size_t count = WideLength(wide);
   std::vector<uint16_t> units(count);
   /* The units' bytes, low byte first: as they stand in memory on a little-endian host, which
    * the machine's conversions take words of units on. */
   std::vector<uint8_t> bytes(2 * count);
   if (count > 0) { /* an empty vector's data may be null, which memcpy must not be given */
      memcpy(units.data(), wide, count * sizeof(uint16_t));
      memcpy(bytes.data(), wide, bytes.size());
   }
   *recorded = winsim::detail::Utf16ToUtf8(units.data(), units.size());
   *ansi = winsim::detail::Utf16ToAnsi(bytes);
}

/* A wide name as the registry tree holds it: UTF-8 of every unit, an unpaired surrogate too. */
std::string Utf8OfWide(const WCHAR *wide) {
   size_t count = wide != nullptr ? WideLength(wide) : 0;
   std::vector<uint16_t> units(count);
   if (count > 0) {
      memcpy(units.data(), wide, count * sizeof(uint16_t));
   }
   return winsim::detail::Utf16ToUtf8(units.data(), units.size());
}

/*
 * RegQueryValueExA (wide false) and RegQueryValueExW: the value's bytes,
 * strings converted to ANSI for the first. Both append a NUL that the
 * stored string lacks where the buffer has room, without counting it.
 */
LONG QueryValue(Session &session, HKEY key, const std::string &name, bool wide, DWORD *reserved,
                DWORD *type, BYTE *data, DWORD *size) {
   if (reserved != nullptr || (data != nullptr && size == nullptr)) {
      return ERROR_INVALID_PARAMETER;
   }
   RegKey *found = nullptr;
   LONG rc = ValueKey(session, key, KEY_QUERY_VALUE, &found);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }
   thread_local std::string folded;
   FoldTo(name, &folded);
   auto it = found->values.find(folded);
   if (it == found->values.end()) {
      return ERROR_FILE_NOT_FOUND;
   }
   const winsim::Value &value = it->second.value;
   bool text = IsStringType(value.type);
   std::string ansi;
   if (text && !wide) {
      ansi = winsim::detail::Utf16ToAnsi(value.data);
   }
   const uint8_t *bytes =
       text && !wide ? reinterpret_cast<const uint8_t *>(ansi.data()) : value.data.data();
   DWORD needed = static_cast<DWORD>(text && !wide ? ansi.size() : value.data.size());
   return AnswerValue(value.type, bytes, needed, wide, type, data, size);
}

/* RegSetValueExA and RegSetValueExW, the value's bytes made. */
LONG SetValue(Session &session, HKEY key, const std::string &name, const winsim::Value &value) {
   RegKey *found = nullptr;
   LONG rc = ValueKey(session, key, KEY_SET_VALUE, &found);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }
   thread_local std::string folded;
   FoldTo(name, &folded);
   auto it = found->values.find(folded);
   winsim::detail::NamedValue &slot =
       it != found->values.end() ? it->second : found->values[folded];
   if (slot.name.empty()) {
      slot.name = name;
   }
   slot.value = value;
   session.Changed(kRegistry);
   return session.Commit() ? ERROR_SUCCESS : ERROR_BADDB;
}

/* --- Processes ------------------------------------------------------------ */

/* What a started program does to the machine: "net start NAME" starts a stopped service. */
bool RunEffects(Session &session, const std::string &program, const std::string &commandLine) {
   winsim::detail::MachineIni &ini = session.state().ini;
   std::string net = NormalizePath(ini.system.systemDirectory + "\\net.exe", std::string());
   if (FoldAnsi(program) != FoldAnsi(net)) {
      return false;
   }
   std::optional<std::string> service = NetStartService(commandLine);
   /* net runs with the caller's account: a service manager that refuses the one refuses net. */
   if (!service || !ini.system.scManagerAccess) {
      return false;
   }
   auto it = ini.services.find(FoldAnsi(*service));
   if (it == ini.services.end() || winsim::detail::StateNow(it->second) != SERVICE_STOPPED ||
       it->second.disabled) {
      return false; /* net meets no service, one that is not stopped, or one disabled */
   }
   winsim::detail::StartByNet(ini.system, &it->second); /* net start waits until it runs */
   return true;
}

/*
 * CreateProcessA and CreateProcessW, their arguments checked: finds the
 * program of application or line (ANSI), records the line as recorded, and
 * answers the new process's handles.
 */
BOOL StartProcess(Session &session, const char *application, const std::string &line,
                  const std::string &recorded, const char *directory,
                  PROCESS_INFORMATION *processInfo) {
   if (!session.Load({kIni, kLog})) {
      return Fail<BOOL>(ERROR_INVALID_DATA, 0);
   }
   Search search = SearchOf(session.state().ini);
   std::string program;
   LONG rc = winsim::detail::ProgramOf(search, application, line, &program);
   if (rc != ERROR_SUCCESS) {
      return Fail<BOOL>(rc, 0);
   }
   if (directory != nullptr) {
      std::string folder = NormalizePath(directory, session.state().ini.system.currentDirectory);
      if (search.places->folders.count(FoldAnsi(folder)) == 0) {
         return Fail<BOOL>(ERROR_DIRECTORY, 0);
      }
   }
   session.state().processes.push_back(recorded);
   session.Changed(kLog);
   if (RunEffects(session, program, line)) {
      session.Changed(kIni);
   }
   if (!session.Commit()) {
      return Fail<BOOL>(ERROR_INVALID_DATA, 0);
   }
   processInfo->hProcess =
       reinterpret_cast<HANDLE>(session.AddHandle(Handle{Handle::Kind::Process, {}, 0, program}));
   processInfo->hThread =
       reinterpret_cast<HANDLE>(session.AddHandle(Handle{Handle::Kind::Thread, {}, 0, program}));
   processInfo->dwProcessId = session.NextProcessId();
   processInfo->dwThreadId = session.NextProcessId();
   return 1;
}

/* --- Functions found with GetProcAddress ------------------------------------ */

LANGID WIN_CALL SimGetUserDefaultUILanguage() {
   Session session;
   if (!session.Load({kIni})) {
      return Fail<LANGID>(ERROR_INVALID_DATA, 0);
   }
   const System &system = session.state().ini.system;
   return system.uiLangId.value_or(system.defaultLangId);
}

BOOL WIN_CALL SimIsWow64Process(HANDLE process, BOOL *wow64) {
   Session session;
   if (!session.Load({kIni})) {
      return Fail<BOOL>(ERROR_INVALID_DATA, 0);
   }
   Handle *handle = FindHandle(session, process);
   if (process != CurrentProcessPseudoHandle() &&
       (handle == nullptr || handle->kind != Handle::Kind::Process)) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
   }
   if (wow64 == nullptr) {
      return Fail<BOOL>(ERROR_NOACCESS, 0);
   }
   switch (session.state().ini.system.wow64) {
      case System::Wow64::Fails:
         return Fail<BOOL>(ERROR_ACCESS_DENIED, 0);
      case System::Wow64::Yes:
         *wow64 = 1;
         return 1;
      default:
         *wow64 = 0;
         return 1;
   }
}

template <typename Fn>
FARPROC AsFarProc(Fn fn) {
   return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace

/* --- Registry --------------------------------------------------------------------- */

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM access, HKEY *result) {
   (void)options;
   if (result != nullptr) {
      *result = nullptr;
   }
   Session session;
   if (result == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   return OpenOrCreate(session, key, subKey, access, false, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options,
                     REGSAM access, void *security, HKEY *result, DWORD *disposition) {
   (void)keyClass;
   (void)options;
   (void)security;
   if (reserved != 0) {
      return ERROR_INVALID_PARAMETER; /* before the key is touched, as Wine answers */
   }
   if (result != nullptr) {
      *result = nullptr;
   }
   Session session;
   if (result == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   return OpenOrCreate(session, key, subKey, access, true, result, disposition);
}

LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   Session session;
   return QueryValue(session, key, winsim::detail::AnsiToUtf8(name != nullptr ? name : ""), false,
                     reserved, type, data, size);
}

LONG RegQueryValueExW(HKEY key, const WCHAR *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   Session session;
   return QueryValue(session, key, Utf8OfWide(name), true, reserved, type, data, size);
}

LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   (void)reserved;
   Session session;
   if (data == nullptr && size != 0) {
      return ERROR_NOACCESS;
   }
   winsim::Value value;
   value.type = type;
   if (IsStringType(type) && size > 0) {
      /* Windows also counts a NUL that follows a count which left it out, reading one byte past
       * the data it is given; this machine reads none: the string is stored as counted. */
      value.data = winsim::detail::AnsiToUtf16(reinterpret_cast<const char *>(data), size);
   } else if (size > 0) {
      value.data.assign(data, data + size);
   }
   return SetValue(session, key, winsim::detail::AnsiToUtf8(name != nullptr ? name : ""), value);
}

LONG RegSetValueExW(HKEY key, const WCHAR *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   (void)reserved;
   Session session;
   if (data == nullptr && size != 0) {
      return ERROR_NOACCESS;
   }
   winsim::Value value;
   value.type = type;
   /* As for RegSetValueExA: Windows also counts a wide NUL that follows the count, reading past
    * the data it is given; this machine reads none. */
   if (size > 0) {
      value.data.assign(data, data + size);
   }
   return SetValue(session, key, Utf8OfWide(name), value);
}

LONG RegCloseKey(HKEY key) {
   Session session;
   if (key == LocalMachine()) {
      return ERROR_SUCCESS;
   }
   /* A kernel handle of any kind: Windows closes it as NtClose does. */
   Handle *handle = FindHandle(session, key);
   if (handle == nullptr || handle->kind == Handle::Kind::Manager ||
       handle->kind == Handle::Kind::Service) {
      return ERROR_INVALID_HANDLE;
   }
   session.handles().erase(reinterpret_cast<uintptr_t>(key));
   return ERROR_SUCCESS;
}

/* --- Service control manager --------------------------------------------------------- */

SC_HANDLE OpenSCManagerA(const char *machine, const char *database, DWORD access) {
   (void)machine;
   Session session;
   if (!session.Load({kIni})) {
      return Fail<SC_HANDLE>(ERROR_INVALID_DATA, nullptr);
   }
   if (!session.state().ini.system.scManagerAccess) {
      return Fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
   }
   if (database != nullptr && FoldAnsi(database) != "SERVICESACTIVE") {
      return Fail<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
   }
   Handle handle{Handle::Kind::Manager, {}, access, {}};
   return reinterpret_cast<SC_HANDLE>(session.AddHandle(handle));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *name, DWORD access) {
   Session session;
   Handle *handle = FindHandle(session, manager);
   if (handle == nullptr || handle->kind != Handle::Kind::Manager) {
      return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
   }
   if (name == nullptr) {
      return Fail<SC_HANDLE>(ERROR_INVALID_ADDRESS, nullptr);
   }
   if (!session.Load({kIni})) {
      return Fail<SC_HANDLE>(ERROR_INVALID_DATA, nullptr);
   }
   auto &services = session.state().ini.services;
   auto it = services.find(FoldAnsi(name));
   if (it == services.end()) {
      return Fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
   }
   Handle service{Handle::Kind::Service, {}, MapServiceAccess(access), it->second.name};
   return reinterpret_cast<SC_HANDLE>(session.AddHandle(service));
}

/* What QueryServiceStatus answers for a service that has not run since the system started. */
constexpr DWORD kErrorServiceNeverStarted = 1077;

namespace {

/*
 * The service a query names, checked as the service manager checks it: a
 * service handle with access, an answer to write to; nullptr with the last
 * error set.
 */
const winsim::detail::Service *QueriedService(Session &session, SC_HANDLE service, DWORD access,
                                              const void *answer) {
   Handle *handle = FindHandle(session, service);
   if (handle == nullptr || handle->kind != Handle::Kind::Service) {
      return Fail<const winsim::detail::Service *>(ERROR_INVALID_HANDLE, nullptr);
   }
   if ((handle->access & access) == 0) {
      return Fail<const winsim::detail::Service *>(ERROR_ACCESS_DENIED, nullptr);
   }
   if (answer == nullptr) {
      return Fail<const winsim::detail::Service *>(RPC_X_NULL_REF_POINTER, nullptr);
   }
   if (!session.Load({kIni})) {
      return Fail<const winsim::detail::Service *>(ERROR_INVALID_DATA, nullptr);
   }
   auto &services = session.state().ini.services;
   auto it = services.find(FoldAnsi(handle->name));
   if (it == services.end()) {
      return Fail<const winsim::detail::Service *>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
   }
   return &it->second;
}

}  // namespace

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status) {
   Session session;
   const winsim::detail::Service *found =
       QueriedService(session, service, SERVICE_QUERY_STATUS, status);
   if (found == nullptr) {
      return 0;
   }
   DWORD state = winsim::detail::StateNow(*found);
   bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                  state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
   *status = SERVICE_STATUS{};
   status->dwServiceType = kServiceWin32OwnProcess;
   status->dwCurrentState = state;
   /* A stopped service is taken as one not started since the machine came up. */
   status->dwWin32ExitCode = state == SERVICE_STOPPED ? kErrorServiceNeverStarted : 0;
   if (state == SERVICE_RUNNING || state == SERVICE_PAUSED) {
      status->dwControlsAccepted = kServiceAcceptStop | kServiceAcceptPauseContinue;
   }
   status->dwCheckPoint = pending ? 1 : 0;
   status->dwWaitHint = pending ? 2000 : 0;
   return 1;
}

/*
 * The configuration of a service as the machine holds it: a service of its
 * own process, started on demand or disabled; its texts (empty but the
 * display name, which is its name) after the record in the buffer.
 */
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA *config, DWORD size,
                         DWORD *needed) {
   Session session;
   const winsim::detail::Service *found =
       QueriedService(session, service, SERVICE_QUERY_CONFIG, needed);
   if (found == nullptr) {
      return 0;
   }
   const std::string &name = found->name;
   /* Four empty texts (binary path, group, dependencies, account) and the display name. */
   DWORD total = static_cast<DWORD>(sizeof *config + 4 + name.size() + 1);
   *needed = total;
   if (config == nullptr || size < total) {
      return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
   }
   char *texts = reinterpret_cast<char *>(config + 1);
   memset(texts, 0, 4);
   memcpy(texts + 4, name.c_str(), name.size() + 1);
   *config = QUERY_SERVICE_CONFIGA{};
   config->dwServiceType = kServiceWin32OwnProcess;
   config->dwStartType = found->disabled ? SERVICE_DISABLED : SERVICE_DEMAND_START;
   config->dwErrorControl = 1; /* SERVICE_ERROR_NORMAL */
   config->lpBinaryPathName = texts;
   config->lpLoadOrderGroup = texts + 1;
   config->lpDependencies = texts + 2;
   config->lpServiceStartName = texts + 3;
   config->lpDisplayName = texts + 4;
   return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
   Session session;
   Handle *found = FindHandle(session, handle);
   if (found == nullptr ||
       (found->kind != Handle::Kind::Manager && found->kind != Handle::Kind::Service)) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
   }
   session.handles().erase(reinterpret_cast<uintptr_t>(handle));
   return 1;
}

/* --- Processes ------------------------------------------------------------------------ */

BOOL CreateProcessA(const char *application, char *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const char *directory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   (void)processAttributes;
   (void)threadAttributes;
   (void)inheritHandles;
   (void)flags;
   (void)environment;
   Session session;
   if ((application == nullptr && commandLine == nullptr) || startupInfo == nullptr ||
       processInfo == nullptr) {
      return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
   }
   std::string line = commandLine != nullptr ? commandLine : application;
   return StartProcess(session, application, line, line, directory, processInfo);
}

BOOL CreateProcessW(const WCHAR *application, WCHAR *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const WCHAR *directory, STARTUPINFOW *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   (void)processAttributes;
   (void)threadAttributes;
   (void)inheritHandles;
   (void)flags;
   (void)environment;
   /*
    * The machine's programs and folders have ANSI names: the program is
    * looked for by the line's ANSI form. The line is recorded as given: in
    * ANSI when that holds it whole, else in UTF-8 (an unpaired surrogate
    * kept as its code's three bytes); so is it named as target.
    */
   std::string utf8;
   std::string line;
   if (commandLine != nullptr || application != nullptr) {
      WideLine(commandLine != nullptr ? commandLine : application, &utf8, &line);
   }
   std::string recorded = winsim::detail::AnsiToUtf8(line) == utf8 ? line : utf8;
   Session session;
   if ((application == nullptr && commandLine == nullptr) || startupInfo == nullptr ||
       processInfo == nullptr) {
      return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
   }
   std::string ansiApplication;
   std::string ansiDirectory;
   if (application != nullptr) {
      ansiApplication = winsim::detail::Utf8ToAnsi(Utf8OfWide(application));
   }
   if (directory != nullptr) {
      ansiDirectory = winsim::detail::Utf8ToAnsi(Utf8OfWide(directory));
   }
   return StartProcess(session, application != nullptr ? ansiApplication.c_str() : nullptr, line,
                       recorded, directory != nullptr ? ansiDirectory.c_str() : nullptr,
                       processInfo);
}

BOOL CloseHandle(HANDLE handle) {
   Session session;
   if (handle == CurrentProcessPseudoHandle()) {
      return 1;
   }
   Handle *found = FindHandle(session, handle);
   if (found == nullptr || found->kind == Handle::Kind::Manager ||
       found->kind == Handle::Kind::Service) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
   }
   session.handles().erase(reinterpret_cast<uintptr_t>(handle));
   return 1;
}

UINT GetSystemDirectoryA(char *buffer, UINT size) {
   Session session;
   if (!session.Load({kIni})) {
      return Fail<UINT>(ERROR_INVALID_DATA, 0);
   }
   const std::string &path = session.state().ini.system.systemDirectory;
   UINT length = static_cast<UINT>(path.size());
   if (buffer == nullptr || size <= length) {
      return length + 1; /* the size needed, its NUL counted */
   }
   memcpy(buffer, path.c_str(), length + 1);
   return length;
}

/* --- DOS devices ------------------------------------------------------------------------ */

DWORD QueryDosDeviceA(const char *deviceName, char *targetPath, DWORD max) {
   Session session;
   if (!session.Load({kIni})) {
      return Fail<DWORD>(ERROR_INVALID_DATA, 0);
   }
   auto &devices = session.state().ini.devices;
   std::string list; /* each entry with its NUL, then the closing NUL */
   if (deviceName == nullptr) {
      for (const auto &entry : devices) {
         list += entry.second.name + '\0';
      }
   } else {
      auto it = devices.find(FoldAnsi(deviceName));
      if (it == devices.end()) {
         return Fail<DWORD>(ERROR_FILE_NOT_FOUND, 0);
      }
      for (const std::string &target : it->second.targets) {
         list += target + '\0';
      }
   }
   list += '\0';
   if (targetPath == nullptr || max < list.size()) {
      return Fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
   }
   memcpy(targetPath, list.data(), list.size());
   return static_cast<DWORD>(list.size());
}

/* --- Code pages ------------------------------------------------------------------------ */

/*
 * The ANSI code page is the machine's (machine.ini's ansi-code-page); every
 * code page the machine knows may also be named, with flags 0 only. These
 * touch no machine (the code page is known since the machine was chosen),
 * so they are neither counted nor faulted.
 */
namespace {

constexpr LONG kErrorInvalidFlags = 1004;

bool ConversionCodePage(UINT codePage, DWORD flags, UINT *known, LONG *error) {
   *known = codePage == CP_ACP ? winsim::detail::AnsiCodePage() : codePage;
   if (!winsim::detail::KnownCodePage(*known)) {
      *error = ERROR_INVALID_PARAMETER;
      return false;
   }
   if (flags != 0) {
      *error = kErrorInvalidFlags;
      return false;
   }
   return true;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char *text, int count, WCHAR *wide,
                        int size) {
   LONG error = 0;
   UINT known = 0;
   if (!ConversionCodePage(codePage, flags, &known, &error)) {
      return Fail<int>(error, 0);
   }
   if (text == nullptr || count == 0 || count < -1 || size < 0 || (size > 0 && wide == nullptr)) {
      return Fail<int>(ERROR_INVALID_PARAMETER, 0);
   }
   size_t length = count == -1 ? strlen(text) + 1 : static_cast<size_t>(count);
   std::vector<uint16_t> units = winsim::detail::UnitsOfAnsi(known, text, length, false);
   if (size == 0) {
      return static_cast<int>(units.size());
   }
   if (static_cast<size_t>(size) < units.size()) {
      return Fail<int>(ERROR_INSUFFICIENT_BUFFER, 0);
   }
   static_assert(sizeof(WCHAR) == sizeof(uint16_t), "a wide character is one UTF-16 unit");
   memcpy(wide, units.data(), units.size() * sizeof(uint16_t));
   return static_cast<int>(units.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR *wide, int count, char *text,
                        int size, const char *defaultChar, BOOL *usedDefault) {
   LONG error = 0;
   UINT known = 0;
   if (!ConversionCodePage(codePage, flags, &known, &error)) {
      return Fail<int>(error, 0);
   }
   if (wide == nullptr || count == 0 || count < -1 || size < 0 || (size > 0 && text == nullptr)) {
      return Fail<int>(ERROR_INVALID_PARAMETER, 0);
   }
   size_t length = static_cast<size_t>(count);
   if (count == -1) {
      length = 0;
      while (wide[length] != 0) {
         length++;
      }
      length++;
   }
   bool used = false;
   std::string out = winsim::detail::AnsiOfUnits(known, wide, length, defaultChar, &used);
   if (size > 0 && static_cast<size_t>(size) < out.size()) {
      return Fail<int>(ERROR_INSUFFICIENT_BUFFER, 0);
   }
   if (size > 0) {
      memcpy(text, out.data(), out.size());
   }
   if (usedDefault != nullptr) {
      *usedDefault = used ? 1 : 0;
   }
   return static_cast<int>(out.size());
}

BOOL GetCPInfo(UINT codePage, CPINFO *info) {
   UINT known = codePage == CP_ACP ? winsim::detail::AnsiCodePage() : codePage;
   if (!winsim::detail::KnownCodePage(known) || info == nullptr) {
      return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
   }
   uint8_t defaultChar = 0;
   winsim::detail::CodePageInfo(known, &info->MaxCharSize, &defaultChar, info->LeadByte);
   info->DefaultChar[0] = defaultChar;
   info->DefaultChar[1] = 0;
   return 1;
}

/* --- Version, language, modules ------------------------------------------------------------ */

DWORD GetVersion() {
   Session session;
   if (!session.Load({kIni})) {
      return Fail<DWORD>(ERROR_INVALID_DATA, 0);
   }
   DWORD major = static_cast<DWORD>(session.state().ini.system.majorVersion) & 0xFF;
   /* The build in the high word, as a release of that major version has it. */
   DWORD build = major == 4    ? 1381
                 : major == 5  ? 2195
                 : major == 6  ? 6002
                 : major == 10 ? 19045
                               : 0;
   return major | (build << 16);
}

LANGID GetUserDefaultLangID() {
   Session session;
   if (!session.Load({kIni})) {
      return Fail<LANGID>(ERROR_INVALID_DATA, 0);
   }
   return session.state().ini.system.defaultLangId;
}

HMODULE GetModuleHandleA(const char *name) {
   Session session;
   if (!session.Load({kIni})) {
      return Fail<HMODULE>(ERROR_INVALID_DATA, nullptr);
   }
   if (name == nullptr) {
      return kExecutable;
   }
   std::string base = name;
   size_t slash = base.find_last_of("\\/");
   if (slash != std::string::npos) {
      base = base.substr(slash + 1);
   }
   if (base.find('.') == std::string::npos) {
      base += ".dll";
   }
   if (FoldAnsi(base) != "KERNEL32.DLL" || !session.state().ini.system.kernel32Found) {
      return Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
   }
   return kKernel32;
}

FARPROC GetProcAddress(HMODULE module, const char *name) {
   Session session;
   if (!session.Load({kIni})) {
      return Fail<FARPROC>(ERROR_INVALID_DATA, nullptr);
   }
   const System &system = session.state().ini.system;
   if (module != nullptr && module != kExecutable &&
       (module != kKernel32 || !system.kernel32Found)) {
      return Fail<FARPROC>(ERROR_MOD_NOT_FOUND, nullptr);
   }
   /* A name below 0x10000 is an ordinal; none is exported by ordinal here. */
   if (module == kKernel32 && (reinterpret_cast<uintptr_t>(name) >> 16) != 0) {
      if (strcmp(name, "GetUserDefaultUILanguage") == 0 && system.uiLangId) {
         return AsFarProc(&SimGetUserDefaultUILanguage);
      }
      if (strcmp(name, "IsWow64Process") == 0 && system.wow64 != System::Wow64::Absent) {
         return AsFarProc(&SimIsWow64Process);
      }
   }
   return Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
}

HANDLE GetCurrentProcess() {
   return CurrentProcessPseudoHandle();
}

DWORD GetLastError() {
   return winsim::detail::LastErrorValue();
}

void SetLastError(DWORD error) {
   SetLastErrorValue(error);
}

}  // namespace sim

#define WIN_CALLS_ENTRY(result, name, parameters, arguments) &sim::name,
Calls current = {WIN_CALLS(WIN_CALLS_ENTRY)};
#undef WIN_CALLS_ENTRY

}  // namespace win
