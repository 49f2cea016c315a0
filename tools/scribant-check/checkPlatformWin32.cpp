/*
 * checkPlatformWin32.cpp --
 *
 *    scribant-check on Windows: the machine it runs on, and a program found
 *    as CreateProcessA finds one: a name with a folder as it stands, a bare
 *    name (".exe" added when it has no extension) along the search path of
 *    SearchPathA (the program's folder, the current folder, the system
 *    folders, the Windows folder, PATH); without an application name, the
 *    quoted first part of the command line, or else each text up to a blank
 *    in turn and last the whole line. Windows' own codes and names are used
 *    here (<windows.h> defines them as macros), the same values as win::.
 */

#include "checkPlatform.h"

#include <windows.h>

namespace {

/* 0 when path names a file; else the code CreateProcessA answers for it. */
win::LONG FileAt(const std::string &path, std::string *program) {
   DWORD attributes = GetFileAttributesA(path.c_str());
   if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      return error == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
   }
   if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return ERROR_ACCESS_DENIED;
   }
   char full[MAX_PATH];
   DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
   *program = length > 0 && length < sizeof full ? std::string(full, length) : path;
   return ERROR_SUCCESS;
}

win::LONG FindName(std::string name, std::string *program) {
   size_t baseStart = name.find_last_of("\\/:");
   baseStart = baseStart == std::string::npos ? 0 : baseStart + 1;
   if (baseStart >= name.size()) {
      return ERROR_FILE_NOT_FOUND;
   }
   if (name.back() == '.') {
      name.pop_back();
   } else if (name.find('.', baseStart) == std::string::npos) {
      name += ".exe";
   }
   if (baseStart > 0) {
      return FileAt(name, program);
   }
   char found[MAX_PATH];
   DWORD length = SearchPathA(nullptr, name.c_str(), nullptr, sizeof found, found, nullptr);
   if (length == 0 || length >= sizeof found) {
      return ERROR_FILE_NOT_FOUND;
   }
   return FileAt(std::string(found, length), program);
}

}  // namespace

bool CheckMachineOptionSupported(void) {
   return false;
}

bool CheckUseMachine(const char *dir, std::string *error) {
   (void)dir;
   *error = "--machine is only for the simulated machine, not on Windows";
   return false;
}

bool CheckUseDefaultMachine(std::string *error) {
   (void)error;
   return true;
}

win::LONG CheckFindProgram(const char *application, const char *commandLine, std::string *program) {
   if (application != nullptr) {
      return FileAt(application, program);
   }
   std::string line = commandLine;
   size_t start = line.find_first_not_of(" \t");
   if (start == std::string::npos) {
      return ERROR_FILE_NOT_FOUND;
   }
   if (line[start] == '"') {
      size_t close = line.find('"', start + 1);
      return FindName(line.substr(start + 1, close == std::string::npos ? std::string::npos
                                                                        : close - start - 1),
                      program);
   }
   win::LONG rc = ERROR_FILE_NOT_FOUND;
   for (size_t i = start; i <= line.size(); i++) {
      bool end = i == line.size() || line[i] == ' ' || line[i] == '\t';
      if (!end || line[i - 1] == ' ' || line[i - 1] == '\t') {
         continue;
      }
      rc = FindName(line.substr(start, i - start), program);
      if (rc == ERROR_SUCCESS) {
         return rc;
      }
   }
   return rc;
}
