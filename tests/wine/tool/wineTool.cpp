/*
 * wineTool.cpp --
 *
 *    What the scenario runner (tests/e2e) needs of Windows under Wine beyond
 *    reg.exe, sc.exe and net.exe:
 *
 *       winetool devices                 every defined COM1..COM9 and its targets
 *       winetool define NAME TARGET      DefineDosDeviceA(DDD_RAW_TARGET_PATH)
 *       winetool clear-com               removes every definition of COM1..COM9
 *       winetool dump ROOT [KEY...]      KEY (below HKLM, 64-bit view) with all
 *                                        its subkeys and values, sorted, each
 *                                        path shown without ROOT
 *       winetool service NAME [STATE SECONDS]
 *                                        the service's state (stopped, running,
 *                                        ..., or absent); with STATE, first
 *                                        waits up to SECONDS for that state
 *       winetool wait-gone SECONDS IMAGE...
 *                                        waits until no process of these
 *                                        image names (SBAutoConnect.exe) runs
 *       winetool components [ROOT]       dump of the printing components'
 *                                        keys (both views) below ROOT
 *       winetool locale                  the ANSI code page and the user's
 *                                        language identifiers, as machine.ini's
 *                                        [system] names them
 *       winetool reset                   the state before a scenario: the
 *                                        service let go from any rest it
 *                                        was told (standIn.h), stopped and
 *                                        deleted, its program ended, the
 *                                        printing components' keys deleted
 *                                        in both views, no COM name, the
 *                                        logs and the run folder removed;
 *                                        each part checked
 *
 *    Device definitions made here live in the wineserver (the session's DOS
 *    device table), not in this process: they stay after it exits.
 *
 *    The arguments are taken in UTF-8 (utf8Arguments.h). Exit status 0; 1
 *    when the operation fails; 2 for a bad command.
 */

#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "commandline/utf8Arguments.h"
#include "standIn.h"
#include "valueText.h"

namespace {

int Usage() {
   fprintf(stderr,
           "usage: winetool devices | define NAME TARGET | clear-com | dump ROOT [KEY...] |\n"
           "                service NAME [STATE SECONDS] | wait-gone SECONDS IMAGE... |\n"
           "                components [ROOT] | locale | reset\n");
   return 2;
}

/* The targets of a device name, most recent first; empty when undefined. */
std::vector<std::string> Targets(const char *name) {
   std::vector<std::string> targets;
   std::vector<char> buffer(4096);
   DWORD length = QueryDosDeviceA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
   for (DWORD i = 0; i < length && buffer[i] != '\0'; i += strlen(&buffer[i]) + 1) {
      targets.push_back(&buffer[i]);
   }
   return targets;
}

int Devices() {
   for (int n = 1; n <= 9; n++) {
      std::string name = "COM" + std::to_string(n);
      for (const std::string &target : Targets(name.c_str())) {
         printf("%s=%s\n", name.c_str(), target.c_str());
      }
   }
   return 0;
}

int Define(const char *name, const char *target) {
   if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, target)) {
      fprintf(stderr, "winetool: DefineDosDeviceA(%s, %s): error %lu\n", name, target,
              GetLastError());
      return 1;
   }
   std::vector<std::string> targets = Targets(name);
   if (targets.empty() || targets[0] != target) {
      fprintf(stderr, "winetool: %s does not answer %s after its definition\n", name, target);
      return 1;
   }
   return 0;
}

/* Each name's definitions are removed one by one, the most recent first. */
int ClearCom() {
   int rc = 0;
   for (int n = 1; n <= 9; n++) {
      std::string name = "COM" + std::to_string(n);
      for (int round = 0; round < 64 && !Targets(name.c_str()).empty(); round++) {
         DefineDosDeviceA(DDD_REMOVE_DEFINITION, name.c_str(), nullptr);
      }
      if (!Targets(name.c_str()).empty()) {
         fprintf(stderr, "winetool: %s stays defined as %s\n", name.c_str(),
                 Targets(name.c_str())[0].c_str());
         rc = 1;
      }
   }
   return rc;
}

/* --- dump ---------------------------------------------------------------- */

std::string Narrow(const std::wstring &wide) {
   std::string text;
   for (wchar_t c : wide) {
      text += c < 0x80 ? static_cast<char>(c) : '?';
   }
   return text;
}

bool LessNoCase(const std::wstring &a, const std::wstring &b) {
   return _wcsicmp(a.c_str(), b.c_str()) < 0;
}

