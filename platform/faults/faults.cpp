/*
 * faults.cpp --
 *
 *    The fault layer: each call is counted and kept with its target, may
 *    fail as armed, and otherwise goes on to the table below; the handles
 *    it answers are named, so that a close is named by what it closes and
 *    what stays open can be told on any machine. One thread calls at a time.
 */

#include "win/faults.h"

#include <string.h>

#include <map>
#include <utility>

namespace faults {
namespace {

using namespace win;

/* The table below the layer, as it was when the layer was put over it. */
win::Calls below{};

// A failure waiting to happen. remaining counts down on each matching call and the fault fires
// when it reaches zero, so 1 means the next match. With targeted false the target text is ignored
// and any call of op matches.
struct Fault {
   Op op;
   uint64_t remaining;
   LONG error;
   bool targeted;
   std::string target;
};

// Indexed by the Op value. Calls that are made to fail are counted as well.
uint64_t counts[static_cast<size_t>(Op::Count_)] = {};
// Stops growing at kCallsKept entries while counts goes on, so the two can differ after a long
// run.
std::vector<Call> calls;
std::vector<Fault> armed;
/* Handles by value, and the order they were opened in. */
std::map<const void *, std::pair<uint64_t, std::string>> handles;
// Grows with each handle recorded and is not set back by Reset, so a later handle has a higher
// number than an earlier one.
uint64_t opened = 0;

/* Counts and keeps the call; true with *error when an armed fault makes it fail. */
bool Faulted(Op op, const std::string &target, LONG *error) {
   counts[static_cast<size_t>(op)]++;
   if (calls.size() < kCallsKept) {
      calls.push_back(Call{op, target});
   }
   bool fails = false;
   // The loop does not stop at the first fault that fires: every armed fault sees the call and
   // counts it. With two faults on one op at 1 and 2, the first call fails by the first and brings
   // the second to 1, and the next call fails too. If two reach zero together, both are used up
   // and the one armed first gives the error.
   for (auto it = armed.begin(); it != armed.end();) {
      // The order of the tests matters: remaining is only decremented once op and target have
      // matched.
      if (it->op == op && (!it->targeted || it->target == target) && --it->remaining == 0) {
         if (!fails) {
            fails = true;
            *error = it->error;
         }
         it = armed.erase(it);
      } else {
         ++it;
      }
   }
   return fails;
}

/* The failure value of a call that is no registry call: its error becomes the last error. */
template <typename T>
T Failure(LONG error) {
   // Set through the table below, so the caller's GetLastError finds it. T() is the null handle,
   // zero or FALSE that these calls answer on failure.
   below.SetLastError(static_cast<DWORD>(error));
   return T();
}

/* The operations' names, known at compile time. */
constexpr const char *kNames[] = {
#define FAULTS_OP_NAME(result, name, parameters, arguments) #name,
    WIN_CALLS(FAULTS_OP_NAME) WIN_FOUND_CALLS(FAULTS_OP_NAME)
#undef FAULTS_OP_NAME
};
// Only the number of names is compared here. Their order must follow Op too, because kNames is
// indexed by the operation's value.
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Op::Count_),
              "a name for every operation");

/* A registry call answers its error; the others set it as the last error. */
constexpr bool IsRegistry(Op op) {
   // The name's prefix decides, so a new call whose name starts with "Reg" must return its error
   // code as its result.
   const char *name = kNames[static_cast<size_t>(op)];
   return name[0] == 'R' && name[1] == 'e' && name[2] == 'g';
}

/* A call that names no target and answers no handle: counted, faulted, passed down. */
template <typename Fn>
struct Counted;

// Takes the function pointer type apart into result and parameters, so that one body serves calls
// of different signatures.
template <typename R, typename... A>
struct Counted<R (*)(A...)> {
   // op and field are template arguments, not run-time ones, so each call gets a function of its
   // own whose plain address fits into the table.
   template <Op op, R (*win::Calls::*field)(A...)>
   static R Call(A... arguments) {
      LONG error = 0;
      if (Faulted(op, "", &error)) {
         // Must be decided at compile time: for a call that returns a pointer, returning the LONG
         // would not compile, and the unused branch is discarded.
         if constexpr (IsRegistry(op)) {
            return error;
         } else {
            return Failure<R>(error);
         }
      }
      return (below.*field)(arguments...);
   }
};

