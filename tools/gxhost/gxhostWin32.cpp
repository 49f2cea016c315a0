/*
 * gxhostWin32.cpp --
 *
 *    The stand-in host on Windows: Ctrl-C, Ctrl-Break and closing the
 *    console end the container. The console's handler runs on a thread of
 *    its own, so it only queues the request for the main loop; on a console
 *    close it then waits for the shutdown to finish, as Windows ends the
 *    process once the handler returns.
 */

#include "win/machine.h"

#include <windows.h>

#include <glib.h>

#include "gxhostPlatform.h"

namespace {

/* Windows ends the process some 5 s after a close event; finish before that. */
constexpr DWORD kCloseWaitMs = 4500;

GxStopRequest stopRequest = nullptr;
HANDLE shutdownDone = nullptr;
/* The container's context; nullptr once requests are no longer delivered. Under stopLock. */
GMutex stopLock;
GMainContext *stopContext = nullptr;

gboolean StopOnMainThread(gpointer reason) {
   stopRequest(static_cast<const char *>(reason));
   return G_SOURCE_REMOVE;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
   const char *reason;
   switch (event) {
      case CTRL_C_EVENT:
         reason = "Ctrl-C";
         break;
      case CTRL_BREAK_EVENT:
         reason = "Ctrl-Break";
         break;
      case CTRL_CLOSE_EVENT:
         reason = "console close";
         break;
      default:
         return FALSE;
   }
   /* Attaching a source is safe from any thread and wakes the context. */
   g_mutex_lock(&stopLock);
   if (stopContext != nullptr) {
      GSource *idle = g_idle_source_new();
      g_source_set_callback(idle, StopOnMainThread, const_cast<char *>(reason), nullptr);
      g_source_attach(idle, stopContext);
      g_source_unref(idle);
   }
   g_mutex_unlock(&stopLock);
   if (event == CTRL_CLOSE_EVENT && shutdownDone != nullptr) {
      WaitForSingleObject(shutdownDone, kCloseWaitMs);
   }
   return TRUE;
}

}  // namespace

void GxInstallStopHandlers(GMainContext *context, GxStopRequest stop) {
   stopRequest = stop;
   g_mutex_lock(&stopLock);
   stopContext = context;
   g_mutex_unlock(&stopLock);
   shutdownDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
   SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void GxRemoveStopHandlers(void) {
   g_mutex_lock(&stopLock);
   stopContext = nullptr;
   g_mutex_unlock(&stopLock);
}

void GxShutdownDone(void) {
   if (shutdownDone != nullptr) {
      SetEvent(shutdownDone);
   }
}

bool GxUseMachine(const char *dir, std::string *error) {
   return win::UseMachineFolder(dir, error);
}

bool GxFileIdentity(const char *path, std::string *identity) {
   /* The path is UTF-8. No access asked: enough for the file's information, even while the
    * file is in use. */
   gunichar2 *wide = g_utf8_to_utf16(path, -1, nullptr, nullptr, nullptr);
   if (wide == nullptr) {
      return false;
   }
   HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(wide), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
   g_free(wide);
   if (file == INVALID_HANDLE_VALUE) {
      return false;
   }
   BY_HANDLE_FILE_INFORMATION info;
   BOOL ok = GetFileInformationByHandle(file, &info);
   CloseHandle(file);
   if (!ok) {
      return false;
   }
   *identity = std::to_string(info.dwVolumeSerialNumber) + ":" +
               std::to_string(info.nFileIndexHigh) + ":" + std::to_string(info.nFileIndexLow);
   return true;
}