bool DumpKey(HKEY parent, const std::wstring &path, const std::wstring &shownPath) {
   HKEY key;
   LONG rc = RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
   if (rc == ERROR_FILE_NOT_FOUND) {
      return true;
   }
   if (rc != ERROR_SUCCESS) {
      fprintf(stderr, "winetool: cannot open %s: error %ld\n", Narrow(path).c_str(), rc);
      return false;
   }
   printf("[%s]\n", Narrow(shownPath).c_str());

   struct Named {
      std::wstring name;
      DWORD type;
      std::vector<BYTE> data;
   };
   std::vector<Named> values;
   for (DWORD i = 0;; i++) {
      wchar_t name[16384];
      DWORD nameLength = 16384;
      DWORD type = 0;
      DWORD size = 0;
      rc = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size);
      if (rc != ERROR_SUCCESS) {
         break;
      }
      Named value{std::wstring(name, nameLength), type, std::vector<BYTE>(size)};
      DWORD got = size;
      if (RegQueryValueExW(key, value.name.c_str(), nullptr, &value.type,
                           size > 0 ? value.data.data() : nullptr, &got) == ERROR_SUCCESS) {
         value.data.resize(got);
      }
      values.push_back(value);
   }
   std::sort(values.begin(), values.end(),
             [](const Named &a, const Named &b) { return LessNoCase(a.name, b.name); });
   for (const Named &value : values) {
      printf("\"%s\" type %lu = %s\n", Narrow(value.name).c_str(), value.type,
             valuetext::Shown(value.type, value.data).c_str());
   }

   std::vector<std::wstring> subkeys;
   for (DWORD i = 0;; i++) {
      wchar_t name[256];
      DWORD nameLength = 256;
      if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
         break;
      }
      subkeys.emplace_back(name, nameLength);
   }
   RegCloseKey(key);
   std::sort(subkeys.begin(), subkeys.end(), LessNoCase);
   bool ok = true;
   for (const std::wstring &subkey : subkeys) {
      ok = DumpKey(parent, path + L"\\" + subkey, shownPath + L"\\" + subkey) && ok;
   }
   return ok;
}

/* An argument (UTF-8) in UTF-16. */
std::wstring Wide(const char *text) {
   int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
   if (units <= 0) {
      return std::wstring();
   }
   std::wstring wide(static_cast<size_t>(units), L'\0');
   MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], units);
   wide.resize(static_cast<size_t>(units) - 1);
   return wide;
}

/* Each KEY is looked for below ROOT ("" for HKLM itself) and shown without it. */
int Dump(int count, char **args) {
   std::wstring root = Wide(args[0]);
   bool ok = true;
   for (int i = 1; i < count; i++) {
      std::wstring key = Wide(args[i]);
      std::wstring path = root.empty() ? key : root + L"\\" + key;
      ok = DumpKey(HKEY_LOCAL_MACHINE, path, key) && ok;
   }
   return ok ? 0 : 1;
}

/* --- service ------------------------------------------------------------- */

const char *const kStates[] = {"stopped",          "start-pending", "stop-pending", "running",
                               "continue-pending", "pause-pending", "paused"};

/* The state's name, "absent" when the service does not exist, or null on any other failure. */
const char *ServiceState(const char *name) {
   SC_HANDLE manager = OpenSCManagerA(nullptr, "ServicesActive", GENERIC_READ);
   if (manager == nullptr) {
      fprintf(stderr, "winetool: OpenSCManagerA: error %lu\n", GetLastError());
      return nullptr;
   }
   const char *state = nullptr;
   SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
   if (service == nullptr) {
      DWORD error = GetLastError();
      if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
         state = "absent";
      } else {
         fprintf(stderr, "winetool: OpenServiceA(%s): error %lu\n", name, error);
      }
   } else {
      SERVICE_STATUS status;
      if (!QueryServiceStatus(service, &status)) {
         fprintf(stderr, "winetool: QueryServiceStatus(%s): error %lu\n", name, GetLastError());
      } else if (status.dwCurrentState >= 1 && status.dwCurrentState <= 7) {
         state = kStates[status.dwCurrentState - 1];
      } else {
         state = "unknown";
      }
      CloseServiceHandle(service);
   }
   CloseServiceHandle(manager);
   return state;
}