// A null handle is a failed open and is not recorded. If the system gives out a value again, the
// new name and number replace the old entry.
void Opened(const void *handle, const std::string &name) {
   if (handle != nullptr) {
      handles[handle] = {opened++, name};
   }
}

void Closed(const void *handle) {
   handles.erase(handle);
}

// The predefined key gets its name without being opened. A handle the layer has not recorded
// answers an empty string, which then is the target of its close.
std::string NameOf(const void *handle) {
   if (handle == LocalMachine()) {
      return "key HKLM";
   }
   auto it = handles.find(handle);
   return it != handles.end() ? it->second.second : std::string();
}

// A std::string must not be built from a null pointer, so null becomes the empty target.
std::string Named(const char *name) {
   return name != nullptr ? name : "";
}

/*
 * UTF-8 of UTF-16 text up to its NUL, each unit kept: an unpaired surrogate
 * as the three bytes UTF-8 gives its code, as the simulated machine holds
 * such a name, so that a fault aimed at it meets no other.
 */
std::string Utf8Of(const WCHAR *wide) {
   std::string utf8;
   for (const WCHAR *p = wide; p != nullptr && *p != 0; p++) {
      uint32_t c = *p;
      // *p is not NUL here, so p[1] is at worst the terminator. The pair D83D DE00 gives 10000 +
      // F400 + 200 = 1F600 in hex, written below as F0 9F 98 80.
      if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
         c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
         p++;
      }
      if (c < 0x80) {
         utf8 += static_cast<char>(c);
      } else if (c < 0x800) {
         utf8 += static_cast<char>(0xC0 | (c >> 6));
         utf8 += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
         // An unpaired surrogate also comes this way: D800 becomes ED A0 80.
         utf8 += static_cast<char>(0xE0 | (c >> 12));
         utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
         utf8 += static_cast<char>(0x80 | (c & 0x3F));
      } else {
         utf8 += static_cast<char>(0xF0 | (c >> 18));
         utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
         utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
         utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
   }
   return utf8;
}

/* The key an open names: the path of the key it starts from, then the sub key. */
std::string KeyPath(HKEY key, const char *subKey) {
   std::string path;
   std::string base = NameOf(key);
   // Nine characters include the backslash, so the bare "key HKLM" does not match and adds nothing
   // to the path. From a key named "key HKLM\SOFTWARE", the sub key "Scribant" gives
   // "SOFTWARE\Scribant".
   if (base.compare(0, 9, "key HKLM\\") == 0) {
      path = base.substr(9);
   }
   if (subKey != nullptr && *subKey != '\0') {
      path += (path.empty() ? "" : "\\") + std::string(subKey);
   }
   return path;
}

/* The program a process runs, as the call names it: the application, or the line's first word. */
std::string ProgramNamed(const std::string &application, const std::string &line) {
   if (!application.empty()) {
      return application;
   }
   size_t start = line.find_first_not_of(" \t");
   if (start == std::string::npos) {
      return std::string();
   }
   // A quoted program may hold blanks: "C:\a b\x.exe" /q gives C:\a b\x.exe. Without a closing
   // quote, the rest of the line is taken.
   if (line[start] == '"') {
      size_t close = line.find('"', start + 1);
      return line.substr(start + 1,
                         close == std::string::npos ? std::string::npos : close - start - 1);
   }
   // When no blank follows, the count is far larger than the text and substr stops at its end.
   return line.substr(start, line.find_first_of(" \t", start) - start);
}

// A new process comes with two handles that are closed separately. Different names show which of
// them was left open.
void ProcessOpened(const PROCESS_INFORMATION *info, const std::string &program) {
   if (info != nullptr) {
      Opened(info->hProcess, "process " + program);
      Opened(info->hThread, "thread " + program);
   }
}

/* --- The calls found with GetProcAddress ------------------------------------------- */

GetUserDefaultUILanguageFn foundUILanguage = nullptr;
// Both pointers are set by the layer's GetProcAddress just before it hands out the matching
// wrapper, so a wrapper obtained there has a function to go on to.
IsWow64ProcessFn foundIsWow64 = nullptr;

LANGID WIN_CALL LayerGetUserDefaultUILanguage() {
   LONG error = 0;
   if (Faulted(Op::GetUserDefaultUILanguage, "", &error)) {
      return Failure<LANGID>(error);
   }
   return foundUILanguage();
}

