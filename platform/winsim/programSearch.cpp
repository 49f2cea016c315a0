/*
 * programSearch.cpp --
 *
 *    How CreateProcessA finds the program a name or a command line stands
 *    for, among the programs and folders of machine.ini, in Windows' order
 *    of folders and with its rule for unquoted names holding blanks.
 */

#include <algorithm>
#include <cstring>

#include "machine.h"
#include "win/programSearch.h"

namespace winsim {
namespace detail {

using win::ERROR_ACCESS_DENIED;
using win::ERROR_FILE_NOT_FOUND;
using win::ERROR_PATH_NOT_FOUND;
using win::ERROR_SUCCESS;
using win::LONG;

namespace {

/* Every folder of the machine: those of [system], their parents, and those holding programs. */
std::set<std::string> Folders(const MachineIni &ini) {
   std::set<std::string> folders;
   auto add = [&folders](std::string path) {
      for (;;) {
         folders.insert(FoldAnsi(path));
         size_t slash = FindLastBackslash(path);
         if (slash == std::string::npos || slash == 0) {
            return;
         }
         path.resize(slash);
      }
   };
   const System &system = ini.system;
   for (const std::string &dir :
        {system.systemDirectory, system.windowsDirectory, system.windowsDirectory + "\\System",
         system.applicationDirectory, system.currentDirectory}) {
      add(NormalizePath(dir, std::string()));
   }
   for (const auto &entry : ini.programs) {
      size_t slash = FindLastBackslash(entry.second);
      if (slash != std::string::npos) {
         add(entry.second.substr(0, slash));
      }
   }
   return folders;
}

bool IsSeparator(char c) {
   return c == '\\' || c == '/';
}

/*
 * The bytes of name after its last ".." between separators (or its ends)
 * that are no separator, dot or blank.
 */
size_t KeptBytes(const std::string &name) {
   size_t from = 0;
   for (size_t at = name.rfind(".."); at != std::string::npos;
        at = at == 0 ? std::string::npos : name.rfind("..", at - 1)) {
      if ((at == 0 || IsSeparator(name[at - 1])) &&
          (at + 2 == name.size() || IsSeparator(name[at + 2]))) {
         from = at + 2;
         break;
      }
   }
   size_t kept = name.size() - from;
   for (char c : {'\\', '/', '.', ' '}) {
      const char *end = name.data() + name.size();
      for (const char *p = name.data() + from;
           (p = static_cast<const char *>(memchr(p, c, end - p))) != nullptr; p++) {
         kept--;
      }
   }
   return kept;
}

}  // namespace

namespace {

/* The places change only with [system]'s folders, the programs and the code page: kept for the
 * last of these. */
struct Made {
   System system;
   std::map<std::string, std::string> programs;
   win::UINT codePage = 0;
   std::shared_ptr<const SearchPlaces> places;
};
thread_local Made made;

}  // namespace

void ForgetSearch() {
   if (made.places == nullptr) {
      return; /* nothing kept: a Made anew would only make its [system] again */
   }
   made = Made();
}

Search SearchOf(const MachineIni &ini) {
   const System &system = ini.system;
   if (made.places == nullptr || made.codePage != AnsiCodePage() ||
       made.system.systemDirectory != system.systemDirectory ||
       made.system.windowsDirectory != system.windowsDirectory ||
       made.system.applicationDirectory != system.applicationDirectory ||
       made.system.currentDirectory != system.currentDirectory || made.programs != ini.programs) {
      auto places = std::make_shared<SearchPlaces>();
      places->folders = Folders(ini);
      for (const auto &entry : ini.programs) {
         places->longestProgram = std::max(places->longestProgram, entry.first.size());
      }
      for (const std::string &folder : places->folders) {
         places->longestFolder = std::max(places->longestFolder, folder.size());
      }
      places->searchFolders = {system.applicationDirectory, system.currentDirectory,
                               system.systemDirectory, system.windowsDirectory + "\\System",
                               system.windowsDirectory};
      for (const std::string &dir : places->searchFolders) {
         places->searchFolderLengths.push_back(NormalizePath(dir, std::string()).size());
      }
      made.system = system;
      made.programs = ini.programs;
      made.codePage = AnsiCodePage();
      made.places = std::move(places);
   }
   return Search{&ini, made.places};
}

LONG FindProgram(const Search &search, std::string name, bool searchPath, bool appendExe,
                 std::string *program) {
   const System &system = search.ini->system;
   /*
    * Normalized, a name keeps every byte after its last ".." part but
    * separators, dots and blanks (".exe" only adds some: a ".." takes back
    * only parts before it), and a path of more than twice the bytes of the
    * longest program or folder is neither: so is a name that keeps more. A
    * command line's names, each a blank longer, are soon all such.
    */
   size_t kept = searchPath ? KeptBytes(name) : 0;
   if (kept > 2 * std::max(search.places->longestProgram, search.places->longestFolder)) {
      return ERROR_FILE_NOT_FOUND;
   }
   BackslashesOnly(&name);
   size_t slash = FindLastBackslash(name);
   size_t baseStart =
       slash == std::string::npos ? (name.size() >= 2 && name[1] == ':' ? 2 : 0) : slash + 1;
   if (baseStart >= name.size()) {
      return ERROR_FILE_NOT_FOUND;
   }
   if (appendExe) {
      if (name.back() == '.') {
         name.pop_back(); /* "net." names "net" itself */
      } else if (name.find('.', baseStart) == std::string::npos) {
         name += ".exe";
      }
   }
   thread_local std::string folded; /* its buffer kept from one call to the next */
   auto isFolder = [&search](const std::string &path) {
      if (path.size() > 2 * search.places->longestFolder) {
         return false;
      }
      FoldAnsiTo(path, &folded);
      return search.places->folders.count(folded) != 0;
   };
   /* The program as the machine names it, when present. */
   auto present = [&search, program](const std::string &path) {
      if (path.size() > 2 * search.places->longestProgram) {
         return false;
      }
      FoldAnsiTo(path, &folded);
      auto it = search.ini->programs.find(folded);
      if (it == search.ini->programs.end()) {
         return false;
      }
      *program = it->second;
      return true;
   };
   bool absolute = name[0] == '\\' || (name.size() >= 2 && name[1] == ':');
   if (searchPath && absolute) {
      std::string path = NormalizePath(name, system.currentDirectory);
      if (isFolder(path)) {
         return ERROR_ACCESS_DENIED; /* a folder is no program */
      }
      return present(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
   }
   if (!searchPath) {
      std::string path = NormalizePath(name, system.currentDirectory);
      size_t end = FindLastBackslash(path);
      if (!isFolder(end == std::string::npos ? path : path.substr(0, end))) {
         return ERROR_PATH_NOT_FOUND;
      }
      if (isFolder(path)) {
         return ERROR_ACCESS_DENIED; /* a folder is no program */
      }
      return present(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
   }
   /* Searched for, it can only be a program: one that keeps more bytes is none. */
   if (kept > 2 * search.places->longestProgram) {
      return ERROR_FILE_NOT_FOUND;
   }
   /*
    * Without a ".." the name takes no part of a folder back: the path is
    * the folder's and at least the bytes the name keeps, and no program
    * when that is longer than twice the longest program.
    */
   bool keepsFolder = name.find("..") == std::string::npos;
   std::string joined;
   for (size_t i = 0; i < search.places->searchFolders.size(); i++) {
      if (keepsFolder &&
          search.places->searchFolderLengths[i] + kept > 2 * search.places->longestProgram) {
         continue;
      }
      const std::string &dir = search.places->searchFolders[i];
      joined.assign(dir);
      joined += '\\';
      joined += name;
      if (present(NormalizePath(joined, std::string()))) {
         return ERROR_SUCCESS;
      }
   }
   return ERROR_FILE_NOT_FOUND;
}

namespace {

bool IsBlank(char c) {
   return c == ' ' || c == '\t';
}

/*
 * Where a command line's unquoted names stop mattering: the end of the
 * first name (each runs from the line's first non-blank to a blank) that
 * keeps more than bound bytes counted from after the line's last "..",
 * or std::string::npos. Every longer name keeps as many (a name's last ".."
 * part ends no later), so that FindProgram passes each of them over.
 */
size_t EndOfSearchedNames(const std::string &line, size_t bound) {
   size_t start = 0;
   while (start < line.size() && IsBlank(line[start])) {
      start++;
   }
   if (start == line.size() || line[start] == '"') {
      return std::string::npos;
   }
   size_t dots = line.rfind("..");
   size_t kept = 0;
   /* A blank at a time: the bytes between two blanks are kept but for separators and dots. */
   for (size_t from = dots == std::string::npos ? start : std::max(start, dots + 2);;) {
      size_t blank = line.find_first_of(" \t", from);
      size_t end = blank == std::string::npos ? line.size() : blank;
      kept += end - from;
      for (char c : {'\\', '/', '.'}) {
         const char *last = line.data() + end;
         for (const char *p = line.data() + from;
              (p = static_cast<const char *>(memchr(p, c, last - p))) != nullptr; p++) {
            kept--;
         }
      }
      if (blank == std::string::npos) {
         return std::string::npos;
      }
      if (kept > bound && !IsBlank(line[blank - 1])) {
         return blank;
      }
      if (line[blank] == '\t') {
         kept++; /* a tab is no blank of a name's own */
      }
      from = blank + 1;
   }
}

}  // namespace

LONG ProgramOfCommandLine(const Search &search, const std::string &commandLine,
                          std::string *program) {
   auto find = [&search, program](const std::string &name) {
      return FindProgram(search, name, true, true, program);
   };
   size_t end = EndOfSearchedNames(
       commandLine, 2 * std::max(search.places->longestProgram, search.places->longestFolder));
   if (end == std::string::npos) {
      return win::ProgramOfCommandLine(commandLine, find);
   }
   /* The names up to end, the last of them the whole of the shorter line; any after are not
    * found. */
   LONG rc = win::ProgramOfCommandLine(commandLine.substr(0, end), find);
   bool more = commandLine.find_first_not_of(" \t", end) != std::string::npos;
   return rc == ERROR_SUCCESS || !more ? rc : ERROR_FILE_NOT_FOUND;
}

LONG ProgramOf(const Search &search, const char *application, const std::string &line,
               std::string *program) {
   return application != nullptr ? FindProgram(search, application, false, false, program)
                                 : ProgramOfCommandLine(search, line, program);
}

}  // namespace detail
}  // namespace winsim