int Service(const char *name, const char *wanted, const char *secondsText) {
   ULONGLONG deadline =
       GetTickCount64() + static_cast<ULONGLONG>(secondsText ? atof(secondsText) * 1000 : 0);
   for (;;) {
      const char *state = ServiceState(name);
      if (state == nullptr) {
         return 1;
      }
      if (wanted == nullptr || strcmp(state, wanted) == 0 || GetTickCount64() > deadline) {
         printf("%s\n", state);
         return wanted == nullptr || strcmp(state, wanted) == 0 ? 0 : 1;
      }
      Sleep(20);
   }
}

/* --- wait-gone ----------------------------------------------------------- */

/* How many processes run one of the image names, compared without regard to case. */
int Running(int count, char **images) {
   HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
   if (snapshot == INVALID_HANDLE_VALUE) {
      return -1;
   }
   int running = 0;
   PROCESSENTRY32 entry;
   entry.dwSize = sizeof entry;
   for (BOOL more = Process32First(snapshot, &entry); more;
        more = Process32Next(snapshot, &entry)) {
      for (int i = 0; i < count; i++) {
         if (_stricmp(entry.szExeFile, images[i]) == 0) {
            running++;
         }
      }
   }
   CloseHandle(snapshot);
   return running;
}

int WaitGone(const char *secondsText, int count, char **images) {
   ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(atof(secondsText) * 1000);
   for (;;) {
      int running = Running(count, images);
      if (running == 0) {
         return 0;
      }
      if (GetTickCount64() > deadline) {
         fprintf(stderr, "winetool: %d process(es) still running\n", running);
         return 1;
      }
      Sleep(20);
   }
}

/* --- locale ------------------------------------------------------------- */

/* The locale this process runs in, as the simulated machine's [system] keys say it. */
int Locale() {
   printf("ansi-code-page=%u\nui-langid=0x%04x\ndefault-langid=0x%04x\n", GetACP(),
          GetUserDefaultUILanguage(), GetUserDefaultLangID());
   return 0;
}

/* --- reset -------------------------------------------------------------- */

const char kService[] = "SBAutoConnSvc";
/* The printing components' keys that a run may touch, in both views. */
const char *const kComponents[] = {
    "SOFTWARE\\Scribant",
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For Corvane",
    "SOFTWARE\\WOW6432Node\\Scribant",
};
/* Where a scenario's expected registry is imported for comparison. */
const char kExpectedRoot[] = "SOFTWARE\\ScribantExpected";

/* components [ROOT]: Dump of the components' keys below ROOT ("" for HKLM). */
int Components(const char *root) {
   std::vector<char *> args = {const_cast<char *>(root)};
   for (const char *key : kComponents) {
      args.push_back(const_cast<char *>(key));
   }
   return Dump(static_cast<int>(args.size()), args.data());
}
const char kBase[] = "C:\\scribant-test";

/* Whether the state's name is that of a state on the way to another. */
bool IsPending(const char *state) {
   size_t length = strlen(state);
   return length > 8 && strcmp(state + length - 8, "-pending") == 0;
}

/*
 * Polls until the service is in state ("absent" for deleted; null for any
 * state but a pending one), at most 30 s.
 */
bool AwaitService(const char *state) {
   ULONGLONG deadline = GetTickCount64() + 30000;
   for (;;) {
      const char *now = ServiceState(kService);
      if (now != nullptr && (state != nullptr ? strcmp(now, state) == 0 : !IsPending(now))) {
         return true;
      }
      if (GetTickCount64() > deadline) {
         fprintf(stderr, "winetool: %s is '%s' after 30 s, not %s\n", kService,
                 now != nullptr ? now : "unknown", state != nullptr ? state : "settled");
         return false;
      }
      Sleep(20);
   }
}