// An injected failure leaves *wow64 as the caller set it. RegistryRedirectFlag starts it at 0 and
// then adds no view bit.
BOOL WIN_CALL LayerIsWow64Process(HANDLE process, BOOL *wow64) {
   LONG error = 0;
   if (Faulted(Op::IsWow64Process, "", &error)) {
      return Failure<BOOL>(error);
   }
   return foundIsWow64(process, wow64);
}

template <typename Fn>
FARPROC AsFarProc(Fn fn) {
   return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace

/* --- The layer's calls ---------------------------------------------------------------- */

namespace layer {

// The fault target is the full path below HKLM, not just the sub key passed in, so it is the same
// however the key is reached.
LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM access, HKEY *result) {
   std::string path = KeyPath(key, subKey);
   LONG error = 0;
   if (Faulted(Op::RegOpenKeyExA, path, &error)) {
      if (result != nullptr) {
         *result = nullptr;
      }
      return error;
   }
   LONG rc = below.RegOpenKeyExA(key, subKey, options, access, result);
   // The handle is read only after success, since a failed open need not have stored one.
   if (rc == ERROR_SUCCESS && result != nullptr) {
      Opened(*result, "key HKLM\\" + path);
   }
   return rc;
}

LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options,
                     REGSAM access, void *security, HKEY *result, DWORD *disposition) {
   std::string path = KeyPath(key, subKey);
   LONG error = 0;
   if (Faulted(Op::RegCreateKeyExA, path, &error)) {
      if (result != nullptr) {
         *result = nullptr;
      }
      return error;
   }
   LONG rc = below.RegCreateKeyExA(key, subKey, reserved, keyClass, options, access, security,
                                   result, disposition);
   if (rc == ERROR_SUCCESS && result != nullptr) {
      Opened(*result, "key HKLM\\" + path);
   }
   return rc;
}

// The target is the value's name alone, so a fault on "Host" hits that name under any key. When it
// fires, type, data and size stay untouched; SBConfigurePort then still sees REG_NONE and its full
// buffer size.
LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   LONG error = 0;
   if (Faulted(Op::RegQueryValueExA, Named(name), &error)) {
      return error;
   }
   return below.RegQueryValueExA(key, name, reserved, type, data, size);
}

// A fault here returns before the table below is reached, so the stored value stays as it was.
LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   LONG error = 0;
   if (Faulted(Op::RegSetValueExA, Named(name), &error)) {
      return error;
   }
   return below.RegSetValueExA(key, name, reserved, type, data, size);
}

LONG RegCloseKey(HKEY key) {
   LONG error = 0;
   // The name must be looked up before the close, which removes it. A close that fails, by a fault
   // or below, keeps its entry, and OpenHandles goes on listing the key.
   if (Faulted(Op::RegCloseKey, NameOf(key), &error)) {
      return error;
   }
   LONG rc = below.RegCloseKey(key);
   if (rc == ERROR_SUCCESS) {
      Closed(key);
   }
   return rc;
}

LONG RegQueryValueExW(HKEY key, const WCHAR *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   LONG error = 0;
   if (Faulted(Op::RegQueryValueExW, Utf8Of(name), &error)) {
      return error;
   }
   return below.RegQueryValueExW(key, name, reserved, type, data, size);
}

LONG RegSetValueExW(HKEY key, const WCHAR *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   LONG error = 0;
   if (Faulted(Op::RegSetValueExW, Utf8Of(name), &error)) {
      return error;
   }
   return below.RegSetValueExW(key, name, reserved, type, data, size);
}

SC_HANDLE OpenSCManagerA(const char *machine, const char *database, DWORD access) {
   LONG error = 0;
   // No target is given, so a fault armed for a named target does not match this call.
   if (Faulted(Op::OpenSCManagerA, "", &error)) {
      return Failure<SC_HANDLE>(error);
   }
   SC_HANDLE manager = below.OpenSCManagerA(machine, database, access);
   Opened(manager, "scmanager");
   return manager;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *name, DWORD access) {
   LONG error = 0;
   if (Faulted(Op::OpenServiceA, Named(name), &error)) {
      return Failure<SC_HANDLE>(error);
   }
   SC_HANDLE service = below.OpenServiceA(manager, name, access);
   Opened(service, "service " + Named(name));
   return service;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status) {
   std::string name = NameOf(service);
   LONG error = 0;
   // The "service " prefix is cut off so that the same bare name aims a fault at OpenServiceA and
   // at this call. CloseServiceHandle keeps the prefix: its target is "service SBAutoConnSvc", or
   // "scmanager" for the manager.
   if (Faulted(Op::QueryServiceStatus, name.compare(0, 8, "service ") == 0 ? name.substr(8) : "",
               &error)) {
      return Failure<BOOL>(error);
   }
   return below.QueryServiceStatus(service, status);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
   LONG error = 0;
   if (Faulted(Op::CloseServiceHandle, NameOf(handle), &error)) {
      return Failure<BOOL>(error);
   }
   BOOL ok = below.CloseServiceHandle(handle);
   if (ok) {
      Closed(handle);
   }
   return ok;
}

