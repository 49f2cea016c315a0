/*
 * regText.h --
 *
 *    The .reg text of the simulated machine with chosen values left out: what
 *    the fuzz targets and the fault sweep compare to prove that a call
 *    changed nothing but the values it is meant to write.
 */

#ifndef SCRIBANT_TESTS_REGTEXT_H
#define SCRIBANT_TESTS_REGTEXT_H

#include <string>
#include <vector>

namespace regtext {

/*
 * The .reg text without the lines of the named values (and their
 * continuation lines), for comparing everything a call was not meant to
 * change.
 */
inline std::string WithoutValues(const std::string &regText,
                                 const std::vector<std::string> &names) {
   std::string out;
   bool skipping = false;
   size_t start = 0;
   while (start < regText.size()) {
      size_t end = regText.find('\n', start);
      end = end == std::string::npos ? regText.size() : end + 1;
      std::string line = regText.substr(start, end - start);
      start = end;
      if (!skipping) {
         for (const std::string &name : names) {
            if (line.compare(0, name.size() + 3, "\"" + name + "\"=") == 0) {
               skipping = true;
            }
         }
         if (!skipping) {
            out += line;
            continue;
         }
      }
      /* A value goes on while its line ends in a backslash. */
      std::string body = line;
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
         body.pop_back();
      }
      skipping = !body.empty() && body.back() == '\\';
   }
   return out;
}

}  // namespace regtext

#endif /* SCRIBANT_TESTS_REGTEXT_H */
