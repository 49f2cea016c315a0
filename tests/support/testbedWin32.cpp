/*
 * testbedWin32.cpp --
 *
 *    The tests' machine on Windows: the real registry (the 64-bit view,
 *    where the printing components keep their values), the real DOS device
 *    table, service control manager and file system. Meant for a test
 *    machine or a Wine prefix of the tests' own, laid out as
 *    tests/wine/wine-lib.sh installs it: Fresh() deletes the printing
 *    components' keys.
 *
 *    A service is the stand-in autoconnect service, told to rest in a
 *    pending state where a test asks for one; a program added is a copy of
 *    the recorder, which appends its command line to the processes
 *    log and exits.
 */

#include "testbed.h"
#include "win/faults.h"

#include <windows.h>

#include <tlhelp32.h>

#include "standIn.h"

#include <stdio.h>

#include <map>
#include <set>
#include <vector>

namespace testbed {

namespace {

const char *const kRoots[] = {
    "SOFTWARE\\Scribant",
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For Corvane",
    /* Where a 32-bit process's keys land, and the few other keys the tables create. */
    "SOFTWARE\\WOW6432Node\\Scribant",
    "SYSTEM\\Scribant",
    "SOFTWARE\\New",
};

const char kServiceProgram[] = "C:\\scribant-test\\autoConnService.exe";
const char kRecorder[] = "C:\\Program Files\\Scribant\\SBAutoConnect.exe";
const char kProcessesLog[] = "C:\\scribant-test\\processes.log";
constexpr DWORD kWaitMs = 30000;

/* Device names defined by the tests, and their targets, so that Fresh() can undo them. */
std::set<std::pair<std::string, std::string>> &Defined() {
   static std::set<std::pair<std::string, std::string>> defined;
   return defined;
}

/* Services installed by the tests. */
std::set<std::string> &Installed() {
   static std::set<std::string> installed;
   return installed;
}

/* Programs and folders made by AddProgram, in the order made. */
std::vector<std::string> &Made() {
   static std::vector<std::string> made;
   return made;
}

std::wstring Wide(const std::string &text) {
   return std::wstring(text.begin(), text.end());
}

/*
 * Deletes path and everything below it, in the 64-bit view. Not with
 * RegDeleteTreeA: it opens the subkeys without view bits, so that a 32-bit
 * build (under WOW64) would look for them in the 32-bit view and leave the
 * 64-bit keys in place.
 */
/* The names of the subkeys of an open key, in the order the registry lists them. */
std::vector<std::string> Subkeys(HKEY key) {
   std::vector<std::string> subkeys;
   for (DWORD i = 0;; i++) {
      char name[256];
      DWORD length = sizeof name;
      if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
         break;
      }
      subkeys.emplace_back(name, length);
   }
   return subkeys;
}

void DeleteTree(const std::string &path) {
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
       ERROR_SUCCESS) {
      return;
   }
   std::vector<std::string> subkeys = Subkeys(key);
   RegCloseKey(key);
   for (const std::string &subkey : subkeys) {
      DeleteTree(path + "\\" + subkey);
   }
   RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
}

