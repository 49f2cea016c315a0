/*
 * recorder.cpp --
 *
 *    Stands in for the autoconnect component's helper program,
 *    "C:\Program Files\Scribant\SBAutoConnect.exe", in the tests under Wine:
 *    it appends its whole command line and a line end to
 *    C:\scribant-test\processes.log, so that a test sees which stored
 *    command lines really ran, in order and with their COM digit. The line
 *    is written as the simulated machine records it: in the ANSI code page
 *    when that holds it whole, else in UTF-8 (an unpaired surrogate as the
 *    three bytes of its code), so that every code unit of what the program
 *    received shows.
 *
 *    Started at the same moment as another copy, it retries while the other
 *    holds the file.
 */

#include <windows.h>

#include <string.h>
#include <wchar.h>

#include <string>

namespace {

const char kLog[] = "C:\\scribant-test\\processes.log";
constexpr int kAttempts = 200;
constexpr DWORD kRetryMs = 10;

/* UTF-16 as UTF-8, an unpaired surrogate as the three bytes of its code. */
std::string Utf8Of(const wchar_t *wide) {
   std::string out;
   for (const wchar_t *p = wide; *p != 0; p++) {
      unsigned long c = static_cast<unsigned short>(*p);
      unsigned long next = static_cast<unsigned short>(p[1]);
      if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
         c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
         p++;
      }
      if (c < 0x80) {
         out += static_cast<char>(c);
      } else if (c < 0x800) {
         out += static_cast<char>(0xC0 | (c >> 6));
         out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
         out += static_cast<char>(0xE0 | (c >> 12));
         out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
         out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
         out += static_cast<char>(0xF0 | (c >> 18));
         out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
         out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
         out += static_cast<char>(0x80 | (c & 0x3F));
      }
   }
   return out;
}

/* The command line in ANSI when it converts there and back unchanged, else in UTF-8. */
std::string CommandLine() {
   const wchar_t *wide = GetCommandLineW();
   int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
   if (size > 0) {
      std::string ansi(static_cast<size_t>(size), '\0');
      WideCharToMultiByte(CP_ACP, 0, wide, -1, &ansi[0], size, nullptr, nullptr);
      int units = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
      if (units > 0) {
         std::wstring back(static_cast<size_t>(units), L'\0');
         MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, &back[0], units);
         if (wcscmp(back.c_str(), wide) == 0) {
            return ansi.c_str();
         }
      }
   }
   return Utf8Of(wide);
}

}  // namespace

int main() {
   std::string line = CommandLine() + "\r\n";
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
