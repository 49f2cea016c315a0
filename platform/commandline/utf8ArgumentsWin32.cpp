/*
 * utf8ArgumentsWin32.cpp --
 *
 *    wmain's arguments converted to UTF-8 with the system's own conversion
 *    (no GLib: the statically linked tools of the Wine suite use it too).
 */

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "commandline/utf8Arguments.h"

namespace {

/* One argument in UTF-8, from malloc; nullptr when it cannot be converted. */
char *Utf8Of(const wchar_t *wide) {
   int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
   if (size <= 0) {
      return nullptr;
   }
   char *text = static_cast<char *>(malloc(static_cast<size_t>(size)));
   if (text != nullptr &&
       WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, size, nullptr, nullptr) != size) {
      free(text);
      text = nullptr;
   }
   return text;
}

}  // namespace

char **Utf8Arguments(int argc, wchar_t **wargv) {
   char **utf8 = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
   for (int i = 0; utf8 != nullptr && i < argc; i++) {
      utf8[i] = Utf8Of(wargv[i]);
      if (utf8[i] == nullptr) {
         fprintf(stderr, "cannot convert argument %d to UTF-8: error %lu\n", i, GetLastError());
         exit(2);
      }
   }
   if (utf8 == nullptr) {
      fprintf(stderr, "cannot convert the arguments to UTF-8: out of memory\n");
      exit(2);
   }
   return utf8;
}
