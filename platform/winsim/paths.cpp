/*
 * paths.cpp --
 *
 *    Windows paths as the machine compares them: one spelling for every
 *    way of writing the same path.
 */

#include <glib.h>

#include <algorithm>

#include "machine.h"

namespace winsim {
namespace detail {

std::string NormalizePath(const std::string &path, const std::string &base) {
   std::string p = path;
   std::replace(p.begin(), p.end(), '/', '\\');
   std::string prefix;
   std::string rest;
   if (p.compare(0, 2, "\\\\") == 0) {
      prefix = "\\";
      rest = p.substr(1);
   } else if (p.size() >= 2 && g_ascii_isalpha(p[0]) && p[1] == ':') {
      prefix = p.substr(0, 2);
      rest = p.substr(2);
      if (rest.empty() || rest[0] != '\\') {
         /* Drive-relative: from the base's folder when it is on that drive. */
         if (base.size() >= 2 && g_ascii_toupper(base[0]) == g_ascii_toupper(p[0]) &&
             base[1] == ':') {
            rest = base.substr(2) + "\\" + rest;
         } else {
            rest = "\\" + rest;
         }
      }
   } else if (!p.empty() && p[0] == '\\') {
      prefix = base.size() >= 2 && base[1] == ':' ? base.substr(0, 2) : std::string();
      rest = p;
   } else if (!base.empty()) {
      return NormalizePath(base + "\\" + p, std::string());
   } else {
      rest = p;
   }

   std::vector<std::string> parts;
   size_t start = 0;
   while (start <= rest.size()) {
      size_t end = FindBackslash(rest, start);
      if (end == std::string::npos) {
         end = rest.size();
      }
      std::string part = rest.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") {
         continue;
      }
      if (part == "..") {
         if (!parts.empty()) {
            parts.pop_back();
         }
         continue;
      }
      /* Windows drops trailing dots and blanks of a name. */
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
         part.pop_back();
      }
      if (!part.empty()) {
         parts.push_back(part);
      }
   }
   std::string out = prefix;
   for (const std::string &part : parts) {
      out += "\\" + part;
   }
   return out;
}

}  // namespace detail
}  // namespace winsim
