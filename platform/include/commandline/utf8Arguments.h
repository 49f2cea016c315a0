/*
 * utf8Arguments.h --
 *
 *    A program's command line in UTF-8, the encoding GLib takes for file
 *    names and text on every platform. On Windows main's argv is in the
 *    ANSI code page, which cannot hold every path (a Japanese folder under
 *    code page 1252, C:\Café\ under 932) and which GLib would misread as
 *    UTF-8: such a program starts at wmain instead (linked with -municode,
 *    the target utf8_arguments of platform/CMakeLists.txt) and converts its
 *    wide arguments. Elsewhere argv is used as it is.
 */

#ifndef COMMANDLINE_UTF8ARGUMENTS_H
#define COMMANDLINE_UTF8ARGUMENTS_H

#ifdef _WIN32

#include <wchar.h>

/*
 * The arguments wmain received, converted from UTF-16 to UTF-8 (an
 * unpaired surrogate becomes U+FFFD), in a NULL-terminated array that stays
 * until the process ends; exits with status 2, saying why on standard
 * error, when they cannot be converted.
 */
char **Utf8Arguments(int argc, wchar_t **wargv);

/* The program's entry point around programMain(int argc, char **argv). */
#define UTF8_MAIN(programMain)                              \
   extern "C" int wmain(int argc, wchar_t **wargv) {        \
      return programMain(argc, Utf8Arguments(argc, wargv)); \
   }

#else

#define UTF8_MAIN(programMain)        \
   int main(int argc, char **argv) {  \
      return programMain(argc, argv); \
   }

#endif

#endif /* COMMANDLINE_UTF8ARGUMENTS_H */