BOOL CreateProcessA(const char *application, char *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const char *directory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   LONG error = 0;
   // The target is the whole command line if there is one, while the handles are named by the
   // program. SBStartService thus has the target "net start SBAutoConnSvc", but its handles carry
   // the path of net.exe.
   if (Faulted(Op::CreateProcessA, Named(commandLine != nullptr ? commandLine : application),
               &error)) {
      return Failure<BOOL>(error);
   }
   BOOL ok = below.CreateProcessA(application, commandLine, processAttributes, threadAttributes,
                                  inheritHandles, flags, environment, directory, startupInfo,
                                  processInfo);
   if (ok) {
      ProcessOpened(processInfo, ProgramNamed(Named(application), Named(commandLine)));
   }
   return ok;
}

BOOL CreateProcessW(const WCHAR *application, WCHAR *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const WCHAR *directory, STARTUPINFOW *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   LONG error = 0;
   if (Faulted(Op::CreateProcessW, Utf8Of(commandLine != nullptr ? commandLine : application),
               &error)) {
      return Failure<BOOL>(error);
   }
   BOOL ok = below.CreateProcessW(application, commandLine, processAttributes, threadAttributes,
                                  inheritHandles, flags, environment, directory, startupInfo,
                                  processInfo);
   if (ok) {
      ProcessOpened(processInfo, ProgramNamed(Utf8Of(application), Utf8Of(commandLine)));
   }
   return ok;
}

BOOL CloseHandle(HANDLE handle) {
   LONG error = 0;
   if (Faulted(Op::CloseHandle, NameOf(handle), &error)) {
      return Failure<BOOL>(error);
   }
   BOOL ok = below.CloseHandle(handle);
   if (ok) {
      Closed(handle);
   }
   return ok;
}

DWORD QueryDosDeviceA(const char *deviceName, char *targetPath, DWORD max) {
   LONG error = 0;
   // Zero is how this call reports failure. A fault on "COM3" makes VPrintFindComPort pass over
   // that port and try COM4.
   if (Faulted(Op::QueryDosDeviceA, Named(deviceName), &error)) {
      return Failure<DWORD>(error);
   }
   return below.QueryDosDeviceA(deviceName, targetPath, max);
}

HMODULE GetModuleHandleA(const char *name) {
   LONG error = 0;
   if (Faulted(Op::GetModuleHandleA, Named(name), &error)) {
      return Failure<HMODULE>(error);
   }
   return below.GetModuleHandleA(name);
}

/* The calls found are answered as the layer's, so that they are counted and can fail too. */
FARPROC GetProcAddress(HMODULE module, const char *name) {
   // Windows lets a small number stand in place of the name pointer to ask for an ordinal. Such a
   // value must not be read as text, so ordinal 17 gets the target "#17".
   uintptr_t value = reinterpret_cast<uintptr_t>(name);
   bool ordinal = (value >> 16) == 0;
   LONG error = 0;
   if (Faulted(Op::GetProcAddress, ordinal ? "#" + std::to_string(value) : Named(name), &error)) {
      return Failure<FARPROC>(error);
   }
   FARPROC found = below.GetProcAddress(module, name);
   // An ordinal leaves here because the comparisons below would read it as a string.
   if (found == nullptr || ordinal) {
      return found;
   }
   if (strcmp(name, "GetUserDefaultUILanguage") == 0) {
      foundUILanguage = ProcAs<GetUserDefaultUILanguageFn>(found);
      return AsFarProc(&LayerGetUserDefaultUILanguage);
   }
   if (strcmp(name, "IsWow64Process") == 0) {
      foundIsWow64 = ProcAs<IsWow64ProcessFn>(found);
      return AsFarProc(&LayerIsWow64Process);
   }
   return found;
}

}  // namespace layer

// A value outside the table answers "?" instead of reading past kNames.
const char *OpName(Op op) {
   size_t index = static_cast<size_t>(op);
   return index < static_cast<size_t>(Op::Count_) ? kNames[index] : "?";
}

