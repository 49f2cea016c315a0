/*
 * runSupport.h --
 *
 *    What the tests that run the real host need: whole files read and
 *    written, and host processes started and waited for against a deadline.
 *    No test framework here, so that the fuzz targets can use it too.
 */

#ifndef SCRIBANT_TESTS_RUNSUPPORT_H
#define SCRIBANT_TESTS_RUNSUPPORT_H

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace runsupport {

/* The whole file, or "" when it cannot be read. */
inline std::string ReadFile(const std::string &path) {
   gchar *contents = nullptr;
   gsize length = 0;
   if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
      return std::string();
   }
   std::string text(contents, length);
   g_free(contents);
   return text;
}

/* Removes a folder and everything in it; a link is removed, not followed. */
inline void RemoveTree(const std::string &path) {
   GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
   if (dir != nullptr) {
      while (const char *name = g_dir_read_name(dir)) {
         std::string child = path + G_DIR_SEPARATOR_S + name;
         if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
             !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK)) {
            RemoveTree(child);
         } else {
            g_remove(child.c_str());
         }
      }
      g_dir_close(dir);
   }
   g_rmdir(path.c_str());
}

/* Replaces the file with text, through a new file renamed over it. */
inline bool WriteFile(const std::string &path, const std::string &text) {
   return g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

/*
 * UTF-8 text as a guest's ANSI calls give it, in the Windows code page
 * codePage: a scenario's files are UTF-8, the logs and command lines the
 * machine's ANSI bytes. False when the code page cannot hold the text.
 */
inline bool InCodePage(const std::string &utf8, unsigned codePage, std::string *ansi) {
   std::string charset = "CP" + std::to_string(codePage);
   gsize written = 0;
   gchar *converted = g_convert(utf8.data(), static_cast<gssize>(utf8.size()), charset.c_str(),
                                "UTF-8", nullptr, &written, nullptr);
   if (converted == nullptr) {
      return false;
   }
   ansi->assign(converted, written);
   g_free(converted);
   return true;
}

/* The ANSI code page a machine.ini names ([system] ansi-code-page), 1252 when it names none. */
inline unsigned CodePageOf(const std::string &machineIni) {
   unsigned codePage = 1252;
   GKeyFile *file = g_key_file_new();
   if (g_key_file_load_from_file(file, machineIni.c_str(), G_KEY_FILE_NONE, nullptr)) {
      gchar *value = g_key_file_get_value(file, "system", "ansi-code-page", nullptr);
      if (value != nullptr) {
         codePage = static_cast<unsigned>(g_ascii_strtoull(value, nullptr, 10));
      }
      g_free(value);
   }
   g_key_file_free(file);
   return codePage;
}

/* Starts args[0] with args, left for WaitFor to reap; 0 with the reason on failure. */
inline GPid Start(const std::vector<std::string> &args, std::string *error) {
   std::vector<gchar *> argv;
   for (const std::string &arg : args) {
      argv.push_back(const_cast<gchar *>(arg.c_str()));
   }
   argv.push_back(nullptr);
   GPid pid = 0;
   GError *spawnError = nullptr;
   if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                      &pid, &spawnError)) {
      *error = spawnError->message;
      g_error_free(spawnError);
      return 0;
   }
   return pid;
}

/*
 * Polls until pid has ended, at most seconds: true with its wait status;
 * false when it still runs at the deadline.
 */
inline bool WaitFor(GPid pid, double seconds, int *status) {
   gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
   while (waitpid(pid, status, WNOHANG) == 0) {
      if (g_get_monotonic_time() > deadline) {
         return false;
      }
      g_usleep(2 * 1000);
   }
   return true;
}

}  // namespace runsupport

#endif /* SCRIBANT_TESTS_RUNSUPPORT_H */
