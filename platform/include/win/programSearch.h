/*
 * programSearch.h --
 *
 *    The program names a command line stands for when CreateProcess is
 *    given no application name, in the order it tries them: for the
 *    simulated machine, which looks for them among its programs, and for
 *    the check on Windows, which looks for them on the disk.
 */

#ifndef WIN_PROGRAMSEARCH_H
#define WIN_PROGRAMSEARCH_H

#include "win/winapi.h"

namespace win {

/*
 * The quoted first part of commandLine, or else, as Windows does for an
 * unquoted name with blanks, each text up to a blank in turn ("C:\Program",
 * "C:\Program Files\A", ...) and last the whole line, each given to find
 * (LONG find(const Text &name)) until it answers ERROR_SUCCESS. Answers
 * that, or the last error find answered (ERROR_FILE_NOT_FOUND for a line
 * of blanks alone). Text: std::string or std::u16string.
 */
template <typename Text, typename Find>
LONG ProgramOfCommandLine(const Text &commandLine, Find find) {
   auto blank = [](auto c) { return c == ' ' || c == '\t'; };
   size_t start = 0;
   while (start < commandLine.size() && blank(commandLine[start])) {
      start++;
   }
   if (start < commandLine.size() && commandLine[start] == '"') {
      size_t close = commandLine.find('"', start + 1);
      return find(
          commandLine.substr(start + 1, close == Text::npos ? Text::npos : close - start - 1));
   }
   LONG rc = ERROR_FILE_NOT_FOUND;
   for (size_t i = start; i <= commandLine.size(); i++) {
      if (i < commandLine.size() && !blank(commandLine[i])) {
         continue;
      }
      if (i == start || blank(commandLine[i - 1])) {
         continue;
      }
      rc = find(commandLine.substr(start, i - start));
      if (rc == ERROR_SUCCESS) {
         return rc;
      }
   }
   return rc;
}

}  // namespace win

#endif /* WIN_PROGRAMSEARCH_H */
