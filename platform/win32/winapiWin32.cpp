/*
 * winapiWin32.cpp --
 *
 *    The win:: calls on Windows: each forwards to the real call. Handles
 *    and codes pass through unchanged; so do the records and the values
 *    answered through pointers, whose layouts are checked here to be
 *    Windows' own. win::WCHAR and wchar_t are both UTF-16 code units here.
 */

#include "win/winapi.h"

#include <windows.h>

#include <stddef.h>

namespace win {
namespace real {

namespace {

/* What a pointer points to, as the other side's type: the same size, so the same bytes. */
template <typename To, typename From>
To *Same(From *value) {
   // The check runs at compile time and the cast copies nothing, so Windows writes straight into
   // the caller's variable and a null pointer stays null. Constness is deduced with From, so a
   // const source needs a const To or it does not compile.
   static_assert(sizeof(To) == sizeof(From), "the same size on both sides");
   return reinterpret_cast<To *>(value);
}

/* A handle as the other side's type. */
template <typename To, typename From>
To As(From handle) {
   // Changes the type and keeps the value, so a null handle stays null. It serves both directions:
   // the global type, as in As<::HKEY>, on the way into Windows, and the unqualified win:: type on
   // the way out.
   return reinterpret_cast<To>(handle);
}

// Compares place and size, not type: a field that changed only its signedness would still pass.
#define SAME_FIELD(record, field)                                             \
   static_assert(offsetof(::record, field) == offsetof(win::record, field) && \
                     sizeof(::record::field) == sizeof(win::record::field),   \
                 #record "." #field " where Windows has it")
// Sees what the field checks cannot, such as a field added at the end. Size alone would in turn
// miss two swapped fields of equal size, so the records get both checks.
#define SAME_SIZE(record) static_assert(sizeof(::record) == sizeof(win::record), #record)

SAME_SIZE(SERVICE_STATUS);
SAME_FIELD(SERVICE_STATUS, dwServiceType);
SAME_FIELD(SERVICE_STATUS, dwCurrentState);
SAME_FIELD(SERVICE_STATUS, dwControlsAccepted);
SAME_FIELD(SERVICE_STATUS, dwWin32ExitCode);
SAME_FIELD(SERVICE_STATUS, dwServiceSpecificExitCode);
SAME_FIELD(SERVICE_STATUS, dwCheckPoint);
SAME_FIELD(SERVICE_STATUS, dwWaitHint);
// The ANSI and wide records share their field names and differ only in what the text pointers
// point to, so one list serves both. The equal size also matters to cb: sizeof the win:: record is
// the value Windows expects there.
#define SAME_STARTUPINFO(record)        \
   SAME_SIZE(record);                   \
   SAME_FIELD(record, cb);              \
   SAME_FIELD(record, lpReserved);      \
   SAME_FIELD(record, lpDesktop);       \
   SAME_FIELD(record, lpTitle);         \
   SAME_FIELD(record, dwX);             \
   SAME_FIELD(record, dwY);             \
   SAME_FIELD(record, dwXSize);         \
   SAME_FIELD(record, dwYSize);         \
   SAME_FIELD(record, dwXCountChars);   \
   SAME_FIELD(record, dwYCountChars);   \
   SAME_FIELD(record, dwFillAttribute); \
   SAME_FIELD(record, dwFlags);         \
   SAME_FIELD(record, wShowWindow);     \
   SAME_FIELD(record, cbReserved2);     \
   SAME_FIELD(record, lpReserved2);     \
   SAME_FIELD(record, hStdInput);       \
   SAME_FIELD(record, hStdOutput);      \
   SAME_FIELD(record, hStdError)
SAME_STARTUPINFO(STARTUPINFOA);
SAME_STARTUPINFO(STARTUPINFOW);
// Windows fills this record. In a 64-bit build the handles lie at 0 and 8 and the ids at 16 and
// 20; a shifted field would hand the caller a wrong handle to close.
SAME_SIZE(PROCESS_INFORMATION);
SAME_FIELD(PROCESS_INFORMATION, hProcess);
SAME_FIELD(PROCESS_INFORMATION, hThread);
SAME_FIELD(PROCESS_INFORMATION, dwProcessId);
SAME_FIELD(PROCESS_INFORMATION, dwThreadId);
// Numbers and pointers alternate here, so padding counts: in a 64-bit build dwTagId at 32 is
// followed by 4 unused bytes. A matching offset of lpDisplayName, the last field, shows that
// everything before it takes the same room.
SAME_SIZE(QUERY_SERVICE_CONFIGA);
SAME_FIELD(QUERY_SERVICE_CONFIGA, dwServiceType);
SAME_FIELD(QUERY_SERVICE_CONFIGA, dwStartType);
SAME_FIELD(QUERY_SERVICE_CONFIGA, lpBinaryPathName);
SAME_FIELD(QUERY_SERVICE_CONFIGA, dwTagId);
SAME_FIELD(QUERY_SERVICE_CONFIGA, lpDisplayName);
// For the two arrays the size check compares their lengths too: 4 + 2 + 12 bytes, padded to 20.
SAME_SIZE(CPINFO);
SAME_FIELD(CPINFO, MaxCharSize);
SAME_FIELD(CPINFO, DefaultChar);
SAME_FIELD(CPINFO, LeadByte);

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM access, HKEY *result) {
   // The leading :: is essential: without it the name would find this namespace's own function.
   // The same holds for the other forwards.
   return ::RegOpenKeyExA(As<::HKEY>(key), subKey, options, access, Same<::HKEY>(result));
}

LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options,
                     REGSAM access, void *security, HKEY *result, DWORD *disposition) {
   // A void pointer carries no layout to check, so security must be null or point to Windows' own
   // SECURITY_ATTRIBUTES. A null disposition is passed on as null.
   return ::RegCreateKeyExA(As<::HKEY>(key), subKey, reserved, keyClass, options, access,
                            static_cast<LPSECURITY_ATTRIBUTES>(security), Same<::HKEY>(result),
                            Same<::DWORD>(disposition));
}

/* The reserved argument must be null: it is passed so. */
LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   (void)reserved;
   return ::RegQueryValueExA(As<::HKEY>(key), name, nullptr, Same<::DWORD>(type), data,
                             Same<::DWORD>(size));
}

LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   return ::RegSetValueExA(As<::HKEY>(key), name, reserved, type, data, size);
}

