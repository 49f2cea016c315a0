/*
 * checkPlatformWin32.cpp --
 *
 *    scribant-check on Windows: the machine it runs on, and a program found
 *    as CreateProcessW finds one: a name with a folder as it stands, a bare
 *    name (".exe" added when it has no extension) along the search path of
 *    SearchPathW (the program's folder, the current folder, the system
 *    folders, the Windows folder, PATH); without an application name, the
 *    quoted first part of the command line, or else each text up to a blank
 *    in turn and last the whole line; and only a file it would start (a
 *    program or a batch file). The report goes to a console through
 *    WriteConsoleW, so that every character shows whatever the console's
 *    code page; redirected, it is written as its UTF-8 bytes. Windows' own
 *    codes and names are used
 *    here (<windows.h> defines them as macros), the same values as win::.
 */

#include "checkPlatform.h"
#include "win/programSearch.h"

#include <string.h>

#include <windows.h>

#include <stdio.h>

#include <string>

namespace {

using Wide = std::u16string;

const wchar_t *W(const Wide &text) {
   return reinterpret_cast<const wchar_t *>(text.c_str());
}

/* Whether name ends in ext (".bat"), without regard to ASCII case. */
bool EndsWith(const Wide &name, const char *ext) {
   size_t length = strlen(ext);
   if (name.size() < length) {
      return false;
   }
   for (size_t i = 0; i < length; i++) {
      char16_t c = name[name.size() - length + i];
      if ((c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c) != ext[i]) {
         return false;
      }
   }
   return true;
}

/*
 * 0 when path names a file CreateProcessW would start: a program ("MZ" at
 * its start) or a batch file, which it gives the command interpreter; else
 * the code it answers: ERROR_BAD_EXE_FORMAT for any other file,
 * ERROR_ACCESS_DENIED for a folder or a file it may not read.
 */
win::LONG FileAt(const Wide &path, Wide *program) {
   DWORD attributes = GetFileAttributesW(W(path));
   if (attributes == INVALID_FILE_ATTRIBUTES) {
      return GetLastError() == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
   }
   if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return ERROR_ACCESS_DENIED;
   }
   if (!EndsWith(path, ".bat") && !EndsWith(path, ".cmd")) {
      HANDLE file =
          CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
         return ERROR_ACCESS_DENIED;
      }
      char start[2] = {0, 0};
      DWORD read = 0;
      BOOL ok = ReadFile(file, start, sizeof start, &read, nullptr);
      CloseHandle(file);
      if (!ok || read != sizeof start || start[0] != 'M' || start[1] != 'Z') {
         return ERROR_BAD_EXE_FORMAT;
      }
   }
   wchar_t full[MAX_PATH];
   DWORD length = GetFullPathNameW(W(path), MAX_PATH, full, nullptr);
   *program = length > 0 && length < MAX_PATH
                  ? Wide(reinterpret_cast<const char16_t *>(full), length)
                  : path;
   return ERROR_SUCCESS;
}

win::LONG FindName(Wide name, Wide *program) {
   size_t baseStart = name.find_last_of(u"\\/:");
   baseStart = baseStart == Wide::npos ? 0 : baseStart + 1;
   if (baseStart >= name.size()) {
      return ERROR_FILE_NOT_FOUND;
   }
   if (name.back() == u'.') {
      name.pop_back();
   } else if (name.find(u'.', baseStart) == Wide::npos) {
      name += u".exe";
   }
   if (baseStart > 0) {
      return FileAt(name, program);
   }
   wchar_t found[MAX_PATH];
   DWORD length = SearchPathW(nullptr, W(name), nullptr, MAX_PATH, found, nullptr);
   if (length == 0 || length >= MAX_PATH) {
      return ERROR_FILE_NOT_FOUND;
   }
   return FileAt(Wide(reinterpret_cast<const char16_t *>(found), length), program);
}

}  // namespace

win::LONG CheckFindProgram(const win::WCHAR *application, const win::WCHAR *commandLine,
                           std::u16string *program) {
   if (application != nullptr) {
      return FileAt(application, program);
   }
   return win::ProgramOfCommandLine(
       Wide(commandLine), [program](const Wide &name) { return FindName(name, program); });
}

bool CheckWriteOutput(const std::string &utf8) {
   HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
   DWORD mode = 0;
   if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
      return fwrite(utf8.data(), 1, utf8.size(), stdout) == utf8.size() && fflush(stdout) == 0;
   }
   int count =
       MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
   if (count <= 0 && !utf8.empty()) {
      return false;
   }
   /* UTF-16 units, not std::wstring: its instantiation in the runtime library brings exceptions. */
   Wide wide(static_cast<size_t>(count), u'\0');
   MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                       reinterpret_cast<wchar_t *>(&wide[0]), count);
   /* In pieces: older consoles refuse a single write of more than some 64 KiB. */
   const DWORD kPiece = 8192;
   for (size_t at = 0; at < wide.size();) {
      DWORD length = static_cast<DWORD>(wide.size() - at < kPiece ? wide.size() - at : kPiece);
      DWORD written = 0;
      if (!WriteConsoleW(out, W(wide) + at, length, &written, nullptr) || written == 0) {
         return false;
      }
      at += written;
   }
   return true;
}

win::LONG CheckRegistrySave(size_t growth, std::string *why) {
   (void)growth;
   (void)why;
   return ERROR_SUCCESS;
}

win::LONG CheckProcessSave(const std::string &commandLine, const std::string &service,
                           std::string *why) {
   (void)commandLine;
   (void)service;
   (void)why;
   return ERROR_SUCCESS;
}

bool CheckServiceStartsLater() {
   return false;
}

CheckViews CheckRegistryViews() {
   return CheckViews::Ask;
}
