/*
 * winapiBase.h --
 *
 *    The platform's Windows calls under win::base, for a program that puts a
 *    layer of its own in front of them as the win:: calls (the check tool's
 *    overlay): the logic then calls the layer, and the layer the platform.
 *
 *    The platform files (platform/win32, platform/winsim) define their calls
 *    between WINAPI_BASE_BEGIN and WINAPI_BASE_END inside namespace win. A
 *    build with WINAPI_BASE defined gets them as win::base::, with the same
 *    types, codes and behaviour; every other build as win:: itself.
 */

#ifndef WIN_WINAPIBASE_H
#define WIN_WINAPIBASE_H

#include "win/winapi.h"

#if defined(WINAPI_BASE)
#define WINAPI_BASE_BEGIN namespace base {
#define WINAPI_BASE_END }
#else
#define WINAPI_BASE_BEGIN
#define WINAPI_BASE_END
#endif

namespace win {
namespace base {

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM access, HKEY *result);
LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options,
                     REGSAM access, void *security, HKEY *result, DWORD *disposition);
LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size);
LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size);
LONG RegCloseKey(HKEY key);
LONG RegQueryValueExW(HKEY key, const WCHAR *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size);
LONG RegSetValueExW(HKEY key, const WCHAR *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size);

SC_HANDLE OpenSCManagerA(const char *machine, const char *database, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *name, DWORD access);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status);
BOOL CloseServiceHandle(SC_HANDLE handle);

BOOL CreateProcessA(const char *application, char *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const char *directory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInfo);
BOOL CreateProcessW(const WCHAR *application, WCHAR *commandLine, void *processAttributes,
                    void *threadAttributes, BOOL inheritHandles, DWORD flags, void *environment,
                    const WCHAR *directory, STARTUPINFOW *startupInfo,
                    PROCESS_INFORMATION *processInfo);
BOOL CloseHandle(HANDLE handle);
UINT GetSystemDirectoryA(char *buffer, UINT size);

DWORD QueryDosDeviceA(const char *deviceName, char *targetPath, DWORD max);

int MultiByteToWideChar(UINT codePage, DWORD flags, const char *text, int count, WCHAR *wide,
                        int size);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR *wide, int count, char *text,
                        int size, const char *defaultChar, BOOL *usedDefault);
BOOL GetCPInfo(UINT codePage, CPINFO *info);

DWORD GetVersion();
LANGID GetUserDefaultLangID();

HMODULE GetModuleHandleA(const char *name);
FARPROC GetProcAddress(HMODULE module, const char *name);
HANDLE GetCurrentProcess();
DWORD GetLastError();

}  // namespace base
}  // namespace win

#endif /* WIN_WINAPIBASE_H */
