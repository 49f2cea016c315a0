/*
 * winapi.h --
 *
 *    The Windows operations the plug-in's logic calls, under their Windows
 *    names in namespace win. On Windows each one forwards to the real call
 *    (winapiWin32.cpp); elsewhere they act on the simulated machine
 *    (platform/winsim). Types and constants carry Windows' values, so the
 *    forwarding is a plain pass-through. The ANSI calls are the rule; the
 *    few wide (UTF-16) ones serve text that the ANSI code page cannot hold.
 *
 *    The implementation files include <windows.h> after this header; the
 *    constants here are therefore never named in those files, whose macros
 *    would clash with them.
 */

#ifndef WIN_WINAPI_H
#define WIN_WINAPI_H

#include <stdint.h>

/* The simulated machine is a shared library; on Windows the calls are linked in. */
#if !defined(_WIN32)
#define WINAPI_EXPORT __attribute__((visibility("default")))
#else
#define WINAPI_EXPORT
#endif

/* The calling convention of functions looked up with GetProcAddress. */
#if defined(__i386__)
#define WIN_CALL __attribute__((stdcall))
#else
#define WIN_CALL
#endif

namespace win {

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using BOOL = int32_t;
using UINT = uint32_t;
using LANGID = uint16_t;
using REGSAM = DWORD;
using HANDLE = void *;
/* A UTF-16 code unit, as Windows' WCHAR (16 bits on every platform, unlike wchar_t). */
using WCHAR = char16_t;

struct HKEY__;
using HKEY = HKEY__ *;
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__ *;
struct HMODULE__;
using HMODULE = HMODULE__ *;
using FARPROC = intptr_t(WIN_CALL *)();

/* A function found with GetProcAddress, as the type it really has. */
template <typename Fn>
inline Fn ProcAs(FARPROC proc) {
   /* Through void (*)(), the one function type that converts without a warning. */
   return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

/* The predefined key, as Windows spells it: sign-extended 0x80000002. */
inline HKEY LocalMachine() {
   return reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u)));
}

/* Error codes. */
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_PROC_NOT_FOUND = 127;
constexpr LONG ERROR_BAD_PATHNAME = 161;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_DIRECTORY = 267;
constexpr LONG ERROR_INVALID_ADDRESS = 487;
constexpr LONG ERROR_NOACCESS = 998;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_SERVICE_DISABLED = 1058;
constexpr LONG ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr LONG ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr LONG RPC_X_NULL_REF_POINTER = 1780;

/* Registry. */
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;

/* Service control manager. */
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

/* Process creation. */
constexpr DWORD CREATE_NO_WINDOW = 0x08000000u;

/* Code pages: the system's ANSI code page. */
constexpr UINT CP_ACP = 0;

constexpr DWORD MAX_PATH = 260;

struct SERVICE_STATUS {
   DWORD dwServiceType;
   DWORD dwCurrentState;
   DWORD dwControlsAccepted;
   DWORD dwWin32ExitCode;
   DWORD dwServiceSpecificExitCode;
   DWORD dwCheckPoint;
   DWORD dwWaitHint;
};

/* A service's configuration; its texts follow it in the caller's buffer. */
struct QUERY_SERVICE_CONFIGA {
   DWORD dwServiceType;
   DWORD dwStartType;
   DWORD dwErrorControl;
   char *lpBinaryPathName;
   char *lpLoadOrderGroup;
   DWORD dwTagId;
   char *lpDependencies;
   char *lpServiceStartName;
   char *lpDisplayName;
};

struct STARTUPINFOA {
   DWORD cb;
   char *lpReserved;
   char *lpDesktop;
   char *lpTitle;
   DWORD dwX;
   DWORD dwY;
   DWORD dwXSize;
   DWORD dwYSize;
   DWORD dwXCountChars;
   DWORD dwYCountChars;
   DWORD dwFillAttribute;
   DWORD dwFlags;
   WORD wShowWindow;
   WORD cbReserved2;
   BYTE *lpReserved2;
   HANDLE hStdInput;
   HANDLE hStdOutput;
   HANDLE hStdError;
};