LONG RegCloseKey(HKEY key) {
   return ::RegCloseKey(As<::HKEY>(key));
}

LONG RegQueryValueExW(HKEY key, const WCHAR *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   (void)reserved;
   // Only the name is wide text to the compiler; data stays bytes, and size counts bytes, not
   // characters.
   return ::RegQueryValueExW(As<::HKEY>(key), Same<const wchar_t>(name), nullptr,
                             Same<::DWORD>(type), data, Same<::DWORD>(size));
}

LONG RegSetValueExW(HKEY key, const WCHAR *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   // The size is in bytes and includes the terminator of a string: L"ab" takes 6.
   return ::RegSetValueExW(As<::HKEY>(key), Same<const wchar_t>(name), reserved, type, data, size);
}

SC_HANDLE OpenSCManagerA(const char *machine, const char *database, DWORD access) {
   // On failure the null handle comes through as null, and GetLastError() still tells the reason.
   return As<SC_HANDLE>(::OpenSCManagerA(machine, database, access));
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *name, DWORD access) {
   return As<SC_HANDLE>(::OpenServiceA(As<::SC_HANDLE>(manager), name, access));
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status) {
   return ::QueryServiceStatus(As<::SC_HANDLE>(service), Same<::SERVICE_STATUS>(status));
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA *config, DWORD size,
                         DWORD *needed) {
   // The size is that of the caller's whole buffer, which must also hold the strings the record
   // points to; Same compares only the record itself.
   return ::QueryServiceConfigA(As<::SC_HANDLE>(service), Same<::QUERY_SERVICE_CONFIGA>(config),
                                size, Same<::DWORD>(needed));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
   return ::CloseServiceHandle(As<::SC_HANDLE>(handle));
}

