/*
 * floorPlugin.c --
 *
 *    The floor of the configuring road as a plug-in: a minimal C module that
 *    the host loads like the Scribant plug-in and whose OrvoOnLoad, in the
 *    system-service container, makes the same calls into Windows and into
 *    the host library as the road, in the same order and with the same
 *    arguments and log lines, with as little logic of its own as it takes:
 *    the backend read and logged, the COM port found, the registry view
 *    determined, "Lang", "Host" and the create command written (read both as
 *    ANSI and as stored, wide, to see that the ANSI text holds it), the backend
 *    read again and "net start SBAutoConnSvc" launched without waiting. In
 *    any other container it registers and does nothing.
 *
 *    SCRIBANT_FLOOR_SPLIT=FILE (read when the module is loaded) has each call
 *    timed, by kind, and the totals appended to FILE at "orv_shutdown", one
 *    line "KIND<TAB>NANOSECONDS" each: dosdev (QueryDosDeviceA), registry
 *    (the registry calls, the command's conversion and the lookups of the
 *    view and the language), net
 *    (GetSystemDirectoryA, CreateProcessA and closing its handles), log
 *    (Debug), host (the host library's other calls) and entry (the whole
 *    OrvoOnLoad).
 */

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvokit/orvokit.h"

enum Kind { KIND_DOSDEV, KIND_REGISTRY, KIND_NET, KIND_LOG, KIND_HOST, KIND_ENTRY, KIND_COUNT };

static const char *const kKindNames[KIND_COUNT] = {"dosdev", "registry", "net",
                                                   "log",    "host",     "entry"};

static const char kBackendKey[] = "vprint.scribantBackend";
static const char kLangKey[] = "SOFTWARE\\Scribant";
static const char kAutoKey[] = "SOFTWARE\\Scribant\\SBAutoConnect";
static const char kPortKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For "
    "Corvane\\Ports\\SBGX:";

typedef BOOL(WINAPI *IsWow64ProcessFn)(HANDLE, PBOOL);
typedef LANGID(WINAPI *GetUserDefaultUILanguageFn)(void);

static PluginRegistration registration = {"floor", NULL};

/* The file of SCRIBANT_FLOOR_SPLIT, or NULL: nothing is timed. */
static char *splitPath = NULL;
static LONGLONG spent[KIND_COUNT];
static LARGE_INTEGER started;

static void Begin(void) {
   if (splitPath != NULL) {
      QueryPerformanceCounter(&started);
   }
}

static void End(enum Kind kind) {
   if (splitPath != NULL) {
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      spent[kind] += now.QuadPart - started.QuadPart;
   }
}

/* The backend as an index 0..3, read and logged as the road reads it, or -1. */
static int SerialBackend(void) {
   Begin();
   char *value = RpcMonx_ConfigGetString(NULL, kBackendKey);
   End(KIND_HOST);
   int index = -1;
   if (value != NULL && strncmp(value, "serial", 6) == 0 && value[6] >= '0' && value[6] <= '3' &&
       value[7] == '\0') {
      index = value[6] - '0';
   }
   Begin();
   Debug("VPrint: Configured backend: %s\n", value != NULL ? value : "");
   End(KIND_LOG);
   Begin();
   Debug("VPrint: Backend matches serial port %d\n", index);
   End(KIND_LOG);
   Begin();
   free(value);
   End(KIND_HOST);
   return index;
}

static int ComPort(int serialIndex) {
   char wanted[32];
   snprintf(wanted, sizeof wanted, "\\Device\\Serial%d", serialIndex);
   for (int k = 1; k <= 9; k++) {
      char name[6];
      char target[260];
      Begin();
      Str_Sprintf(name, sizeof name, "COM%d", k);
      End(KIND_HOST);
      Begin();
      DWORD found = QueryDosDeviceA(name, target, sizeof target);
      End(KIND_DOSDEV);
      if (found != 0 && strcmp(target, wanted) == 0) {
         Begin();
         Debug("VPrint: Found matching COM port %d: %s\n", k, name);
         End(KIND_LOG);
         return k;
      }
   }
   return 0;
}

