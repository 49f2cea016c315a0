/*
 * standIn.h --
 *
 *    How the tests tell the stand-in autoconnect service (autoConnService.cpp)
 *    to rest in a pending state, and how they release it. The service reads
 *    REG_DWORD values of the Parameters subkey of its key (that of the name
 *    it was installed under), again and again while it waits in the state
 *    they name:
 *
 *       StartMs     milliseconds in SERVICE_START_PENDING before it runs
 *       StopMs      milliseconds in SERVICE_STOP_PENDING when asked to stop
 *       PauseMs     milliseconds in SERVICE_PAUSE_PENDING when asked to pause
 *       ContinueMs  milliseconds in SERVICE_CONTINUE_PENDING when asked to
 *                   continue
 *
 *    A value that is absent is 0: the service goes on at once. kRestForEver
 *    keeps it in the state until the value changes: deleting the Parameters
 *    key (Release) lets it go on from any state it rests in.
 */

#ifndef SCRIBANT_TESTS_WINE_STANDIN_H
#define SCRIBANT_TESTS_WINE_STANDIN_H

#include <windows.h>

#include <string>

namespace standIn {

const char kStartMs[] = "StartMs";
const char kStopMs[] = "StopMs";
const char kPauseMs[] = "PauseMs";
const char kContinueMs[] = "ContinueMs";
constexpr DWORD kRestForEver = 0xFFFFFFFF;

/* The key of the values, below HKEY_LOCAL_MACHINE, of the service installed as service. */
inline std::string ParametersOf(const std::string &service) {
   return "SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters";
}

/* Sets how long the service rests in the state that value names. */
inline bool SetRest(const std::string &service, const char *value, DWORD ms) {
   return RegSetKeyValueA(HKEY_LOCAL_MACHINE, ParametersOf(service).c_str(), value, REG_DWORD, &ms,
                          sizeof ms) == ERROR_SUCCESS;
}

/* Lets the service go on from every state it rests in, now and later. */
inline bool Release(const std::string &service) {
   LONG rc = RegDeleteKeyExA(HKEY_LOCAL_MACHINE, ParametersOf(service).c_str(), KEY_WOW64_64KEY, 0);
   return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

/*
 * Asks the service (one that is not stopped, nor pending) to stop, and waits
 * until its program has ended, 30 s at most: false when it runs on. Its
 * state is the caller's to await.
 */
inline bool StopProgram(SC_HANDLE service) {
   SERVICE_STATUS_PROCESS process;
   DWORD needed = 0;
   HANDLE program =
       QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&process),
                            sizeof process, &needed)
           ? OpenProcess(SYNCHRONIZE, FALSE, process.dwProcessId)
           : nullptr;
   SERVICE_STATUS status;
   ControlService(service, SERVICE_CONTROL_STOP, &status);
   bool ended = program == nullptr || WaitForSingleObject(program, 30000) == WAIT_OBJECT_0;
   if (program != nullptr) {
      CloseHandle(program);
   }
   return ended;
}

}  // namespace standIn

#endif /* SCRIBANT_TESTS_WINE_STANDIN_H */
