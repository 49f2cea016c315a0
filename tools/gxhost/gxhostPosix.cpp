/*
 * gxhostPosix.cpp --
 *
 *    The stand-in host on POSIX systems: SIGINT and SIGTERM end the
 *    container, and the Windows operations act on a simulated machine.
 */

#include <signal.h>
#include <sys/stat.h>

#include <glib-unix.h>
#include <glib.h>

#include "gxhostPlatform.h"
#include "winsim/winsim.h"

namespace {

GxStopRequest stopRequest = nullptr;

/* A GLib signal source: runs in the main loop, not in the signal handler. */
gboolean OnSignal(gpointer reason) {
   stopRequest(static_cast<const char *>(reason));
   return G_SOURCE_CONTINUE;
}

}  // namespace

void GxInstallStopHandlers(GxStopRequest stop) {
   stopRequest = stop;
   g_unix_signal_add(SIGINT, OnSignal, const_cast<char *>("SIGINT"));
   g_unix_signal_add(SIGTERM, OnSignal, const_cast<char *>("SIGTERM"));
}

void GxShutdownDone(void) {}

bool GxMachineOptionSupported(void) {
   return true;
}

bool GxUseMachine(const char *dir, std::string *error) {
   return winsim::UseFolder(dir, error);
}

bool GxFileIdentity(const char *path, std::string *identity) {
   struct stat st;
   if (stat(path, &st) != 0) {
      return false;
   }
   *identity = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
   return true;
}
