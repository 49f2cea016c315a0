/*
 * recorder.cpp --
 *
 *    Stands in for the autoconnect component's helper program,
 *    "C:\Program Files\Scribant\SBAutoConnect.exe", in the tests under Wine:
 *    it appends its whole command line, as GetCommandLineA answers it, and a
 *    line end to C:\scribant-test\processes.log, so that a test sees which
 *    stored command lines really ran, in order and with their COM digit.
 *
 *    Started at the same moment as another copy, it retries while the other
 *    holds the file.
 */

#include <windows.h>

#include <string.h>

#include <string>

namespace {

const char kLog[] = "C:\\scribant-test\\processes.log";
constexpr int kAttempts = 200;
constexpr DWORD kRetryMs = 10;

}  // namespace

int main() {
   std::string line = std::string(GetCommandLineA()) + "\r\n";
   for (int attempt = 0; attempt < kAttempts; attempt++) {
      /* No sharing: one writer at a time, each line written whole. */
      HANDLE file = CreateFileA(kLog, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
         DWORD written = 0;
         BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
         CloseHandle(file);
         return ok && written == line.size() ? 0 : 1;
      }
      if (GetLastError() != ERROR_SHARING_VIOLATION) {
         return 1;
      }
      Sleep(kRetryMs);
   }
   return 1;
}
