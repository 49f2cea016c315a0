/*
 * gxhostPosix.cpp --
 *
 *    The stand-in host on POSIX systems: SIGINT and SIGTERM end the
 *    container, and the Windows operations act on a simulated machine. A
 *    signal is caught from the moment the machine is chosen: an operation
 *    then waiting for another process's lock on the machine gives up at
 *    once, and the request is delivered when the main loop runs.
 */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include "gxhostPlatform.h"
#include "win/machine.h"
#include "winsim/winsim.h"

namespace {

GxStopRequest stopRequest = nullptr;
/* Written by the signal handler, read by the main loop: one byte a signal, its number. */
int wakeFds[2] = {-1, -1};
volatile sig_atomic_t stopSignal = 0;
GSource *wakeSource = nullptr; /* on the container's context */

void OnSignal(int signal) {
   int saved = errno;
   stopSignal = signal;
   char byte = static_cast<char>(signal);
   ssize_t written = write(wakeFds[1], &byte, 1);
   (void)written; /* a full pipe already holds a request */
   errno = saved;
}

bool Stopping() {
   return stopSignal != 0;
}

void CatchStopSignals() {
   if (wakeFds[0] >= 0) {
      return;
   }
   if (!g_unix_open_pipe(wakeFds, FD_CLOEXEC, nullptr)) {
      g_error("gxhost: cannot make the pipe that delivers signals");
   }
   g_unix_set_fd_nonblocking(wakeFds[0], TRUE, nullptr);
   g_unix_set_fd_nonblocking(wakeFds[1], TRUE, nullptr);
   struct sigaction action {};
   action.sa_handler = OnSignal;
   sigemptyset(&action.sa_mask);
   action.sa_flags = SA_RESTART;
   sigaction(SIGINT, &action, nullptr);
   sigaction(SIGTERM, &action, nullptr);
   winsim::SetStopCheck(Stopping);
}

/* Runs in the main loop: each signal caught becomes a stop request. */
gboolean OnWake(gint fd, GIOCondition, gpointer) {
   char bytes[16];
   ssize_t n;
   while ((n = read(fd, bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < n; i++) {
         stopRequest(bytes[i] == SIGINT ? "SIGINT" : "SIGTERM");
      }
   }
   return G_SOURCE_CONTINUE;
}

}  // namespace

void GxInstallStopHandlers(GMainContext *context, GxStopRequest stop) {
   stopRequest = stop;
   CatchStopSignals();
   wakeSource = g_unix_fd_source_new(wakeFds[0], G_IO_IN);
   g_source_set_callback(wakeSource, G_SOURCE_FUNC(OnWake), nullptr, nullptr);
   g_source_attach(wakeSource, context);
}

void GxRemoveStopHandlers(void) {
   if (wakeSource != nullptr) {
      g_source_destroy(wakeSource);
      g_source_unref(wakeSource);
      wakeSource = nullptr;
   }
}

void GxShutdownDone(void) {}

bool GxUseMachine(const char *dir, std::string *error) {
   CatchStopSignals();
   return win::UseMachineFolder(dir, error);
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