/* The state of an open service, 0 when it cannot be asked. */
DWORD StateOf(SC_HANDLE service) {
   SERVICE_STATUS status;
   ZeroMemory(&status, sizeof status);
   return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

/* Polls until the service is in state, at most kWaitMs. */
bool AwaitState(SC_HANDLE service, DWORD state) {
   ULONGLONG deadline = GetTickCount64() + kWaitMs;
   while (StateOf(service) != state) {
      if (GetTickCount64() > deadline) {
         return false;
      }
      Sleep(10);
   }
   return true;
}

/* Whether state is one on the way to another. */
bool Pending(DWORD state) {
   return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
          state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

/* The pending state each service was told to rest in. */
std::map<std::string, DWORD> &Resting() {
   static std::map<std::string, DWORD> resting;
   return resting;
}

/* Polls until the service is in none of the pending states, at most kWaitMs. */
bool AwaitSettled(SC_HANDLE service) {
   ULONGLONG deadline = GetTickCount64() + kWaitMs;
   while (Pending(StateOf(service))) {
      if (GetTickCount64() > deadline) {
         return false;
      }
      Sleep(10);
   }
   return true;
}

/*
 * Lets the stand-in service go on from any rest and stops it; true once it
 * is stopped and its program has gone, so that its next start is a new
 * program's.
 */
bool StopStandIn(SC_HANDLE service, const std::string &name) {
   standIn::Release(name);
   Resting().erase(name);
   if (!AwaitSettled(service)) {
      return false;
   }
   if (StateOf(service) == SERVICE_STOPPED) {
      return true;
   }
   bool ended = standIn::StopProgram(service);
   return AwaitState(service, SERVICE_STOPPED) && ended;
}

/* Sends the running stand-in service control and polls until it is in state. */
bool Drive(SC_HANDLE service, DWORD control, DWORD state) {
   SERVICE_STATUS status;
   return ControlService(service, control, &status) && AwaitState(service, state);
}

void RemoveService(const std::string &name) {
   SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
   if (manager == nullptr) {
      return;
   }
   SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
   if (service != nullptr) {
      StopStandIn(service, name);
      DeleteService(service);
      CloseServiceHandle(service);
      /* Deleted once the last handle is closed: wait until it is gone. */
      ULONGLONG deadline = GetTickCount64() + kWaitMs;
      while (GetTickCount64() < deadline) {
         SC_HANDLE left = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
         if (left == nullptr) {
            break;
         }
         CloseServiceHandle(left);
         Sleep(10);
      }
   }
   CloseServiceHandle(manager);
}

}  // namespace

bool Simulated() {
   return false;
}

namespace {

/* The file name of a path. */
std::string FileNameOf(const std::string &path) {
   return path.substr(path.find_last_of('\\') + 1);
}

/*
 * Waits, a few seconds at most, until no copy of the recorder runs: a
 * process a test started and did not wait for records itself in its own
 * time, and must not do so into the next test's log.
 */
void AwaitNoRecorder() {
   std::set<std::string> names = {FileNameOf(kRecorder)};
   for (const std::string &made : Made()) {
      names.insert(FileNameOf(made));
   }
   ULONGLONG deadline = GetTickCount64() + kWaitMs;
   for (;;) {
      bool running = false;
      HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
      if (snapshot != INVALID_HANDLE_VALUE) {
         PROCESSENTRY32 entry;
         entry.dwSize = sizeof entry;
         for (BOOL more = Process32First(snapshot, &entry); more && !running;
              more = Process32Next(snapshot, &entry)) {
            for (const std::string &name : names) {
               running = running || lstrcmpiA(entry.szExeFile, name.c_str()) == 0;
            }
         }
         CloseHandle(snapshot);
      }
      if (!running || GetTickCount64() > deadline) {
         return;
      }
      Sleep(10);
   }
}

}  // namespace

void Fresh() {
   faults::Reset();
   AwaitNoRecorder();
   for (const char *root : kRoots) {
      DeleteTree(root);
   }
   for (const auto &device : Defined()) {
      DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                       device.first.c_str(), device.second.c_str());
   }
   Defined().clear();
   for (const std::string &name : Installed()) {
      RemoveService(name);
   }
   Installed().clear();
   for (auto it = Made().rbegin(); it != Made().rend(); ++it) {
      if (!DeleteFileA(it->c_str())) {
         RemoveDirectoryA(it->c_str());
      }
   }
   Made().clear();
   DeleteFileA(kProcessesLog);
   /* The current directory is the system folder, as for a service. */
   SetCurrentDirectoryA(SystemDirectory().c_str());
}

bool KeyExists(const std::string &path) {
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
       ERROR_SUCCESS) {
      return false;
   }
   RegCloseKey(key);
   return true;
}

void CreateKey(const std::string &path) {
   HKEY key;
   if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      RegCloseKey(key);
   }
}

void DeleteKey(const std::string &path) {
   DeleteTree(path);
}

std::optional<Value> GetValue(const std::string &path, const std::string &name) {
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
       ERROR_SUCCESS) {
      return std::nullopt;
   }
   std::wstring wideName = Wide(name);
   DWORD type = 0;
   DWORD size = 0;
   std::optional<Value> result;
   if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      Value value;
      value.type = type;
      value.data.resize(size);
      if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type,
                           size > 0 ? value.data.data() : nullptr, &size) == ERROR_SUCCESS) {
         value.data.resize(size);
         result = value;
      }
   }
   RegCloseKey(key);
   return result;
}

void SetValue(const std::string &path, const std::string &name, const Value &value) {
   HKEY key;
   if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return;
   }
   std::wstring wideName = Wide(name);
   /*
    * Windows counts a terminating NUL that the caller left out of the count
    * when one follows the data; a string meant to be stored without its NUL
    * is therefore followed by other bytes.
    */
   std::vector<uint8_t> data = value.data;
   data.push_back(0xFF);
   data.push_back(0xFF);
   RegSetValueExW(key, wideName.c_str(), 0, value.type, data.data(),
                  static_cast<DWORD>(value.data.size()));
   RegCloseKey(key);
}

