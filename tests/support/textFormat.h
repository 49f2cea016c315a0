/*
 * textFormat.h --
 *
 *    printf into a std::string, for the tests on every platform and the fuzz
 *    targets.
 */

#ifndef SCRIBANT_TESTS_TEXTFORMAT_H
#define SCRIBANT_TESTS_TEXTFORMAT_H

#include <glib.h>
#include <stdarg.h>

#include <string>

namespace runsupport {

/* printf into a std::string. */
inline std::string Format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

inline std::string Format(const char *fmt, ...) {
   va_list args;
   va_start(args, fmt);
   char *text = g_strdup_vprintf(fmt, args);
   va_end(args);
   std::string result(text);
   g_free(text);
   return result;
}

}  // namespace runsupport

#endif /* SCRIBANT_TESTS_TEXTFORMAT_H */
