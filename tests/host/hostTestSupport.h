/*
 * hostTestSupport.h --
 *
 *    Helpers of the host's tests: a temporary folder per test, removed with
 *    what it holds, and reading log files.
 */

#ifndef SCRIBANT_TESTS_HOSTTESTSUPPORT_H
#define SCRIBANT_TESTS_HOSTTESTSUPPORT_H

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

#include "runSupport.h"

/* A folder made with a unique name; it and the files in it go away with it. */
class TempDir {
 public:
   TempDir() {
      char *dir = g_dir_make_tmp("hostTests-XXXXXX", nullptr);
      EXPECT_NE(dir, nullptr);
      path_ = dir != nullptr ? dir : "";
      g_free(dir);
   }
   ~TempDir() {
      runsupport::RemoveTree(path_);
   }
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;

   std::string File(const std::string &name) const {
      return path_ + G_DIR_SEPARATOR_S + name;
   }
   std::string Write(const std::string &name, const std::string &content) const {
      std::string path = File(name);
      EXPECT_TRUE(g_file_set_contents(path.c_str(), content.data(),
                                      static_cast<gssize>(content.size()), nullptr));
      return path;
   }

 private:
   std::string path_;
};

/* The whole file, or "" when it cannot be read. */
inline std::string ReadFile(const std::string &path) {
   gchar *content = nullptr;
   gsize length = 0;
   if (!g_file_get_contents(path.c_str(), &content, &length, nullptr)) {
      return "";
   }
   std::string text(content, length);
   g_free(content);
   return text;
}

/* A text record's timestamp: UTC, milliseconds, e.g. "2026-12-22T16:12:03.123Z". */
inline bool IsTimestamp(const std::string &text) {
   return g_regex_match_simple("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z$",
                               text.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
}

/* A text record without its timestamp, or "<no timestamp> LINE" when it lacks one. */
inline std::string WithoutTimestamp(const std::string &line) {
   size_t space = line.find(' ');
   if (space == std::string::npos || !IsTimestamp(line.substr(0, space))) {
      return "<no timestamp> " + line;
   }
   return line.substr(space + 1);
}

#endif /* SCRIBANT_TESTS_HOSTTESTSUPPORT_H */
