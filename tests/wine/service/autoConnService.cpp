/*
 * autoConnService.cpp --
 *
 *    A stand-in for the printing components' autoconnect service, for the
 *    tests under Wine: a real Win32 service that connects to the service
 *    control manager, reports SERVICE_RUNNING at once and stops when it is
 *    asked to. It is registered under the name that the plug-in asks for:
 *
 *       sc create SBAutoConnSvc binPath= "C:\scribant-test\autoConnService.exe"
 *
 *    Each start appends the line "started" to the file named by the first
 *    service argument or, without one, to C:\scribant-test\service.log, so a
 *    test can tell how often the service was started.
 */

#include <windows.h>

#include <string.h>

namespace {

const char kServiceName[] = "SBAutoConnSvc";
const char kDefaultLog[] = "C:\\scribant-test\\service.log";

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void Report(DWORD state) {
   SERVICE_STATUS status;
   memset(&status, 0, sizeof status);
   status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
   status.dwCurrentState = state;
   status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
   status.dwWin32ExitCode = NO_ERROR;
   status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
   SetServiceStatus(statusHandle, &status);
}

void AppendLine(const char *path, const char *line) {
   HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
   if (file == INVALID_HANDLE_VALUE) {
      return;
   }
   DWORD written = 0;
   WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
   CloseHandle(file);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void *, void *) {
   switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
         Report(SERVICE_STOP_PENDING);
         SetEvent(stopEvent);
         return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
         return NO_ERROR;
      default:
         return ERROR_CALL_NOT_IMPLEMENTED;
   }
}

void WINAPI ServiceMain(DWORD argc, char **argv) {
   statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, OnControl, nullptr);
   if (statusHandle == nullptr) {
      return;
   }
   stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
   AppendLine(argc > 1 ? argv[1] : kDefaultLog, "started\r\n");
   Report(SERVICE_RUNNING);
   WaitForSingleObject(stopEvent, INFINITE);
   Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
   static char name[] = "SBAutoConnSvc";
   SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
   return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
