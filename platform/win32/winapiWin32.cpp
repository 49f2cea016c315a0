/*
 * winapiWin32.cpp --
 *
 *    The win:: calls on Windows: each forwards to the real call. Handles
 *    and codes pass through unchanged; the few records are copied field by
 *    field so that no layout is assumed. win::WCHAR and wchar_t are both
 *    UTF-16 code units here.
 */

#include "win/winapi.h"

#include <windows.h>

namespace win {
namespace real {

namespace {

::HKEY Real(HKEY key) {
   return reinterpret_cast<::HKEY>(key);
}

::SC_HANDLE Real(SC_HANDLE handle) {
   return reinterpret_cast<::SC_HANDLE>(handle);
}

static_assert(sizeof(WCHAR) == sizeof(wchar_t), "UTF-16 code units on both sides");

const wchar_t *Real(const WCHAR *text) {
   return reinterpret_cast<const wchar_t *>(text);
}

wchar_t *Real(WCHAR *text) {
   return reinterpret_cast<wchar_t *>(text);
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM access, HKEY *result) {
   ::HKEY opened = nullptr;
   LONG rc = ::RegOpenKeyExA(Real(key), subKey, options, access, &opened);
   *result = reinterpret_cast<HKEY>(opened);
   return rc;
}

LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options,
                     REGSAM access, void *security, HKEY *result, DWORD *disposition) {
   ::HKEY opened = nullptr;
   ::DWORD realDisposition = 0;
   LONG rc = ::RegCreateKeyExA(Real(key), subKey, reserved, keyClass, options, access,
                               static_cast<LPSECURITY_ATTRIBUTES>(security), &opened,
                               disposition != nullptr ? &realDisposition : nullptr);
   *result = reinterpret_cast<HKEY>(opened);
   if (disposition != nullptr) {
      *disposition = realDisposition;
   }
   return rc;
}

LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   (void)reserved;
   ::DWORD realType = type != nullptr ? *type : 0;
   ::DWORD realSize = size != nullptr ? *size : 0;
   LONG rc = ::RegQueryValueExA(Real(key), name, nullptr, type != nullptr ? &realType : nullptr,
                                data, size != nullptr ? &realSize : nullptr);
   if (type != nullptr) {
      *type = realType;
   }
   if (size != nullptr) {
      *size = realSize;
   }
   return rc;
}

LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   return ::RegSetValueExA(Real(key), name, reserved, type, data, size);
}

LONG RegCloseKey(HKEY key) {
   return ::RegCloseKey(Real(key));
}

LONG RegQueryValueExW(HKEY key, const WCHAR *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   (void)reserved;
   ::DWORD realType = type != nullptr ? *type : 0;
   ::DWORD realSize = size != nullptr ? *size : 0;
   LONG rc =
       ::RegQueryValueExW(Real(key), Real(name), nullptr, type != nullptr ? &realType : nullptr,
                          data, size != nullptr ? &realSize : nullptr);
   if (type != nullptr) {
      *type = realType;
   }
   if (size != nullptr) {
      *size = realSize;
   }
   return rc;
}

LONG RegSetValueExW(HKEY key, const WCHAR *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   return ::RegSetValueExW(Real(key), Real(name), reserved, type, data, size);
}

SC_HANDLE OpenSCManagerA(const char *machine, const char *database, DWORD access) {
   return reinterpret_cast<SC_HANDLE>(::OpenSCManagerA(machine, database, access));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *name, DWORD access) {
   return reinterpret_cast<SC_HANDLE>(::OpenServiceA(Real(manager), name, access));
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status) {
   ::SERVICE_STATUS real;
   ZeroMemory(&real, sizeof real);
   BOOL ok = ::QueryServiceStatus(Real(service), &real);
   status->dwServiceType = real.dwServiceType;
   status->dwCurrentState = real.dwCurrentState;
   status->dwControlsAccepted = real.dwControlsAccepted;
   status->dwWin32ExitCode = real.dwWin32ExitCode;
   status->dwServiceSpecificExitCode = real.dwServiceSpecificExitCode;
   status->dwCheckPoint = real.dwCheckPoint;
   status->dwWaitHint = real.dwWaitHint;
   return ok;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
   return ::CloseServiceHandle(Real(handle));
}

