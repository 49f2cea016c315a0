/*
 * autoConnService.cpp --
 *
 *    A stand-in for the printing components' autoconnect service, for the
 *    tests under Wine: a real Win32 service that connects to the service
 *    control manager, starts, stops, pauses and continues when asked to. It
 *    is registered under the name that the plug-in asks for:
 *
 *       sc create SBAutoConnSvc binPath= "C:\scribant-test\autoConnService.exe"
 *
 *    By default it goes through each change at once. Values of its key's
 *    Parameters subkey (standIn.h) make it rest in SERVICE_START_PENDING,
 *    SERVICE_STOP_PENDING, SERVICE_PAUSE_PENDING or SERVICE_CONTINUE_PENDING
 *    for a time or until released; they are read again while it rests, so
 *    deleting them lets it go on. A control that comes while it rests is
 *    taken once the rest is over.
 *
 *    Each start appends the line "started" to the file named by the first
 *    service argument or, without one, to C:\scribant-test\service.log, so a
 *    test can tell how often the service was started.
 */

#include <windows.h>

#include <string.h>

#include <string>

#include "standIn.h"

namespace {

const char kDefaultLog[] = "C:\\scribant-test\\service.log";
/* How often a rest looks at its value again. */
constexpr DWORD kLookMs = 10;

/* The key of the values that tell the rests, by the name the service runs under. */
std::string parameters;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
/* Set by the control handler; the controls asked for, taken by ServiceMain. */
HANDLE controlEvent = nullptr;
volatile LONG stopAsked = 0;
volatile LONG pauseAsked = 0;
volatile LONG continueAsked = 0;
DWORD checkPoint = 0;

void Report(DWORD state) {
   bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                  state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
   SERVICE_STATUS status;
   memset(&status, 0, sizeof status);
   status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
   status.dwCurrentState = state;
   if (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING &&
       state != SERVICE_STOPPED) {
      status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
   }
   status.dwWin32ExitCode = NO_ERROR;
   status.dwCheckPoint = pending ? ++checkPoint : 0;
   status.dwWaitHint = pending ? 3000 : 0;
   SetServiceStatus(statusHandle, &status);
}

/* The rest that value asks for, 0 when it is absent. */
DWORD RestOf(const char *value) {
   DWORD ms = 0;
   DWORD size = sizeof ms;
   if (RegGetValueA(HKEY_LOCAL_MACHINE, parameters.c_str(), value, RRF_RT_REG_DWORD, nullptr, &ms,
                    &size) != ERROR_SUCCESS) {
      return 0;
   }
   return ms;
}

/* Reports state and stays in it as long as value asks, reading it again meanwhile. */
void Rest(DWORD state, const char *value) {
   Report(state);
   ULONGLONG since = GetTickCount64();
   for (;;) {
      DWORD ms = RestOf(value);
      if (ms != standIn::kRestForEver && GetTickCount64() - since >= ms) {
         return;
      }
      Sleep(kLookMs);
   }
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
         InterlockedExchange(&stopAsked, 1);
         break;
      case SERVICE_CONTROL_PAUSE:
         InterlockedExchange(&pauseAsked, 1);
         break;
      case SERVICE_CONTROL_CONTINUE:
         InterlockedExchange(&continueAsked, 1);
         break;
      case SERVICE_CONTROL_INTERROGATE:
         return NO_ERROR;
      default:
         return ERROR_CALL_NOT_IMPLEMENTED;
   }
   SetEvent(controlEvent);
   return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, char **argv) {
   parameters = standIn::ParametersOf(argv[0]);
   statusHandle = RegisterServiceCtrlHandlerExA(argv[0], OnControl, nullptr);
   if (statusHandle == nullptr) {
      return;
   }
   controlEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
   AppendLine(argc > 1 ? argv[1] : kDefaultLog, "started\r\n");
   Rest(SERVICE_START_PENDING, standIn::kStartMs);
   DWORD state = SERVICE_RUNNING;
   Report(state);
   for (;;) {
      WaitForSingleObject(controlEvent, INFINITE);
      if (InterlockedExchange(&stopAsked, 0)) {
         break;
      }
      if (InterlockedExchange(&pauseAsked, 0) && state == SERVICE_RUNNING) {
         Rest(SERVICE_PAUSE_PENDING, standIn::kPauseMs);
         state = SERVICE_PAUSED;
         Report(state);
      }
      if (InterlockedExchange(&continueAsked, 0) && state == SERVICE_PAUSED) {
         Rest(SERVICE_CONTINUE_PENDING, standIn::kContinueMs);
         state = SERVICE_RUNNING;
         Report(state);
      }
      /* A control taken during a rest is looked at again. */
      if (stopAsked || pauseAsked || continueAsked) {
         SetEvent(controlEvent);
      }
   }
   Rest(SERVICE_STOP_PENDING, standIn::kStopMs);
   Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
   static char name[] = "SBAutoConnSvc";
   SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
   return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