struct STARTUPINFOW {
   DWORD cb;
   WCHAR *lpReserved;
   WCHAR *lpDesktop;
   WCHAR *lpTitle;
   DWORD dwX;
   DWORD dwY;
   DWORD dwXSize;
   DWORD dwYSize;
   DWORD dwXCountChars;
   DWORD dwYCountChars;
   DWORD dwFillAttribute;
   DWORD dwFlags;
   WORD wShowWindow;
   WORD cbReserved2;
   BYTE *lpReserved2;
   HANDLE hStdInput;
   HANDLE hStdOutput;
   HANDLE hStdError;
};

/* A code page: its longest character in bytes, its default character, its lead-byte ranges
 * (pairs of first and last byte, closed by two zeros). */
struct CPINFO {
   UINT MaxCharSize;
   BYTE DefaultChar[2];
   BYTE LeadByte[12];
};

struct PROCESS_INFORMATION {
   HANDLE hProcess;
   HANDLE hThread;
   DWORD dwProcessId;
   DWORD dwThreadId;
};

/*
 * The calls, each once: X(RESULT, NAME, (PARAMETERS), (ARGUMENTS)). Each
 * machine implements them under these names in a namespace of its own
 * (platform/win32, platform/winsim) and answers its table of them (Calls);
 * win::NAME calls the current table's. A layer (the check's overlay, the
 * tests' faults) is a table of its own whose calls go on to the one below.
 *
 * Text between the ANSI code page and UTF-16 converts as the ANSI calls do
 * (flags 0: a character the code page lacks becomes its best fit or '?'). A
 * count of -1 takes the text up to and with its NUL; a size of 0 asks for
 * the length needed. Answer: the units or bytes written, 0 on failure.
 */
