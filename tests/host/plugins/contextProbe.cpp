/*
 * contextProbe.cpp --
 *
 *    A plug-in for the host's tests of what a plug-in attaches to the main
 *    loop and what it writes. The configuration key "probe.mode" chooses:
 *       "default-context"  a timer on GLib's default context and one on the
 *                          container's, each logging when it fires;
 *       "left-armed"       at orv_shutdown a repeating timer is left armed on
 *                          the container's context, logging its first firing;
 *       "removed"          a timer armed at load is removed at orv_shutdown;
 *       "ansi"             a line in code page 1252 bytes: "café €";
 *       "japanese"         a line in code page 932 bytes: "-label イOM1 C:\ソ\x",
 *                          whose "ソ" ends in the byte of a backslash.
 */

#include <stdlib.h>
#include <string.h>

#include "orvokit/orvokit.h"

namespace {

PluginRegistration registration = {"contextProbe", nullptr};
char mode[32] = "";
GSource *armed = nullptr;

GSource *AttachTimer(GMainContext *context, guint ms, GSourceFunc callback) {
   GSource *timer = g_timeout_source_new(ms);
   g_source_set_callback(timer, callback, nullptr, nullptr);
   g_source_attach(timer, context);
   return timer;
}

gboolean OnDefaultContextTimer(gpointer) {
   Debug("contextProbe: timer fired on the default context\n");
   return G_SOURCE_REMOVE;
}

gboolean OnContainerTimer(gpointer) {
   Debug("contextProbe: timer fired on the container's context\n");
   return G_SOURCE_REMOVE;
}

gboolean OnTimerAfterShutdown(gpointer) {
   static bool said = false;
   if (!said) {
      said = true;
      Debug("contextProbe: timer fired after orv_shutdown\n");
   }
   return G_SOURCE_CONTINUE;
}

gboolean OnNeverDue(gpointer) {
   Debug("contextProbe: removed timer fired\n");
   return G_SOURCE_REMOVE;
}

void OnShutdown(gpointer, HostAppContext *ctx, gpointer) {
   Debug("contextProbe: orv_shutdown\n");
   if (strcmp(mode, "left-armed") == 0) {
      g_source_unref(AttachTimer(g_main_loop_get_context(ctx->mainLoop), 20, OnTimerAfterShutdown));
   } else if (armed != nullptr) {
      g_source_destroy(armed);
      g_source_unref(armed);
      armed = nullptr;
   }
}

}  // namespace

extern "C" ORVOKIT_PLUGIN_EXPORT PluginRegistration *OrvoOnLoad(HostAppContext *ctx) {
   char *value = RpcMonx_ConfigGetString(nullptr, "probe.mode");
   g_strlcpy(mode, value != nullptr ? value : "", sizeof mode);
   free(value);
   GMainContext *context = g_main_loop_get_context(ctx->mainLoop);
   if (strcmp(mode, "default-context") == 0) {
      g_source_unref(AttachTimer(g_main_context_default(), 10, OnDefaultContextTimer));
      g_source_unref(AttachTimer(context, 10, OnContainerTimer));
   } else if (strcmp(mode, "removed") == 0) {
      armed = AttachTimer(context, 60000, OnNeverDue);
   } else if (strcmp(mode, "ansi") == 0) {
      Debug("contextProbe: caf\xE9 \x80\n");
   } else if (strcmp(mode, "japanese") == 0) {
      Debug("contextProbe: -label \x83\x43OM1 C:\\\x83\x5C\\x\n");
   }
   SignalRegistration signals[] = {{ORVOKIT_SIG_SHUTDOWN, OnShutdown, nullptr}};
   AppRegistration reg = {APP_REG_SIGNALS, Orvokit_WrapArray(signals, sizeof signals[0], 1)};
   registration.regs = Orvokit_WrapArray(&reg, sizeof reg, 1);
   return &registration;
}