BOOL CreateProcessA(const char *application, char *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const char *directory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   ::STARTUPINFOA si;
   ZeroMemory(&si, sizeof si);
   si.cb = sizeof si;
   si.lpDesktop = startupInfo->lpDesktop;
   si.lpTitle = startupInfo->lpTitle;
   si.dwFlags = startupInfo->dwFlags;
   si.wShowWindow = startupInfo->wShowWindow;
   si.hStdInput = startupInfo->hStdInput;
   si.hStdOutput = startupInfo->hStdOutput;
   si.hStdError = startupInfo->hStdError;
   ::PROCESS_INFORMATION pi;
   ZeroMemory(&pi, sizeof pi);
   BOOL ok = ::CreateProcessA(application, commandLine,
                              static_cast<LPSECURITY_ATTRIBUTES>(processAttributes),
                              static_cast<LPSECURITY_ATTRIBUTES>(threadAttributes), inheritHandles,
                              flags, environment, directory, &si, &pi);
   processInfo->hProcess = pi.hProcess;
   processInfo->hThread = pi.hThread;
   processInfo->dwProcessId = pi.dwProcessId;
   processInfo->dwThreadId = pi.dwThreadId;
   return ok;
}

BOOL CreateProcessW(const WCHAR *application, WCHAR *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const WCHAR *directory, STARTUPINFOW *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   ::STARTUPINFOW si;
   ZeroMemory(&si, sizeof si);
   si.cb = sizeof si;
   si.lpDesktop = Real(startupInfo->lpDesktop);
   si.lpTitle = Real(startupInfo->lpTitle);
   si.dwFlags = startupInfo->dwFlags;
   si.wShowWindow = startupInfo->wShowWindow;
   si.hStdInput = startupInfo->hStdInput;
   si.hStdOutput = startupInfo->hStdOutput;
   si.hStdError = startupInfo->hStdError;
   ::PROCESS_INFORMATION pi;
   ZeroMemory(&pi, sizeof pi);
   BOOL ok = ::CreateProcessW(Real(application), Real(commandLine),
                              static_cast<LPSECURITY_ATTRIBUTES>(processAttributes),
                              static_cast<LPSECURITY_ATTRIBUTES>(threadAttributes), inheritHandles,
                              flags, environment, Real(directory), &si, &pi);
   processInfo->hProcess = pi.hProcess;
   processInfo->hThread = pi.hThread;
   processInfo->dwProcessId = pi.dwProcessId;
   processInfo->dwThreadId = pi.dwThreadId;
   return ok;
}

BOOL CloseHandle(HANDLE handle) {
   return ::CloseHandle(handle);
}

UINT GetSystemDirectoryA(char *buffer, UINT size) {
   return ::GetSystemDirectoryA(buffer, size);
}

DWORD QueryDosDeviceA(const char *deviceName, char *targetPath, DWORD max) {
   return ::QueryDosDeviceA(deviceName, targetPath, max);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char *text, int count, WCHAR *wide,
                        int size) {
   return ::MultiByteToWideChar(codePage, flags, text, count, Real(wide), size);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR *wide, int count, char *text,
                        int size, const char *defaultChar, BOOL *usedDefault) {
   ::BOOL realUsed = 0;
   int n = ::WideCharToMultiByte(codePage, flags, Real(wide), count, text, size, defaultChar,
                                 usedDefault != nullptr ? &realUsed : nullptr);
   if (usedDefault != nullptr) {
      *usedDefault = realUsed;
   }
   return n;
}

BOOL GetCPInfo(UINT codePage, CPINFO *info) {
   ::CPINFO real;
   if (!::GetCPInfo(codePage, &real)) {
      return 0;
   }
   info->MaxCharSize = real.MaxCharSize;
   for (int i = 0; i < 2; i++) {
      info->DefaultChar[i] = real.DefaultChar[i];
   }
   for (int i = 0; i < 12; i++) {
      info->LeadByte[i] = real.LeadByte[i];
   }
   return 1;
}

DWORD GetVersion() {
   return ::GetVersion();
}

LANGID GetUserDefaultLangID() {
   return ::GetUserDefaultLangID();
}

HMODULE GetModuleHandleA(const char *name) {
   return reinterpret_cast<HMODULE>(::GetModuleHandleA(name));
}

FARPROC GetProcAddress(HMODULE module, const char *name) {
   ::FARPROC proc = ::GetProcAddress(reinterpret_cast<::HMODULE>(module), name);
   return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(proc));
}

HANDLE GetCurrentProcess() {
   return ::GetCurrentProcess();
}

DWORD GetLastError() {
   return ::GetLastError();
}

void SetLastError(DWORD error) {
   ::SetLastError(error);
}

}  // namespace real

namespace {

#define WIN_CALLS_ENTRY(result, name, parameters, arguments) &real::name,
const Calls kReal = {WIN_CALLS(WIN_CALLS_ENTRY)};
#undef WIN_CALLS_ENTRY

}  // namespace

const Calls *current = &kReal;

const Calls &Platform() {
   return kReal;
}

}  // namespace win