#define WIN_CALLS(X)                                                                               \
   X(LONG, RegOpenKeyExA,                                                                          \
     (HKEY key, const char *subKey, DWORD options, REGSAM access, HKEY *result),                   \
     (key, subKey, options, access, result))                                                       \
   X(LONG, RegCreateKeyExA,                                                                        \
     (HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options, REGSAM access,  \
      void *security, HKEY *result, DWORD *disposition),                                           \
     (key, subKey, reserved, keyClass, options, access, security, result, disposition))            \
   X(LONG, RegQueryValueExA,                                                                       \
     (HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size),          \
     (key, name, reserved, type, data, size))                                                      \
   X(LONG, RegSetValueExA,                                                                         \
     (HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data, DWORD size),       \
     (key, name, reserved, type, data, size))                                                      \
   X(LONG, RegCloseKey, (HKEY key), (key))                                                         \
   /* The value calls with UTF-16 names and string data, as the registry stores it. */             \
   X(LONG, RegQueryValueExW,                                                                       \
     (HKEY key, const WCHAR *name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size),         \
     (key, name, reserved, type, data, size))                                                      \
   X(LONG, RegSetValueExW,                                                                         \
     (HKEY key, const WCHAR *name, DWORD reserved, DWORD type, const BYTE *data, DWORD size),      \
     (key, name, reserved, type, data, size))                                                      \
   X(SC_HANDLE, OpenSCManagerA, (const char *machine, const char *database, DWORD access),         \
     (machine, database, access))                                                                  \
   X(SC_HANDLE, OpenServiceA, (SC_HANDLE manager, const char *name, DWORD access),                 \
     (manager, name, access))                                                                      \
   X(BOOL, QueryServiceStatus, (SC_HANDLE service, SERVICE_STATUS * status), (service, status))    \
   /* The service's configuration (its start type), for the check: the plug-in never asks it. */   \
   X(BOOL, QueryServiceConfigA,                                                                    \
     (SC_HANDLE service, QUERY_SERVICE_CONFIGA * config, DWORD size, DWORD * needed),              \
     (service, config, size, needed))                                                              \
   X(BOOL, CloseServiceHandle, (SC_HANDLE handle), (handle))                                       \
   X(BOOL, CreateProcessA,                                                                         \
     (const char *application, char *commandLine, void *processAttributes, void *threadAttributes, \
      BOOL inheritHandles, DWORD flags, void *environment, const char *directory,                  \
      STARTUPINFOA *startupInfo, PROCESS_INFORMATION *processInfo),                                \
     (application, commandLine, processAttributes, threadAttributes, inheritHandles, flags,        \
      environment, directory, startupInfo, processInfo))                                           \
   X(BOOL, CreateProcessW,                                                                         \
     (const WCHAR *application, WCHAR *commandLine, void *processAttributes,                       \
      void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,                 \
      const WCHAR *directory, STARTUPINFOW *startupInfo, PROCESS_INFORMATION *processInfo),        \
     (application, commandLine, processAttributes, threadAttributes, inheritHandles, flags,        \
      environment, directory, startupInfo, processInfo))                                           \
   X(BOOL, CloseHandle, (HANDLE handle), (handle))                                                 \
   X(UINT, GetSystemDirectoryA, (char *buffer, UINT size), (buffer, size))                         \
   X(DWORD, QueryDosDeviceA, (const char *deviceName, char *targetPath, DWORD max),                \
     (deviceName, targetPath, max))                                                                \
   X(int, MultiByteToWideChar,                                                                     \
     (UINT codePage, DWORD flags, const char *text, int count, WCHAR *wide, int size),             \
     (codePage, flags, text, count, wide, size))                                                   \
   X(int, WideCharToMultiByte,                                                                     \
     (UINT codePage, DWORD flags, const WCHAR *wide, int count, char *text, int size,              \
      const char *defaultChar, BOOL *usedDefault),                                                 \
     (codePage, flags, wide, count, text, size, defaultChar, usedDefault))                         \
   /* What a code page is (CP_ACP: the ANSI code page): single-byte, or its lead bytes. */         \
   X(BOOL, GetCPInfo, (UINT codePage, CPINFO * info), (codePage, info))                            \
   X(DWORD, GetVersion, (), ())                                                                    \
   X(LANGID, GetUserDefaultLangID, (), ())                                                         \
   X(HMODULE, GetModuleHandleA, (const char *name), (name))                                        \
   X(FARPROC, GetProcAddress, (HMODULE module, const char *name), (module, name))                  \
   X(HANDLE, GetCurrentProcess, (), ())                                                            \
   X(DWORD, GetLastError, (), ())                                                                  \
   X(void, SetLastError, (DWORD error), (error))

/*
 * The calls the logic finds with GetProcAddress in kernel32, in the same
 * form; each has a type NAMEFn, and WIN_CALL as its convention.
 */
#define WIN_FOUND_CALLS(X)                     \
   X(LANGID, GetUserDefaultUILanguage, (), ()) \
   X(BOOL, IsWow64Process, (HANDLE process, BOOL * wow64), (process, wow64))

#define WIN_FOUND_TYPE(result, name, parameters, arguments) \
   using name##Fn = result(WIN_CALL *) parameters;
WIN_FOUND_CALLS(WIN_FOUND_TYPE)
#undef WIN_FOUND_TYPE

/* A machine's calls, or a layer's. */
struct Calls {
#define WIN_CALLS_FIELD(result, name, parameters, arguments) result(*name) parameters;
   WIN_CALLS(WIN_CALLS_FIELD)
#undef WIN_CALLS_FIELD
};

/*
 * The table the win:: calls go through: the platform's calls (the real
 * ones on Windows, the simulated machine elsewhere) until a layer puts its
 * own in their place, keeping a copy of the table it replaced. Set it only
 * while no call runs.
 */
WINAPI_EXPORT extern Calls current;

#define WIN_CALLS_FORWARD(result, name, parameters, arguments) \
   inline result name parameters {                             \
      return current.name arguments;                           \
   }
WIN_CALLS(WIN_CALLS_FORWARD)
#undef WIN_CALLS_FORWARD

}  // namespace win

#endif /* WIN_WINAPI_H */