void Install() {
   static const win::Calls kLayer = [] {
      win::Calls calls{};
// Gives every call in the list the general wrapper first. The assignments after it replace those
// that need a target or track handles, so they must come later.
#define FAULTS_COUNTED(result, name, parameters, arguments) \
   calls.name = &Counted<decltype(win::Calls::name)>::Call<Op::name, &win::Calls::name>;
      WIN_CALLS(FAULTS_COUNTED)
#undef FAULTS_COUNTED
      /* The calls that name a target or open or close a handle. */
      calls.RegOpenKeyExA = layer::RegOpenKeyExA;
      calls.RegCreateKeyExA = layer::RegCreateKeyExA;
      calls.RegQueryValueExA = layer::RegQueryValueExA;
      calls.RegSetValueExA = layer::RegSetValueExA;
      calls.RegCloseKey = layer::RegCloseKey;
      calls.RegQueryValueExW = layer::RegQueryValueExW;
      calls.RegSetValueExW = layer::RegSetValueExW;
      calls.OpenSCManagerA = layer::OpenSCManagerA;
      calls.OpenServiceA = layer::OpenServiceA;
      calls.QueryServiceStatus = layer::QueryServiceStatus;
      calls.CloseServiceHandle = layer::CloseServiceHandle;
      calls.CreateProcessA = layer::CreateProcessA;
      calls.CreateProcessW = layer::CreateProcessW;
      calls.CloseHandle = layer::CloseHandle;
      calls.QueryDosDeviceA = layer::QueryDosDeviceA;
      calls.GetModuleHandleA = layer::GetModuleHandleA;
      calls.GetProcAddress = layer::GetProcAddress;
      /* The last error tells about the call before: neither counted nor faulted. */
      calls.GetLastError = [] { return below.GetLastError(); };
      calls.SetLastError = [](DWORD error) { below.SetLastError(error); };
      return calls;
   }();
   // One entry is enough to tell whether the layer is already on top. Without this test a second
   // Install would save the layer as its own lower table, and each call would recurse without end.
   // If another table has been put in place since, the layer goes over that one.
   if (win::current.RegOpenKeyExA != kLayer.RegOpenKeyExA) {
      below = win::current;
      win::current = kLayer;
   }
}

// Handles still open are forgotten, not closed; closing one later has an empty target.
void Reset() {
   Install();
   ResetCounts();
   armed.clear();
   handles.clear();
}

uint64_t CallCount(Op op) {
   Install();
   size_t index = static_cast<size_t>(op);
   return index < static_cast<size_t>(Op::Count_) ? counts[index] : 0;
}

// Armed faults keep their countdown: it runs from the moment of arming, not from the counts
// cleared here.
void ResetCounts() {
   Install();
   for (uint64_t &count : counts) {
      count = 0;
   }
   calls.clear();
}

std::vector<Call> Calls() {
   Install();
   return calls;
}

void FailCall(Op op, uint64_t nth, win::LONG error) {
   Install();
   // A zero is ignored because the countdown decrements before it tests, and an unsigned zero
   // would wrap to a huge number. An operation out of range could not match any call.
   if (nth != 0 && static_cast<size_t>(op) < static_cast<size_t>(Op::Count_)) {
      armed.push_back(Fault{op, nth, error, false, std::string()});
   }
}

// nth counts only the calls whose target equals this text exactly, in the form the layer gives it:
// "SOFTWARE\Scribant" for opening a key, but "key HKLM\SOFTWARE\Scribant" for closing it.
void FailCallOn(Op op, const std::string &target, uint64_t nth, win::LONG error) {
   Install();
   if (nth != 0 && static_cast<size_t>(op) < static_cast<size_t>(Op::Count_)) {
      armed.push_back(Fault{op, nth, error, true, target});
   }
}

void ClearFaults() {
   Install();
   armed.clear();
}

std::vector<std::string> OpenHandles() {
   Install();
   // handles is sorted by handle value, so the names are sorted again by opening number. Those
   // numbers are unique, so two handles with the same name are both listed.
   std::map<uint64_t, std::string> inOrder;
   for (const auto &entry : handles) {
      inOrder[entry.second.first] = entry.second.second;
   }
   std::vector<std::string> names;
   for (const auto &entry : inOrder) {
      names.push_back(entry.second);
   }
   return names;
}

}  // namespace faults
