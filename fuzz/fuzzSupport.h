/*
 * fuzzSupport.h --
 *
 *    What every fuzz target shares: the log records the logic writes, kept
 *    in order, a fresh memory machine and module for each input, a checking
 *    macro that aborts (so that libFuzzer keeps the input), and the pieces
 *    of .reg text and command lines the checks compare.
 */

#ifndef SCRIBANT_FUZZ_FUZZSUPPORT_H
#define SCRIBANT_FUZZ_FUZZSUPPORT_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "orvokit/orvokitHost.h"
#include "regText.h"
#include "scribant.h"
#include "winsim/winsim.h"

/* Aborts with the failed condition: libFuzzer saves the input as a crash. */
#define FUZZ_CHECK(condition)                                                          \
   do {                                                                                \
      if (!(condition)) {                                                              \
         fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
         abort();                                                                      \
      }                                                                                \
   } while (0)

namespace fuzz {

/* The log of the current input. */
inline std::vector<std::string> &Log() {
   static std::vector<std::string> log;
   return log;
}

inline void CaptureLog(const char *module, const char *message, void *data) {
   (void)module;
   (void)data;
   Log().push_back(message);
}

/* A fresh memory machine, configuration and module; the log captured and empty. */
inline void Fresh() {
   winsim::UseMemory();
   SBResetModuleState();
   Orvokit_ClearVmConfig();
   Orvokit_FailAsprintfAt(0);
   Orvokit_SetLogSink(&CaptureLog, nullptr);
   Log().clear();
}

/* Raw bytes as the UTF-16LE a string value holds: one code unit per byte pair. */
inline winsim::Value RawValue(uint32_t type, const std::string &bytes) {
   winsim::Value value;
   value.type = type;
   value.data.assign(bytes.begin(), bytes.end());
   return value;
}

/* A printf-formatted std::string. */
std::string Format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

inline std::string Format(const char *fmt, ...) {
   va_list args;
   va_start(args, fmt);
   char *text = g_strdup_vprintf(fmt, args);
   va_end(args);
   std::string result(text);
   g_free(text);
   return result;
}

}  // namespace fuzz

#endif /* SCRIBANT_FUZZ_FUZZSUPPORT_H */
