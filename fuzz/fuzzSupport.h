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

#include <glib/gstdio.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "orvokit/orvokitHost.h"
#include "regText.h"
#include "scribant.h"
#include "textFormat.h"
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

/* A temporary folder of the process's own, removed with what it holds when the process ends. */
inline std::string TemporaryFolder(const char *pattern) {
   static std::vector<std::string> *folders = nullptr;
   if (folders == nullptr) {
      folders = new std::vector<std::string>;
      atexit([] {
         for (const std::string &folder : *folders) {
            GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
            while (const char *name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
               g_unlink((folder + "/" + name).c_str());
            }
            if (dir != nullptr) {
               g_dir_close(dir);
            }
            g_rmdir(folder.c_str());
         }
      });
   }
   char *made = g_dir_make_tmp(pattern, nullptr);
   FUZZ_CHECK(made != nullptr);
   folders->push_back(made);
   g_free(made);
   return folders->back();
}

/* Raw bytes as the UTF-16LE a string value holds: one code unit per byte pair. */
inline winsim::Value RawValue(uint32_t type, const std::string &bytes) {
   winsim::Value value;
   value.type = type;
   value.data.assign(bytes.begin(), bytes.end());
   return value;
}

using runsupport::Format;

}  // namespace fuzz

#endif /* SCRIBANT_FUZZ_FUZZSUPPORT_H */
