/*
 * floor.cpp --
 *
 *    The floor of the configuring road on Windows: the Windows calls that the
 *    road cannot do without, in the road's order and with its arguments, and
 *    nothing else (no host, no GLib, no log). It finds the COM port whose
 *    device is \Device\Serial<N>, determines the registry view, writes
 *    "Lang", writes "Host", reads "ListenToWTSCreatCmd" (as ANSI and, to see
 *    that the ANSI text holds it all, as stored), patches it, and
 *    launches "net start SBAutoConnSvc" without waiting for it.
 *
 *       scribant_floor [N]     N: the serial index (default 1)
 *       scribant_floor --loaded-only
 *                              returns at once, making none of the calls:
 *                              the same process with the same DLLs loaded,
 *                              the base that the floor's share is taken over
 *
 *    Exit status 0 when everything was done, 1 when a step failed.
 */

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kLangKey[] = "SOFTWARE\\Scribant";
const char kAutoKey[] = "SOFTWARE\\Scribant\\SBAutoConnect";
const char kPortKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For "
    "Corvane\\Ports\\SBGX:";

typedef BOOL(WINAPI *IsWow64ProcessFn)(HANDLE, PBOOL);
typedef LANGID(WINAPI *GetUserDefaultUILanguageFn)(void);

int FindComPort(int serialIndex) {
   char wanted[32];
   snprintf(wanted, sizeof wanted, "\\Device\\Serial%d", serialIndex);
   for (int k = 1; k <= 9; k++) {
      char name[6];
      char target[260];
      snprintf(name, sizeof name, "COM%d", k);
      if (QueryDosDeviceA(name, target, sizeof target) != 0 && strcmp(target, wanted) == 0) {
         return k;
      }
   }
   return 0;
}

REGSAM RegistryView(void) {
   HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
   IsWow64ProcessFn isWow64Process =
       kernel32 == nullptr ? nullptr
                           : reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void (*)(void)>(
                                 GetProcAddress(kernel32, "IsWow64Process")));
   BOOL wow64 = FALSE;
   if (isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64) {
      return KEY_WOW64_64KEY;
   }
   return 0;
}

const char *LanguageCode(void) {
   HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
   GetUserDefaultUILanguageFn getUiLanguage =
       kernel32 == nullptr
           ? nullptr
           : reinterpret_cast<GetUserDefaultUILanguageFn>(reinterpret_cast<void (*)(void)>(
                 GetProcAddress(kernel32, "GetUserDefaultUILanguage")));
   LANGID language = getUiLanguage != nullptr ? getUiLanguage() : 0;
   switch (PRIMARYLANGID(language)) {
      case LANG_GERMAN:
         return "DEU";
      case LANG_JAPANESE:
         return "JPN";
      default:
         return "ENU";
   }
}

bool SetString(HKEY key, const char *name, const char *text) {
   return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                         static_cast<DWORD>(strlen(text) + 1)) == ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
   if (argc > 1 && strcmp(argv[1], "--loaded-only") == 0) {
      return 0;
   }
   int serialIndex = argc > 1 ? atoi(argv[1]) : 1;
   int comPort = FindComPort(serialIndex);
   if (comPort == 0) {
      fprintf(stderr, "floor: no COM port for serial%d\n", serialIndex);
      return 1;
   }
   REGSAM view = RegistryView();

   HKEY key;
   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLangKey, 0, KEY_WRITE | view, &key) == ERROR_SUCCESS) {
      SetString(key, "Lang", LanguageCode());
      RegCloseKey(key);
   }

   char comName[6];
   snprintf(comName, sizeof comName, "COM%d", comPort);
   bool ok = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPortKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE | view, nullptr, &key, nullptr) == ERROR_SUCCESS;
   if (ok) {
      ok = SetString(key, "Host", comName);
      RegCloseKey(key);
   }

   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAutoKey, 0, KEY_READ | KEY_WRITE | view, &key) !=
       ERROR_SUCCESS) {
      fprintf(stderr, "floor: cannot open %s\n", kAutoKey);
      return 1;
   }
   char command[1024];
   DWORD size = sizeof command;
   DWORD type = REG_NONE;
   WCHAR wide[1024];
   WCHAR back[1024];
   DWORD wideSize = sizeof wide;
   if (RegQueryValueExA(key, "ListenToWTSCreatCmd", nullptr, &type,
                        reinterpret_cast<BYTE *>(command), &size) == ERROR_SUCCESS &&
       type == REG_SZ && size < sizeof command &&
       RegQueryValueExW(key, L"ListenToWTSCreatCmd", nullptr, &type, reinterpret_cast<BYTE *>(wide),
                        &wideSize) == ERROR_SUCCESS &&
       wideSize / sizeof wide[0] < 1024) {
      /* The ANSI text must hold the whole stored text, or patching it would lose some. */
      command[size] = '\0';
      wide[wideSize / sizeof wide[0]] = 0;
      int units = MultiByteToWideChar(CP_ACP, 0, command, -1, back, 1024);
      char *com = units > 0 && memcmp(back, wide, units * sizeof back[0]) == 0
                      ? strstr(command, "COM")
                      : nullptr;
      if (com != nullptr && com[3] >= '0' && com[3] <= '9') {
         com[3] = static_cast<char>('0' + comPort);
         ok = SetString(key, "ListenToWTSCreatCmd", command) && ok;
      }
   } else {
      ok = false;
   }
   RegCloseKey(key);

   char directory[MAX_PATH];
   UINT length = GetSystemDirectoryA(directory, sizeof directory);
   if (length == 0 || length >= sizeof directory) {
      return 1;
   }
   char application[MAX_PATH + 16];
   snprintf(application, sizeof application, "%s\\net.exe", directory);
   char commandLine[] = "net start SBAutoConnSvc";
   STARTUPINFOA startupInfo;
   memset(&startupInfo, 0, sizeof startupInfo);
   startupInfo.cb = sizeof startupInfo;
   PROCESS_INFORMATION processInfo;
   if (!CreateProcessA(application, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startupInfo, &processInfo)) {
      fprintf(stderr, "floor: cannot start %s: %lu\n", application, GetLastError());
      return 1;
   }
   CloseHandle(processInfo.hThread);
   CloseHandle(processInfo.hProcess);
   return ok ? 0 : 1;
}
