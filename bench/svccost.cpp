/*
 * svccost.cpp --
 *
 *    What two changes to the plug-in's service calls would gain, timed on
 *    Windows:
 *
 *       scribant_svccost start NAME ROUNDS      the service start: net
 *                                               launched without waiting, as
 *                                               the plug-in does, against
 *                                               StartServiceA
 *       scribant_svccost ticks NAME ROUNDS      one poll tick's status query,
 *                                               opening and closing the
 *                                               handles each time, as the
 *                                               plug-in does, against handles
 *                                               kept open across ticks
 *
 *    NAME is an installed demand-start service that reports itself running
 *    at once (the tests' stand-in, autoConnService.exe, under another name).
 *    Each measurement prints one line, "LABEL MIN MEDIAN MAX" in nanoseconds
 *    over the rounds. Between the rounds of "start" the service is stopped
 *    again. Exit status 1 when a call fails.
 */

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

/* Nanoseconds since an arbitrary start. */
long long Now() {
   static LARGE_INTEGER frequency;
   if (frequency.QuadPart == 0) {
      QueryPerformanceFrequency(&frequency);
   }
   LARGE_INTEGER now;
   QueryPerformanceCounter(&now);
   return static_cast<long long>(static_cast<double>(now.QuadPart) * 1e9 /
                                 static_cast<double>(frequency.QuadPart));
}

void Print(const char *label, std::vector<long long> times) {
   std::sort(times.begin(), times.end());
   printf("%s %lld %lld %lld\n", label, times.front(), times[times.size() / 2], times.back());
}

bool Fail(const char *what) {
   fprintf(stderr, "svccost: %s: error %lu\n", what, GetLastError());
   return false;
}

DWORD State(SC_HANDLE service) {
   SERVICE_STATUS status = {};
   return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

/* Waits up to ten seconds for the service to reach state. */
bool WaitFor(SC_HANDLE service, DWORD state) {
   for (int i = 0; i < 1000; i++) {
      if (State(service) == state) {
         return true;
      }
      Sleep(10);
   }
   return false;
}

/* Waits up to ten seconds for the service to be installed (sc create may return before). */
bool AwaitInstalled(const char *name) {
   for (int i = 0; i < 1000; i++) {
      SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
      SC_HANDLE service =
          manager != nullptr ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : nullptr;
      if (service != nullptr) {
         CloseServiceHandle(service);
      }
      if (manager != nullptr) {
         CloseServiceHandle(manager);
      }
      if (service != nullptr) {
         return true;
      }
      Sleep(10);
   }
   return Fail("the service is not installed");
}

/* Stops the service and waits until it is stopped. */
bool Stop(SC_HANDLE service) {
   SERVICE_STATUS status = {};
   if (State(service) != SERVICE_STOPPED &&
       !ControlService(service, SERVICE_CONTROL_STOP, &status) &&
       GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return Fail("ControlService");
   }
   return WaitFor(service, SERVICE_STOPPED) || Fail("waiting for the stop");
}

/* "net start NAME" as the plug-in launches it: by its full path, no window, not waited for. */
bool LaunchNet(const char *name, PROCESS_INFORMATION *process) {
   char directory[MAX_PATH];
   UINT length = GetSystemDirectoryA(directory, sizeof directory);
   if (length == 0 || length >= sizeof directory) {
      return Fail("GetSystemDirectoryA");
   }
   char application[MAX_PATH + 16];
   snprintf(application, sizeof application, "%s\\net.exe", directory);
   char commandLine[300];
   snprintf(commandLine, sizeof commandLine, "net start %s", name);
   STARTUPINFOA startupInfo = {};
   startupInfo.cb = sizeof startupInfo;
   return CreateProcessA(application, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                         nullptr, nullptr, &startupInfo, process) ||
          Fail("CreateProcessA");
}

bool Start(const char *name, int rounds) {
   SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
   SC_HANDLE service = manager != nullptr
                           ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS | SERVICE_STOP)
                           : nullptr;
   if (service == nullptr) {
      return Fail("OpenServiceA");
   }
   std::vector<long long> launch, netDone, running, startService;
   for (int i = 0; i < rounds; i++) {
      if (!Stop(service)) {
         return false;
      }
      PROCESS_INFORMATION process;
      long long begin = Now();
      if (!LaunchNet(name, &process)) {
         return false;
      }
      CloseHandle(process.hThread);
      launch.push_back(Now() - begin);
      bool up = WaitFor(service, SERVICE_RUNNING);
      running.push_back(Now() - begin);
      WaitForSingleObject(process.hProcess, INFINITE);
      netDone.push_back(Now() - begin);
      CloseHandle(process.hProcess);
      if (!up) {
         return Fail("net start did not start the service");
      }

      if (!Stop(service)) {
         return false;
      }
      begin = Now();
      SC_HANDLE startManager = OpenSCManagerA(nullptr, "ServicesActive", SC_MANAGER_CONNECT);
      SC_HANDLE startHandle =
          startManager != nullptr ? OpenServiceA(startManager, name, SERVICE_START) : nullptr;
      bool started = startHandle != nullptr && StartServiceA(startHandle, 0, nullptr);
      if (startHandle != nullptr) {
         CloseServiceHandle(startHandle);
      }
      if (startManager != nullptr) {
         CloseServiceHandle(startManager);
      }
      startService.push_back(Now() - begin);
      if (!started) {
         return Fail("StartServiceA");
      }
   }
   bool ok = Stop(service);
   CloseServiceHandle(service);
   CloseServiceHandle(manager);
   Print("net-launch", launch);
   Print("net-service-running", running);
   Print("net-exited", netDone);
   Print("start-service", startService);
   return ok;
}