static REGSAM RegistryView(void) {
   Begin();
   HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
   End(KIND_REGISTRY);
   Begin();
   Debug("Registry redirect: found kernel32 %p\n", (void *)kernel32);
   End(KIND_LOG);
   Begin();
   IsWow64ProcessFn isWow64Process =
       (IsWow64ProcessFn)(void (*)(void))GetProcAddress(kernel32, "IsWow64Process");
   End(KIND_REGISTRY);
   Begin();
   Debug("Registry redirect: found IsWow64Process %p\n", (void *)isWow64Process);
   End(KIND_LOG);
   Begin();
   BOOL wow64 = FALSE;
   REGSAM view = isWow64Process != NULL && isWow64Process(GetCurrentProcess(), &wow64) && wow64
                     ? KEY_WOW64_64KEY
                     : 0;
   End(KIND_REGISTRY);
   Begin();
   Debug("Registry redirect: using 0x%08x\n", (unsigned)view);
   End(KIND_LOG);
   return view;
}

static LONG SetString(HKEY key, const char *name, const char *text) {
   return RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)text, (DWORD)(strlen(text) + 1));
}

static void WriteLanguage(REGSAM view) {
   HKEY key;
   Begin();
   LONG ret = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLangKey, 0, KEY_WRITE | view, &key);
   End(KIND_REGISTRY);
   if (ret != ERROR_SUCCESS) {
      return;
   }
   Begin();
   LANGID language = 0;
   if ((GetVersion() & 0xFF) > 4) {
      GetUserDefaultUILanguageFn getUiLanguage =
          (GetUserDefaultUILanguageFn)(void (*)(void))GetProcAddress(
              GetModuleHandleA("KERNEL32.DLL"), "GetUserDefaultUILanguage");
      language = getUiLanguage != NULL ? getUiLanguage() : 0;
   }
   SetString(key, "Lang",
             PRIMARYLANGID(language) == 0x07   ? "DEU"
             : PRIMARYLANGID(language) == 0x11 ? "JPN"
                                               : "ENU");
   RegCloseKey(key);
   End(KIND_REGISTRY);
}

static BOOL WritePort(REGSAM view, int comPort) {
   char comName[6];
   Begin();
   Str_Sprintf(comName, sizeof comName, "COM%d", comPort);
   End(KIND_HOST);
   HKEY key;
   Begin();
   LONG ret = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPortKey, 0, NULL, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | view, NULL, &key, NULL);
   End(KIND_REGISTRY);
   if (ret != ERROR_SUCCESS) {
      return FALSE;
   }
   Begin();
   Debug("Writing '%s' to '%s':'%s'\n", comName, kPortKey, "Host");
   End(KIND_LOG);
   Begin();
   ret = SetString(key, "Host", comName);
   RegCloseKey(key);
   ret = ret == ERROR_SUCCESS
             ? RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAutoKey, 0, KEY_READ | KEY_WRITE | view, &key)
             : ret;
   End(KIND_REGISTRY);
   if (ret != ERROR_SUCCESS) {
      return FALSE;
   }
   char command[1024];
   DWORD size = sizeof command;
   DWORD type = REG_NONE;
   Begin();
   ret = RegQueryValueExA(key, "ListenToWTSCreatCmd", NULL, &type, (BYTE *)command, &size);
   End(KIND_REGISTRY);
   char *com = NULL;
   if (ret == ERROR_SUCCESS && type == REG_SZ && size < sizeof command) {
      /* The stored text as it is, and whether the ANSI reading holds all of it. */
      WCHAR wide[1024];
      WCHAR back[1024];
      DWORD wideSize = sizeof wide;
      Begin();
      ret = RegQueryValueExW(key, L"ListenToWTSCreatCmd", NULL, &type, (BYTE *)wide, &wideSize);
      command[size] = '\0';
      int units =
          ret == ERROR_SUCCESS ? MultiByteToWideChar(CP_ACP, 0, command, -1, back, 1024) : 0;
      End(KIND_REGISTRY);
      if (units > 0 && wideSize / sizeof wide[0] < 1024) {
         wide[wideSize / sizeof wide[0]] = 0;
         com = memcmp(back, wide, (size_t)units * sizeof back[0]) == 0 ? strstr(command, "COM")
                                                                       : NULL;
      }
   }
   if (com != NULL && com[3] >= '0' && com[3] <= '9') {
      com[3] = (char)('0' + comPort);
      Begin();
      Debug("Writing '%s' to '%s':'%s'\n", command, kAutoKey, "ListenToWTSCreatCmd");
      End(KIND_LOG);
      Begin();
      ret = SetString(key, "ListenToWTSCreatCmd", command);
      End(KIND_REGISTRY);
   } else {
      ret = ERROR_INVALID_DATA;
   }
   Begin();
   RegCloseKey(key);
   End(KIND_REGISTRY);
   return ret == ERROR_SUCCESS;
}