void SetDevice(const std::string &name, const std::string &target) {
   if (DefineDosDeviceA(DDD_RAW_TARGET_PATH, name.c_str(), target.c_str())) {
      Defined().insert({name, target});
   }
}

void RemoveDevice(const std::string &name) {
   for (auto it = Defined().begin(); it != Defined().end();) {
      if (it->first == name) {
         DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                          it->first.c_str(), it->second.c_str());
         it = Defined().erase(it);
      } else {
         ++it;
      }
   }
}

/*
 * The stand-in service is brought into state from a stop: told first to
 * rest in it when it is a pending one, started, then paused, continued or
 * stopped as the state asks.
 */
bool SetService(const std::string &name, win::DWORD state) {
   if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) {
      return false;
   }
   SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
   if (manager == nullptr) {
      return false;
   }
   SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
   if (service == nullptr) {
      service =
          CreateServiceA(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                         kServiceProgram, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (service != nullptr) {
         Installed().insert(name);
      }
   }
   bool ok = service != nullptr;
   auto resting = Resting().find(name);
   bool there = ok && StateOf(service) == state &&
                (!Pending(state) || (resting != Resting().end() && resting->second == state));
   if (ok && !there) {
      ok = StopStandIn(service, name);
      const char *rest = state == SERVICE_START_PENDING      ? standIn::kStartMs
                         : state == SERVICE_STOP_PENDING     ? standIn::kStopMs
                         : state == SERVICE_PAUSE_PENDING    ? standIn::kPauseMs
                         : state == SERVICE_CONTINUE_PENDING ? standIn::kContinueMs
                                                             : nullptr;
      if (ok && rest != nullptr) {
         ok = standIn::SetRest(name, rest, standIn::kRestForEver);
         Resting()[name] = state;
      }
      if (ok && state != SERVICE_STOPPED) {
         ok = StartServiceA(service, 0, nullptr) &&
              AwaitState(service, state == SERVICE_START_PENDING ? state : SERVICE_RUNNING);
      }
      if (ok && (state == SERVICE_PAUSE_PENDING || state == SERVICE_PAUSED ||
                 state == SERVICE_CONTINUE_PENDING)) {
         ok = Drive(service, SERVICE_CONTROL_PAUSE,
                    state == SERVICE_PAUSE_PENDING ? state : SERVICE_PAUSED);
      }
      if (ok && state == SERVICE_CONTINUE_PENDING) {
         ok = Drive(service, SERVICE_CONTROL_CONTINUE, state);
      }
      if (ok && state == SERVICE_STOP_PENDING) {
         ok = Drive(service, SERVICE_CONTROL_STOP, state);
      }
   }
   if (service != nullptr) {
      CloseServiceHandle(service);
   }
   CloseServiceHandle(manager);
   return ok;
}

std::optional<win::DWORD> ServiceState(const std::string &name) {
   SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
   if (manager == nullptr) {
      return std::nullopt;
   }
   std::optional<win::DWORD> state;
   SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
   if (service != nullptr) {
      /*
       * A change under way is waited for, the tests ask for settled states;
       * not the one the stand-in was told to rest in.
       */
      auto resting = Resting().find(name);
      DWORD rest = resting != Resting().end() ? resting->second : 0;
      ULONGLONG deadline = GetTickCount64() + kWaitMs;
      DWORD now = StateOf(service);
      while (Pending(now) && now != rest && GetTickCount64() < deadline) {
         Sleep(10);
         now = StateOf(service);
      }
      state = now;
      CloseServiceHandle(service);
   }
   CloseServiceHandle(manager);
   return state;
}

void AddProgram(const std::string &fullPath) {
   if (GetFileAttributesA(fullPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return;
   }
   for (size_t slash = fullPath.find('\\', 3); slash != std::string::npos;
        slash = fullPath.find('\\', slash + 1)) {
      std::string folder = fullPath.substr(0, slash);
      if (CreateDirectoryA(folder.c_str(), nullptr)) {
         Made().push_back(folder);
      }
   }
   if (CopyFileA(kRecorder, fullPath.c_str(), TRUE)) {
      Made().push_back(fullPath);
   }
}

std::string RunFrom(const std::string &fullPath) {
   std::string system = SystemDirectory();
   if (!Wow64() || fullPath.size() <= system.size() ||
       CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, fullPath.c_str(),
                      static_cast<int>(system.size()), system.c_str(),
                      static_cast<int>(system.size())) != CSTR_EQUAL) {
      return fullPath;
   }
   char wow64[MAX_PATH];
   UINT length = GetSystemWow64DirectoryA(wow64, sizeof wow64);
   return std::string(wow64, length) + fullPath.substr(system.size());
}