bool Ticks(const char *name, int rounds) {
   std::vector<long long> openClose, managerKept, bothKept;
   SERVICE_STATUS status;
   for (int i = 0; i < rounds; i++) {
      long long begin = Now();
      SC_HANDLE manager = OpenSCManagerA(nullptr, "ServicesActive", GENERIC_READ);
      SC_HANDLE service =
          manager != nullptr ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : nullptr;
      bool ok = service != nullptr && QueryServiceStatus(service, &status);
      if (service != nullptr) {
         CloseServiceHandle(service);
      }
      if (manager != nullptr) {
         CloseServiceHandle(manager);
      }
      openClose.push_back(Now() - begin);
      if (!ok) {
         return Fail("the status query");
      }
   }
   SC_HANDLE manager = OpenSCManagerA(nullptr, "ServicesActive", GENERIC_READ);
   if (manager == nullptr) {
      return Fail("OpenSCManagerA");
   }
   for (int i = 0; i < rounds; i++) {
      long long begin = Now();
      SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
      bool ok = service != nullptr && QueryServiceStatus(service, &status);
      if (service != nullptr) {
         CloseServiceHandle(service);
      }
      managerKept.push_back(Now() - begin);
      if (!ok) {
         return Fail("the status query");
      }
   }
   SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
   if (service == nullptr) {
      return Fail("OpenServiceA");
   }
   for (int i = 0; i < rounds; i++) {
      long long begin = Now();
      bool ok = QueryServiceStatus(service, &status);
      bothKept.push_back(Now() - begin);
      if (!ok) {
         return Fail("QueryServiceStatus");
      }
   }
   CloseServiceHandle(service);
   CloseServiceHandle(manager);
   Print("tick-open-close", openClose);
   Print("tick-manager-kept", managerKept);
   Print("tick-both-kept", bothKept);
   return true;
}

}  // namespace

int main(int argc, char **argv) {
   bool ok = false;
   if (argc == 4 && strcmp(argv[1], "start") == 0 && atoi(argv[3]) > 0) {
      ok = AwaitInstalled(argv[2]) && Start(argv[2], atoi(argv[3]));
   } else if (argc == 4 && strcmp(argv[1], "ticks") == 0 && atoi(argv[3]) > 0) {
      ok = AwaitInstalled(argv[2]) && Ticks(argv[2], atoi(argv[3]));
   } else {
      fprintf(stderr, "usage: scribant_svccost start NAME ROUNDS | ticks NAME ROUNDS\n");
      return 2;
   }
   return ok ? 0 : 1;
}