bool RemoveService() {
   const char *state = ServiceState(kService);
   if (state == nullptr) {
      return false;
   }
   if (strcmp(state, "absent") == 0) {
      return true;
   }
   SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
   SC_HANDLE service =
       manager != nullptr ? OpenServiceA(manager, kService, SERVICE_ALL_ACCESS) : nullptr;
   bool ok = service != nullptr;
   if (!ok) {
      DWORD error = GetLastError();
      if (manager != nullptr) {
         CloseServiceHandle(manager);
      }
      /* Gone meanwhile, or going once its last handle is closed. */
      if (error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_SERVICE_MARKED_FOR_DELETE) {
         return AwaitService("absent");
      }
      fprintf(stderr, "winetool: opening %s to delete it: error %lu\n", kService, error);
      return false;
   }
   /* Let go from any state it was told to rest in, it settles; then it is stopped. */
   standIn::Release(kService);
   state = AwaitService(nullptr) ? ServiceState(kService) : nullptr;
   ok = state != nullptr;
   if (state != nullptr && strcmp(state, "stopped") != 0) {
      /* No program of the service is left running. */
      if (!standIn::StopProgram(service)) {
         fprintf(stderr, "winetool: the program of %s runs on after 30 s\n", kService);
         ok = false;
      }
      ok = AwaitService("stopped") && ok;
   }
   if (ok && !DeleteService(service)) {
      fprintf(stderr, "winetool: DeleteService: error %lu\n", GetLastError());
      ok = false;
   }
   if (service != nullptr) {
      CloseServiceHandle(service);
   }
   if (manager != nullptr) {
      CloseServiceHandle(manager);
   }
   return ok && AwaitService("absent");
}

/* Removes path and what it holds. */
void RemoveFolder(const std::string &path) {
   WIN32_FIND_DATAA found;
   HANDLE find = FindFirstFileA((path + "\\*").c_str(), &found);
   if (find != INVALID_HANDLE_VALUE) {
      do {
         std::string name = found.cFileName;
         if (name == "." || name == "..") {
            continue;
         }
         std::string child = path + "\\" + name;
         if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            RemoveFolder(child);
         } else {
            DeleteFileA(child.c_str());
         }
      } while (FindNextFileA(find, &found));
      FindClose(find);
   }
   RemoveDirectoryA(path.c_str());
}

int Reset() {
   bool ok = RemoveService();
   std::vector<const char *> roots(std::begin(kComponents), std::end(kComponents));
   roots.push_back(kExpectedRoot);
   for (const char *root : roots) {
      LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, root);
      if (rc == ERROR_SUCCESS) {
         rc = RegDeleteKeyExA(HKEY_LOCAL_MACHINE, root, KEY_WOW64_64KEY, 0);
      }
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
         fprintf(stderr, "winetool: cannot delete %s: error %ld\n", root, rc);
         ok = false;
      }
      HKEY key;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, root, 0, KEY_READ | KEY_WOW64_64KEY, &key) ==
          ERROR_SUCCESS) {
         RegCloseKey(key);
         fprintf(stderr, "winetool: %s is left after the reset\n", root);
         ok = false;
      }
   }
   ok = ClearCom() == 0 && ok;
   std::string base = kBase;
   RemoveFolder(base + "\\run");
   for (const char *log : {"processes.log", "service.log"}) {
      std::string path = base + "\\" + log;
      if (!DeleteFileA(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
         fprintf(stderr, "winetool: cannot delete %s: error %lu\n", path.c_str(), GetLastError());
         ok = false;
      }
   }
   if (!CreateDirectoryA((base + "\\run").c_str(), nullptr)) {
      fprintf(stderr, "winetool: cannot create %s\\run: error %lu\n", kBase, GetLastError());
      ok = false;
   }
   return ok ? 0 : 1;
}

int ToolMain(int argc, char **argv) {
   if (argc < 2) {
      return Usage();
   }
   const char *command = argv[1];
   if (strcmp(command, "devices") == 0 && argc == 2) {
      return Devices();
   }
   if (strcmp(command, "define") == 0 && argc == 4) {
      return Define(argv[2], argv[3]);
   }
   if (strcmp(command, "clear-com") == 0 && argc == 2) {
      return ClearCom();
   }
   if (strcmp(command, "dump") == 0 && argc >= 3) {
      return Dump(argc - 2, argv + 2);
   }
   if (strcmp(command, "service") == 0 && (argc == 3 || argc == 5)) {
      return Service(argv[2], argc == 5 ? argv[3] : nullptr, argc == 5 ? argv[4] : nullptr);
   }
   if (strcmp(command, "wait-gone") == 0 && argc >= 4) {
      return WaitGone(argv[2], argc - 3, argv + 3);
   }
   if (strcmp(command, "components") == 0 && (argc == 2 || argc == 3)) {
      return Components(argc == 3 ? argv[2] : "");
   }
   if (strcmp(command, "locale") == 0 && argc == 2) {
      return Locale();
   }
   if (strcmp(command, "reset") == 0 && argc == 2) {
      return Reset();
   }
   return Usage();
}

}  // namespace

UTF8_MAIN(ToolMain)
