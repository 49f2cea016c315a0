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

namespace {

/* Where each part of a path being built starts; the first few without an allocation. */
class PartStack {
 public:
   bool Empty() const {
      return count_ == 0;
   }
   void Push(size_t at) {
      if (count_ < kInline) {
         inline_[count_] = at;
      } else {
         more_.push_back(at);
      }
      count_++;
   }
   size_t Pop() {
      count_--;
      if (count_ < kInline) {
         return inline_[count_];
      }
      size_t at = more_.back();
      more_.pop_back();
      return at;
   }

 private:
   static constexpr size_t kInline = 32;
   size_t inline_[kInline];
   size_t count_ = 0;
   std::vector<size_t> more_;
};

}  // namespace

void BackslashesOnly(std::string *path) {
   for (size_t i = path->find('/'); i != std::string::npos; i = path->find('/', i + 1)) {
      (*path)[i] = '\\';
   }
}

std::string NormalizePath(const std::string &path, const std::string &base) {
   std::string p = path;
   BackslashesOnly(&p);
   std::string prefix;
   std::string rest;
   if (p.compare(0, 2, "\\\\") == 0) {
      prefix = "\\";
      rest = std::move(p);
      rest.erase(0, 1);
   } else if (p.size() >= 2 && g_ascii_isalpha(p[0]) && p[1] == ':') {
      prefix = p.substr(0, 2);
      rest = std::move(p);
      rest.erase(0, 2);
      if (rest.empty() || rest[0] != '\\') {
         /* Drive-relative: from the base's folder when it is on that drive. */
         if (base.size() >= 2 && g_ascii_toupper(base[0]) == g_ascii_toupper(prefix[0]) &&
             base[1] == ':') {
            rest = base.substr(2) + "\\" + rest;
         } else {
            rest = "\\" + rest;
         }
      }
   } else if (!p.empty() && p[0] == '\\') {
      prefix = base.size() >= 2 && base[1] == ':' ? base.substr(0, 2) : std::string();
      rest = std::move(p);
   } else if (!base.empty()) {
      return NormalizePath(base + "\\" + p, std::string());
   } else {
      rest = std::move(p);
   }

   /* Built in place: where each part's backslash stands, so that ".." takes the last one back. */
   std::string out = prefix;
   out.reserve(prefix.size() + rest.size());
   PartStack parts;
   size_t start = 0;
   while (start <= rest.size()) {
      size_t end = FindBackslash(rest, start);
      if (end == std::string::npos) {
         end = rest.size();
      }
      size_t length = end - start;
      const char *part = rest.data() + start;
      size_t from = start;
      start = end + 1;
      if (length == 0 || (length == 1 && part[0] == '.')) {
         continue;
      }
      if (length == 2 && part[0] == '.' && part[1] == '.') {
         if (!parts.Empty()) {
            out.resize(parts.Pop());
         }
         continue;
      }
      /* Windows drops trailing dots and blanks of a name. */
      while (length > 0 && (part[length - 1] == '.' || part[length - 1] == ' ')) {
         length--;
      }
      if (length > 0) {
         parts.Push(out.size());
         out += '\\';
         out.append(rest, from, length);
      }
   }
   return out;
}

}  // namespace detail
}  // namespace winsim