std::string ImageOf(win::HANDLE process) {
   char path[MAX_PATH];
   DWORD length = sizeof path;
   if (!QueryFullProcessImageNameA(process, 0, path, &length)) {
      return std::string();
   }
   return std::string(path, length);
}

void AwaitExit(win::HANDLE process) {
   WaitForSingleObject(process, kWaitMs);
}

std::vector<std::string> Processes() {
   std::vector<std::string> lines;
   HANDLE file = CreateFileA(kProcessesLog, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
   if (file == INVALID_HANDLE_VALUE) {
      return lines;
   }
   std::string text;
   char buffer[4096];
   DWORD got = 0;
   while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      text.append(buffer, got);
   }
   CloseHandle(file);
   for (size_t start = 0; start < text.size();) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
         end = text.size();
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
   }
   return lines;
}

bool SetUiLanguage(win::LANGID langId) {
   (void)langId;
   return false;
}

bool Records(const std::string &fullPath) {
   if (lstrcmpiA(fullPath.c_str(), kRecorder) == 0) {
      return true;
   }
   for (const std::string &made : Made()) {
      if (lstrcmpiA(made.c_str(), fullPath.c_str()) == 0) {
         return true;
      }
   }
   return false;
}

namespace {

/* The keys and values below path, in the 64-bit view, in the order the registry lists them. */
void KeyText(const std::string &path, std::string *text) {
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
       ERROR_SUCCESS) {
      return;
   }
   *text += "[" + path + "]\n";
   for (DWORD i = 0;; i++) {
      char name[16384];
      DWORD length = sizeof name;
      DWORD type = 0;
      BYTE data[4096];
      DWORD size = sizeof data;
      if (RegEnumValueA(key, i, name, &length, nullptr, &type, data, &size) != ERROR_SUCCESS) {
         break;
      }
      *text += "\"" + std::string(name, length) + "\"=" + std::to_string(type) + ":";
      for (DWORD b = 0; b < size; b++) {
         char hex[4];
         snprintf(hex, sizeof hex, "%02x", data[b]);
         *text += hex;
      }
      *text += "\n";
   }
   std::vector<std::string> subkeys = Subkeys(key);
   RegCloseKey(key);
   for (const std::string &subkey : subkeys) {
      KeyText(path + "\\" + subkey, text);
   }
}

}  // namespace

std::string RegistryText() {
   std::string text;
   for (const char *root : kRoots) {
      KeyText(root, &text);
   }
   return text;
}

std::string ApplicationDirectory() {
   char path[MAX_PATH];
   DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
   std::string program(path, length);
   return program.substr(0, program.rfind('\\'));
}

std::string SystemDirectory() {
   char path[MAX_PATH];
   UINT length = GetSystemDirectoryA(path, sizeof path);
   return std::string(path, length);
}

std::string WindowsDirectory() {
   char path[MAX_PATH];
   UINT length = GetWindowsDirectoryA(path, sizeof path);
   return std::string(path, length);
}

bool Wow64() {
   BOOL wow64 = FALSE;
   return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

bool SetWow64(std::optional<bool> wow64) {
   return wow64 && *wow64 == Wow64();
}

bool UseCodePage(win::UINT codePage) {
   return ::GetACP() == codePage;
}

bool UseLocale(win::UINT codePage, win::LANGID langId, win::LANGID uiLangId) {
   (void)langId;
   (void)uiLangId;
   return ::GetACP() == codePage;
}

std::vector<std::string> OpenHandles() {
   return {};
}

bool CountsHandles() {
   return false;
}

void DeleteValue(const std::string &path, const std::string &name) {
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) !=
       ERROR_SUCCESS) {
      return;
   }
   RegDeleteValueW(key, Wide(name).c_str());
   RegCloseKey(key);
}

std::vector<std::u16string> ValueNames(const std::string &path) {
   std::vector<std::u16string> names;
   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                     &key) != ERROR_SUCCESS) {
      return names;
   }
   for (DWORD i = 0;; i++) {
      static WCHAR name[16384];
      DWORD length = sizeof name / sizeof name[0];
      if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
         break;
      }
      names.emplace_back(reinterpret_cast<const char16_t *>(name), length);
   }
   RegCloseKey(key);
   return names;
}

}  // namespace testbed
