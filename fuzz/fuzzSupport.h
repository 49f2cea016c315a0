/*
 * fuzzSupport.h --
 *
 *    What every fuzz target shares: the log records the logic writes, kept
 *    in order, a fresh memory machine and module for each input, a checking
 *    macro that aborts (so that libFuzzer keeps the input), the registry
 *    compared value by value, and the pieces of command lines the checks
 *    compare.
 */

#ifndef SCRIBANT_FUZZ_FUZZSUPPORT_H
#define SCRIBANT_FUZZ_FUZZSUPPORT_H

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <string.h>
#include <unistd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "orvokit/orvokitHost.h"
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

/*
 * Text given to the control API as one std::string made once, where each
 * call would make one of its own (and allocate it, past a few bytes).
 */
#define FUZZ_TEXT(text)                                       \
   ([]() -> const std::string & {                             \
      static const std::string *made = new std::string(text); \
      return *made;                                           \
   }())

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

/* Whether the machine, configuration and module are as Fresh leaves them, untouched since. */
inline bool &Pristine() {
   static bool pristine = false;
   return pristine;
}

/* A fresh memory machine, configuration and module; the log captured and empty. */
inline void Fresh() {
   winsim::UseMemory();
   SBResetModuleState();
   Orvokit_ClearVmConfig();
   Orvokit_FailAsprintfAt(0);
   Orvokit_SetLogSink(&CaptureLog, nullptr);
   Log().clear();
   Pristine() = false; /* the caller goes on to change them */
}

/*
 * One input's machine, configuration and module: fresh when it begins and
 * emptied again when it ends, so that what an input allocates is freed
 * within it (libFuzzer runs an input a second time, looking for a leak,
 * whenever it frees less than it allocates).
 */
class Input {
 public:
   Input() {
      if (!Pristine()) {
         Fresh();
      }
      Pristine() = false;
   }
   ~Input() {
      Fresh();
      Pristine() = true;
   }
   Input(const Input &) = delete;
   Input &operator=(const Input &) = delete;
};

/*
 * One input of a target whose machine lasts from one input to the next: the
 * log emptied when it begins and when it ends, so that, as for Input, what
 * the input allocates is freed within it (the machine keeps no account of
 * calls: that is the fault layer's, which these targets do not use).
 */
class InputOnFixture {
 public:
   InputOnFixture() {
      Clear();
   }
   ~InputOnFixture() {
      Clear();
   }
   InputOnFixture(const InputOnFixture &) = delete;
   InputOnFixture &operator=(const InputOnFixture &) = delete;

 private:
   static void Clear() {
      Log().clear();
   }
};

inline bool SameValue(const winsim::Value &a, const winsim::Value &b) {
   return a.type == b.type && a.data == b.data;
}

/* Whether two listings of the registry (winsim::Registry()) hold the same keys and values. */
inline bool SameRegistry(const std::vector<winsim::RegistryEntry> &a,
                         const std::vector<winsim::RegistryEntry> &b) {
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      if (a[i].key != b[i].key || a[i].name != b[i].name || !SameValue(a[i].value, b[i].value)) {
         return false;
      }
   }
   return true;
}

/* Whether text is ascii (which holds no NUL) but for the case of its letters. */
inline bool SameAscii(const std::string &text, const char *ascii) {
   return text.size() == strlen(ascii) && g_ascii_strcasecmp(text.c_str(), ascii) == 0;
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
   /* In memory where the system has a place for it: no disk between two inputs. */
   std::string base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) && g_access("/dev/shm", W_OK) == 0
                          ? "/dev/shm"
                          : g_get_tmp_dir();
   std::string path = base + "/" + pattern;
   FUZZ_CHECK(g_mkdtemp(&path[0]) != nullptr);
   folders->push_back(path);
   return folders->back();
}

/*
 * Replaces the bytes of an input's file in place: nothing else reads it, so
 * it needs neither a renamed copy nor a sync.
 */
inline void WriteFile(const std::string &path, const std::string &bytes) {
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   FUZZ_CHECK(fd >= 0);
   size_t done = 0;
   while (done < bytes.size()) {
      ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
      FUZZ_CHECK(wrote > 0);
      done += static_cast<size_t>(wrote);
   }
   FUZZ_CHECK(close(fd) == 0);
}

/*
 * One byte per UTF-16LE code unit, as a string value holds ANSI bytes read
 * as units below 0x100: units[2 * i] = bytes[i], units[2 * i + 1] = 0,
 * four at a time (into count * 2 bytes).
 */
inline void WidenBytes(const uint8_t *bytes, size_t count, uint8_t *units) {
   size_t i = 0;
   for (; i + 4 <= count; i += 4) {
      uint32_t four;
      memcpy(&four, bytes + i, sizeof four);
      uint64_t wide = four;
      wide = (wide | (wide << 16)) & 0x0000FFFF0000FFFFull;
      wide = (wide | (wide << 8)) & 0x00FF00FF00FF00FFull;
      memcpy(units + 2 * i, &wide, sizeof wide);
   }
   for (; i < count; i++) {
      units[2 * i] = bytes[i];
      units[2 * i + 1] = 0;
   }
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
