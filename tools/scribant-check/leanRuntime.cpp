/*
 * leanRuntime.cpp --
 *
 *    The few entry points of libstdc++ through which the check, built
 *    without exception support, would still link the library's exception
 *    machinery (the unwinder, winpthreads for its locks, the verbose
 *    terminate handler with its demangler, both string ABIs). Windows only,
 *    where MinGW's runtime is linked in statically.
 *
 *    An error that libstdc++ raises as an exception (memory exhausted, a
 *    string too long, a position out of range) has no handler in the check:
 *    it ends the program. Here it ends it the same way, with the lines that
 *    the verbose terminate handler writes for that exception and abort().
 *
 *    The string members of libstdc++ (std::string is instantiated in the
 *    library and declared extern in its headers) are instantiated here,
 *    without exception support, in place of the library's.
 */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <string>

template class std::basic_string<char>;

namespace {

[[noreturn]] void Terminate(const char *type, const char *what) {
   fputs("terminate called after throwing an instance of '", stderr);
   fputs(type, stderr);
   fputs("'\n  what():  ", stderr);
   fputs(what, stderr);
   fputs("\n", stderr);
   abort();
}

}  // namespace

void *operator new(size_t size) {
   if (size == 0) {
      size = 1;
   }
   for (;;) {
      void *block = malloc(size);
      if (block != nullptr) {
         return block;
      }
      std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) {
         Terminate("std::bad_alloc", "std::bad_alloc");
      }
      handler();
   }
}

namespace std {

void __throw_bad_alloc() {
   Terminate("std::bad_alloc", "std::bad_alloc");
}

void __throw_bad_array_new_length() {
   Terminate("std::bad_array_new_length", "std::bad_array_new_length");
}

void __throw_length_error(const char *what) {
   Terminate("std::length_error", what);
}

void __throw_logic_error(const char *what) {
   Terminate("std::logic_error", what);
}

/* The library's formatting of these messages: %s, %zu and %%. */
void __throw_out_of_range_fmt(const char *format, ...) {
   char what[512];
   size_t at = 0;
   va_list args;
   va_start(args, format);
   for (const char *p = format; *p != '\0' && at + 1 < sizeof what; p++) {
      if (p[0] == '%' && p[1] == 's') {
         for (const char *s = va_arg(args, const char *); *s != '\0' && at + 1 < sizeof what; s++) {
            what[at++] = *s;
         }
         p++;
      } else if (p[0] == '%' && p[1] == 'z' && p[2] == 'u') {
         char digits[24];
         int count = 0;
         size_t value = va_arg(args, size_t);
         do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
         } while (value != 0);
         while (count > 0 && at + 1 < sizeof what) {
            what[at++] = digits[--count];
         }
         p += 2;
      } else if (p[0] == '%' && p[1] == '%') {
         what[at++] = '%';
         p++;
      } else {
         what[at++] = *p;
      }
   }
   va_end(args);
   what[at] = '\0';
   Terminate("std::out_of_range", what);
}

}  // namespace std