static void LaunchNet(void) {
   Begin();
   char *commandLine = Str_Asprintf(NULL, "net start %s", "SBAutoConnSvc");
   End(KIND_HOST);
   char directory[MAX_PATH];
   Begin();
   UINT length = GetSystemDirectoryA(directory, sizeof directory);
   End(KIND_NET);
   Begin();
   char *application = Str_Asprintf(NULL, "%s\\net.exe", directory);
   End(KIND_HOST);
   if (commandLine != NULL && application != NULL && length != 0 && length < sizeof directory) {
      STARTUPINFOA startupInfo;
      memset(&startupInfo, 0, sizeof startupInfo);
      startupInfo.cb = sizeof startupInfo;
      PROCESS_INFORMATION processInfo;
      memset(&processInfo, 0, sizeof processInfo);
      Begin();
      if (CreateProcessA(application, commandLine, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL,
                         &startupInfo, &processInfo)) {
         CloseHandle(processInfo.hThread);
         CloseHandle(processInfo.hProcess);
      }
      End(KIND_NET);
   }
   Begin();
   free(application);
   free(commandLine);
   End(KIND_HOST);
}

static void OnShutdown(gpointer source, HostAppContext *ctx, gpointer clientData) {
   (void)source;
   (void)ctx;
   (void)clientData;
   if (splitPath == NULL) {
      return;
   }
   FILE *file = fopen(splitPath, "ab");
   if (file == NULL) {
      return;
   }
   LARGE_INTEGER frequency;
   QueryPerformanceFrequency(&frequency);
   for (int kind = 0; kind < KIND_COUNT; kind++) {
      fprintf(file, "%s\t%lld\n", kKindNames[kind],
              (long long)(spent[kind] * 1000000000.0 / (double)frequency.QuadPart));
   }
   fclose(file);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
   (void)instance;
   (void)reserved;
   if (reason == DLL_PROCESS_ATTACH) {
      const char *path = getenv("SCRIBANT_FLOOR_SPLIT");
      splitPath = path != NULL && path[0] != '\0' ? _strdup(path) : NULL;
   }
   return TRUE;
}

ORVOKIT_PLUGIN_EXPORT PluginRegistration *OrvoOnLoad(HostAppContext *ctx) {
   if (ctx->inVirtualMachine == 0) {
      return NULL;
   }
   LARGE_INTEGER entered;
   if (splitPath != NULL) {
      QueryPerformanceCounter(&entered);
   }
   Begin();
   SignalRegistration signal = {ORVOKIT_SIG_SHUTDOWN, OnShutdown, NULL};
   AppRegistration entry = {APP_REG_SIGNALS, Orvokit_WrapArray(&signal, sizeof signal, 1)};
   registration.regs = Orvokit_WrapArray(&entry, sizeof entry, 1);
   End(KIND_HOST);

   PluginRegistration *result = &registration;
   if (strcmp(ctx->name, "gxsvc") == 0) {
      int serialIndex = SerialBackend();
      int comPort = serialIndex >= 0 ? ComPort(serialIndex) : 0;
      if (comPort == 0) {
         result = NULL;
      } else {
         REGSAM view = RegistryView();
         WriteLanguage(view);
         if (!WritePort(view, comPort)) {
            result = NULL;
         } else if (SerialBackend() >= 0) {
            LaunchNet();
         }
      }
   }
   if (splitPath != NULL) {
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      spent[KIND_ENTRY] += now.QuadPart - entered.QuadPart;
   }
   return result;
}