BOOL CreateProcessA(const char *application, char *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const char *directory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   // On success the caller owns both handles in processInfo and must close each.
   return ::CreateProcessA(
       application, commandLine, static_cast<LPSECURITY_ATTRIBUTES>(processAttributes),
       static_cast<LPSECURITY_ATTRIBUTES>(threadAttributes), inheritHandles, flags, environment,
       directory, Same<::STARTUPINFOA>(startupInfo), Same<::PROCESS_INFORMATION>(processInfo));
}

BOOL CreateProcessW(const WCHAR *application, WCHAR *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const WCHAR *directory, STARTUPINFOW *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   // The command line is cast without const because Windows may write into it, so it must not be a
   // literal.
   return ::CreateProcessW(Same<const wchar_t>(application), Same<wchar_t>(commandLine),
                           static_cast<LPSECURITY_ATTRIBUTES>(processAttributes),
                           static_cast<LPSECURITY_ATTRIBUTES>(threadAttributes), inheritHandles,
                           flags, environment, Same<const wchar_t>(directory),
                           Same<::STARTUPINFOW>(startupInfo),
                           Same<::PROCESS_INFORMATION>(processInfo));
}

BOOL CloseHandle(HANDLE handle) {
   return ::CloseHandle(handle);
}

UINT GetSystemDirectoryA(char *buffer, UINT size) {
   // When the buffer is too small the answer is the size needed with the NUL, otherwise the length
   // without it: for a path of 19 characters, 20 or 19.
   return ::GetSystemDirectoryA(buffer, size);
}

DWORD QueryDosDeviceA(const char *deviceName, char *targetPath, DWORD max) {
   return ::QueryDosDeviceA(deviceName, targetPath, max);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char *text, int count, WCHAR *wide,
                        int size) {
   // The size counts UTF-16 units, not bytes. With count -1 the NUL is converted too, so "ab" with
   // size 0 answers 3.
   return ::MultiByteToWideChar(codePage, flags, text, count, Same<wchar_t>(wide), size);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR *wide, int count, char *text,
                        int size, const char *defaultChar, BOOL *usedDefault) {
   // Same keeps null pointers null, which matters for CP_UTF8: Windows refuses that code page
   // unless defaultChar and usedDefault are both null.
   return ::WideCharToMultiByte(codePage, flags, Same<const wchar_t>(wide), count, text, size,
                                defaultChar, Same<::BOOL>(usedDefault));
}

BOOL GetCPInfo(UINT codePage, CPINFO *info) {
   return ::GetCPInfo(codePage, Same<::CPINFO>(info));
}

DWORD GetVersion() {
   return ::GetVersion();
}

LANGID GetUserDefaultLangID() {
   return ::GetUserDefaultLangID();
}

HMODULE GetModuleHandleA(const char *name) {
   // Adds no reference to the module, so the caller must not free the handle.
   return As<HMODULE>(::GetModuleHandleA(name));
}

FARPROC GetProcAddress(HMODULE module, const char *name) {
   return ProcAs<FARPROC>(As<FARPROC>(::GetProcAddress(As<::HMODULE>(module), name)));
}

HANDLE GetCurrentProcess() {
   return ::GetCurrentProcess();
}

DWORD GetLastError() {
   // Works because the forwards make no Windows call after the real one. One that gained a later
   // step would have to save and restore the code.
   return ::GetLastError();
}

void SetLastError(DWORD error) {
   ::SetLastError(error);
}

}  // namespace real

// Turns a row of WIN_CALLS into the address of the function above with that name; the other three
// columns are not used here. A row without such a function does not compile.
#define WIN_CALLS_ENTRY(result, name, parameters, arguments) &real::name,
// The addresses are given by position, so the members of Calls must stand in the order of the rows
// in WIN_CALLS.
Calls current = {WIN_CALLS(WIN_CALLS_ENTRY)};
#undef WIN_CALLS_ENTRY

}  // namespace win
