/*
 * overlay.cpp --
 *
 *    The win:: calls of scribant-check: reads forwarded to the machine
 *    (win::base), writes kept here. Keys are named by their path below
 *    HKEY_LOCAL_MACHINE, compared without regard to case, and by the view
 *    bits they were opened with (the logic asks with the same bits every
 *    time). Values set here answer queries as the machine answers for a
 *    value set by RegSetValueExA: the same codes, byte counts and NUL.
 *
 *    Every handle the overlay answers is its own record; a record of a key
 *    or service that exists on the machine holds the machine's handle, which
 *    is closed with it.
 */

#include "overlay.h"

#include <string.h>

#include <map>
#include <memory>
#include <set>

#include "checkPlatform.h"
#include "win/winapiBase.h"

namespace {

using namespace win;

constexpr REGSAM kViewBits = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

/* ASCII letters in upper case: registry and service names compare so. */
std::string Fold(const std::string &text) {
   std::string folded = text;
   for (char &c : folded) {
      if (c >= 'a' && c <= 'z') {
         c = static_cast<char>(c - 'a' + 'A');
      }
   }
   return folded;
}

struct KeyRecord {
   HKEY machine = nullptr; /* the machine's key, or null for a key only the overlay has */
   std::string path;       /* below HKEY_LOCAL_MACHINE, as named */
   REGSAM view = 0;
   REGSAM access = 0;
};

struct ServiceRecord {
   SC_HANDLE machine = nullptr;
   bool manager = false;
   std::string name;
};

/* A process or thread handle of a process the overlay created. */
struct ProcessRecord {
   DWORD id = 0;
};

/* Where a value lives: the key's folded path and view. */
struct KeyId {
   std::string path;
   REGSAM view;
   bool operator<(const KeyId &other) const {
      return path != other.path ? path < other.path : view < other.view;
   }
};

struct HeldValue {
   std::string name;
   overlay::Value value;
};

/* One value the current road wrote, in the order first written. */
struct Written {
   KeyId id;
   std::string key;  /* path as named */
   std::string name; /* as named */
   std::optional<overlay::Value> before;
};

std::set<KeyId> createdKeys;
std::map<KeyId, std::map<std::string, HeldValue>> values; /* by folded value name */
std::set<std::string> startedServices;                    /* folded names */
std::vector<Written> written;
std::vector<overlay::Process> processes;
std::vector<std::string> services;
DWORD processIds = 0x1000;

/* The overlay's own failure code, answered by GetLastError until the machine is asked again. */
bool ownError = false;
DWORD lastError = 0;

template <typename T>
T Fail(DWORD error, T value) {
   ownError = true;
   lastError = error;
   return value;
}

void Forwarded() {
   ownError = false;
}

KeyId IdOf(const std::string &path, REGSAM view) {
   std::string folded = Fold(path);
   while (!folded.empty() && folded.back() == '\\') {
      folded.pop_back();
   }
   return KeyId{folded, view & kViewBits};
}

/* Kinds are told apart by the set each record was made in. */
std::set<void *> keyHandles, serviceHandles, processHandles;

template <typename Record>
Record *Lookup(const std::set<void *> &kind, const void *handle) {
   void *h = const_cast<void *>(handle);
   return kind.count(h) != 0 ? static_cast<Record *>(h) : nullptr;
}

HKEY AddKey(KeyRecord *record) {
   keyHandles.insert(record);
   return reinterpret_cast<HKEY>(record);
}

/* The path of subKey below the key a call starts from; false when key is no key. */
bool PathBelow(HKEY key, const char *subKey, std::string *path, KeyRecord **base) {
   *base = nullptr;
   std::string sub = subKey != nullptr ? subKey : "";
   if (key == LocalMachine()) {
      *path = sub;
      return true;
   }
   KeyRecord *record = Lookup<KeyRecord>(keyHandles, key);
   if (record == nullptr) {
      return false;
   }
   *base = record;
   *path = sub.empty() ? record->path : record->path + "\\" + sub;
   return true;
}

bool Created(const std::string &path, REGSAM view) {
   return createdKeys.count(IdOf(path, view)) != 0;
}

/* The value on the machine, read through a key of its own; absent when there is none. */
std::optional<overlay::Value> MachineValue(const std::string &path, REGSAM view,
                                           const std::string &name) {
   HKEY key = nullptr;
   if (base::RegOpenKeyExA(LocalMachine(), path.c_str(), 0, KEY_QUERY_VALUE | view, &key) !=
       ERROR_SUCCESS) {
      return std::nullopt;
   }
   std::optional<overlay::Value> found;
   std::string data(256, '\0');
   for (;;) {
      DWORD type = REG_NONE;
      DWORD size = static_cast<DWORD>(data.size());
      LONG rc = base::RegQueryValueExA(key, name.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE *>(&data[0]), &size);
      if (rc == ERROR_MORE_DATA && size > data.size()) {
         data.resize(size);
         continue;
      }
      if (rc == ERROR_SUCCESS) {
         found = overlay::Value{type, data.substr(0, size)};
      }
      break;
   }
   base::RegCloseKey(key);
   return found;
}

const HeldValue *HeldIn(const KeyId &id, const std::string &name) {
   auto key = values.find(id);
   if (key == values.end()) {
      return nullptr;
   }
   auto value = key->second.find(Fold(name));
   return value == key->second.end() ? nullptr : &value->second;
}

bool IsStringType(DWORD type) {
   return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

/* The words of a command line, quotes taken away, as the simulated machine's net reads them. */
std::vector<std::string> Words(const std::string &commandLine) {
   std::vector<std::string> words;
   std::string word;
   bool quoted = false;
   bool inWord = false;
   for (char c : commandLine) {
      if (c == '"') {
         quoted = !quoted;
         inWord = true;
      } else if ((c == ' ' || c == '\t') && !quoted) {
         if (inWord) {
            words.push_back(word);
         }
         word.clear();
         inWord = false;
      } else {
         word += c;
         inWord = true;
      }
   }
   if (inWord) {
      words.push_back(word);
   }
   return words;
}

/* The service that program and commandLine would start: "net start NAME" with the system's net. */
std::optional<std::string> ServiceStarted(const std::string &program,
                                          const std::string &commandLine) {
   char systemDirectory[MAX_PATH];
   UINT length = base::GetSystemDirectoryA(systemDirectory, sizeof systemDirectory);
   if (length == 0 || length >= sizeof systemDirectory) {
      return std::nullopt;
   }
   if (Fold(program) != Fold(std::string(systemDirectory) + "\\net.exe")) {
      return std::nullopt;
   }
   std::vector<std::string> words = Words(commandLine);
   if (words.size() != 3 || Fold(words[1]) != "START") {
      return std::nullopt;
   }
   return words[2];
}

}  // namespace

/* --- The records of a road ----------------------------------------------- */

namespace overlay {

void BeginPlan() {
   written.clear();
   processes.clear();
   services.clear();
}

Plan CurrentPlan() {
   Plan plan;
   for (const Written &w : written) {
      const HeldValue *held = HeldIn(w.id, w.name);
      if (held == nullptr) {
         continue;
      }
      bool same =
          w.before && w.before->type == held->value.type && w.before->data == held->value.data;
      if (!same) {
         plan.registry.push_back(
             RegistryChange{"HKEY_LOCAL_MACHINE\\" + w.key, held->name, w.before, held->value});
      }
   }
   plan.processes = processes;
   plan.services = services;
   return plan;
}

void Reset() {
   BeginPlan();
   createdKeys.clear();
   values.clear();
   startedServices.clear();
   ownError = false;
}

size_t OpenHandles() {
   return keyHandles.size() + serviceHandles.size() + processHandles.size();
}

}  // namespace overlay

/* --- The win:: calls -------------------------------------------------------- */

namespace win {

namespace {

/* Opens (create false) or creates a key of the overlay or of the machine. */
LONG OpenOrCreate(HKEY key, const char *subKey, REGSAM access, bool create, HKEY *result,
                  DWORD *disposition) {
   std::string path;
   KeyRecord *baseRecord = nullptr;
   if (!PathBelow(key, subKey, &path, &baseRecord)) {
      return ERROR_INVALID_HANDLE;
   }
   REGSAM view = access & kViewBits;
   Forwarded();

   /* A key of the machine: opened there, with the access asked for. */
   LONG rc = ERROR_FILE_NOT_FOUND;
   HKEY machine = nullptr;
   if (baseRecord == nullptr || baseRecord->machine != nullptr) {
      HKEY from = baseRecord != nullptr ? baseRecord->machine : LocalMachine();
      rc = base::RegOpenKeyExA(from, subKey, 0, access, &machine);
   }
   bool onMachine = rc == ERROR_SUCCESS;
   if (!onMachine && rc != ERROR_FILE_NOT_FOUND) {
      return rc;
   }
   bool exists = onMachine || Created(path, view);
   if (!exists) {
      if (!create) {
         return ERROR_FILE_NOT_FOUND;
      }
      /*
       * The keys that creating it would add: up to the nearest key that
       * exists, which must let a subkey be created.
       */
      std::vector<std::string> missing{path};
      std::string parent = path;
      for (;;) {
         size_t slash = parent.rfind('\\');
         if (slash == std::string::npos) {
            break;
         }
         parent.resize(slash);
         if (Created(parent, view)) {
            break;
         }
         HKEY probe = nullptr;
         LONG probeRc = base::RegOpenKeyExA(LocalMachine(), parent.c_str(), 0,
                                            KEY_CREATE_SUB_KEY | view, &probe);
         if (probeRc == ERROR_SUCCESS) {
            base::RegCloseKey(probe);
            break;
         }
         if (probeRc != ERROR_FILE_NOT_FOUND) {
            return probeRc;
         }
         missing.push_back(parent);
      }
      for (const std::string &part : missing) {
         createdKeys.insert(IdOf(part, view));
      }
   }
   KeyRecord *record = new KeyRecord{machine, path, view, access};
   *result = AddKey(record);
   if (disposition != nullptr) {
      *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
   }
   return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM access, HKEY *result) {
   (void)options;
   if (result == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   *result = nullptr;
   return OpenOrCreate(key, subKey, access, false, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options,
                     REGSAM access, void *security, HKEY *result, DWORD *disposition) {
   (void)keyClass;
   (void)options;
   (void)security;
   if (result == nullptr || reserved != 0) {
      return ERROR_INVALID_PARAMETER;
   }
   *result = nullptr;
   return OpenOrCreate(key, subKey, access, true, result, disposition);
}

LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   KeyRecord *record = Lookup<KeyRecord>(keyHandles, key);
   if (record == nullptr) {
      return ERROR_INVALID_HANDLE;
   }
   if (reserved != nullptr || (data != nullptr && size == nullptr)) {
      return ERROR_INVALID_PARAMETER;
   }
   if ((record->access & KEY_QUERY_VALUE) == 0) {
      return ERROR_ACCESS_DENIED;
   }
   const HeldValue *held = HeldIn(IdOf(record->path, record->view), name != nullptr ? name : "");
   if (held == nullptr) {
      if (record->machine == nullptr) {
         return ERROR_FILE_NOT_FOUND;
      }
      Forwarded();
      return base::RegQueryValueExA(record->machine, name, reserved, type, data, size);
   }
   const overlay::Value &value = held->value;
   DWORD needed = static_cast<DWORD>(value.data.size());
   if (type != nullptr) {
      *type = value.type;
   }
   if (data != nullptr) {
      if (*size < needed) {
         *size = needed;
         return ERROR_MORE_DATA;
      }
      memcpy(data, value.data.data(), needed);
      /* A string stored without its NUL gets one where the buffer has room; not counted. */
      if (IsStringType(value.type) && needed < *size &&
          (needed == 0 || value.data[needed - 1] != '\0')) {
         data[needed] = '\0';
      }
   }
   if (size != nullptr) {
      *size = needed;
   }
   return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   (void)reserved;
   KeyRecord *record = Lookup<KeyRecord>(keyHandles, key);
   if (record == nullptr) {
      return ERROR_INVALID_HANDLE;
   }
   if ((record->access & KEY_SET_VALUE) == 0) {
      return ERROR_ACCESS_DENIED;
   }
   if (data == nullptr && size != 0) {
      return 998; /* ERROR_NOACCESS */
   }
   std::string valueName = name != nullptr ? name : "";
   std::string bytes(reinterpret_cast<const char *>(data), size);
   /* As Windows does: a string whose count left out the NUL that follows it gets it counted. */
   if (IsStringType(type) && size > 0 && data[size - 1] != '\0' && data[size] == '\0') {
      bytes.push_back('\0');
   }
   KeyId id = IdOf(record->path, record->view);
   bool seen = false;
   for (const Written &w : written) {
      seen =
          seen || (w.id.path == id.path && w.id.view == id.view && Fold(w.name) == Fold(valueName));
   }
   if (!seen) {
      const HeldValue *held = HeldIn(id, valueName);
      std::optional<overlay::Value> before;
      if (held != nullptr) {
         before = held->value;
      } else if (record->machine != nullptr) {
         before = MachineValue(record->path, record->view, valueName);
      }
      written.push_back(Written{id, record->path, valueName, before});
   }
   HeldValue &slot = values[id][Fold(valueName)];
   if (slot.name.empty()) {
      slot.name = valueName;
   }
   slot.value = overlay::Value{type, bytes};
   return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
   if (key == LocalMachine()) {
      return ERROR_SUCCESS;
   }
   KeyRecord *record = Lookup<KeyRecord>(keyHandles, key);
   if (record == nullptr) {
      return ERROR_INVALID_HANDLE;
   }
   if (record->machine != nullptr) {
      base::RegCloseKey(record->machine);
   }
   keyHandles.erase(record);
   delete record;
   return ERROR_SUCCESS;
}

SC_HANDLE OpenSCManagerA(const char *machine, const char *database, DWORD access) {
   Forwarded();
   SC_HANDLE manager = base::OpenSCManagerA(machine, database, access);
   if (manager == nullptr) {
      return nullptr;
   }
   ServiceRecord *record = new ServiceRecord{manager, true, std::string()};
   serviceHandles.insert(record);
   return reinterpret_cast<SC_HANDLE>(record);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *name, DWORD access) {
   ServiceRecord *record = Lookup<ServiceRecord>(serviceHandles, manager);
   if (record == nullptr || !record->manager) {
      return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
   }
   Forwarded();
   SC_HANDLE service = base::OpenServiceA(record->machine, name, access);
   if (service == nullptr) {
      return nullptr;
   }
   ServiceRecord *opened = new ServiceRecord{service, false, name};
   serviceHandles.insert(opened);
   return reinterpret_cast<SC_HANDLE>(opened);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status) {
   ServiceRecord *record = Lookup<ServiceRecord>(serviceHandles, service);
   if (record == nullptr || record->manager) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
   }
   Forwarded();
   BOOL ok = base::QueryServiceStatus(record->machine, status);
   if (ok && status != nullptr && status->dwCurrentState == SERVICE_STOPPED &&
       startedServices.count(Fold(record->name)) != 0) {
      status->dwCurrentState = SERVICE_RUNNING;
   }
   return ok;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
   ServiceRecord *record = Lookup<ServiceRecord>(serviceHandles, handle);
   if (record == nullptr) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
   }
   Forwarded();
   BOOL ok = base::CloseServiceHandle(record->machine);
   serviceHandles.erase(record);
   delete record;
   return ok;
}

BOOL CreateProcessA(const char *application, char *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const char *directory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   (void)processAttributes;
   (void)threadAttributes;
   (void)inheritHandles;
   (void)flags;
   (void)environment;
   (void)directory; /* the logic starts its programs in the default folder */
   if ((application == nullptr && commandLine == nullptr) || startupInfo == nullptr ||
       processInfo == nullptr) {
      return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
   }
   std::string program;
   LONG rc = CheckFindProgram(application, commandLine, &program);
   if (rc != ERROR_SUCCESS) {
      return Fail<BOOL>(static_cast<DWORD>(rc), 0);
   }
   std::string line = commandLine != nullptr ? commandLine : application;
   processes.push_back(overlay::Process{
       application != nullptr ? std::optional<std::string>(application) : std::nullopt, line});
   if (std::optional<std::string> service = ServiceStarted(program, line)) {
      startedServices.insert(Fold(*service));
      services.push_back(*service);
   }
   ProcessRecord *process = new ProcessRecord{processIds++};
   ProcessRecord *thread = new ProcessRecord{processIds++};
   processHandles.insert(process);
   processHandles.insert(thread);
   processInfo->hProcess = process;
   processInfo->hThread = thread;
   processInfo->dwProcessId = process->id;
   processInfo->dwThreadId = thread->id;
   Forwarded();
   return 1;
}

BOOL CloseHandle(HANDLE handle) {
   ProcessRecord *record = Lookup<ProcessRecord>(processHandles, handle);
   if (record == nullptr) {
      Forwarded();
      return base::CloseHandle(handle);
   }
   processHandles.erase(record);
   delete record;
   return 1;
}

UINT GetSystemDirectoryA(char *buffer, UINT size) {
   Forwarded();
   return base::GetSystemDirectoryA(buffer, size);
}

DWORD QueryDosDeviceA(const char *deviceName, char *targetPath, DWORD max) {
   Forwarded();
   return base::QueryDosDeviceA(deviceName, targetPath, max);
}

DWORD GetVersion() {
   Forwarded();
   return base::GetVersion();
}

LANGID GetUserDefaultLangID() {
   Forwarded();
   return base::GetUserDefaultLangID();
}

HMODULE GetModuleHandleA(const char *name) {
   Forwarded();
   return base::GetModuleHandleA(name);
}

/* The functions found (IsWow64Process, GetUserDefaultUILanguage) only read. */
FARPROC GetProcAddress(HMODULE module, const char *name) {
   Forwarded();
   return base::GetProcAddress(module, name);
}

HANDLE GetCurrentProcess() {
   return base::GetCurrentProcess();
}

DWORD GetLastError() {
   return ownError ? lastError : base::GetLastError();
}

}  // namespace win
