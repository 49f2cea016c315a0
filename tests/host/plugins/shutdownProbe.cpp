/*
 * shutdownProbe.cpp --
 *
 *    A plug-in for the host's tests (built as probeA and probeB). It logs its
 *    load with what the host handed it, registers a handler for
 *    "orv_shutdown" (and one for a signal the host never emits), and at
 *    shutdown logs what it was called with and queues an idle callback on
 *    the container's context that the host must still dispatch. In the container "decline" it
 * declines.
 */

#include <stdlib.h>
#include <string.h>

#include "orvokit/orvokit.h"

#ifndef PROBE_NAME
#error PROBE_NAME names the probe
#endif

namespace {

PluginRegistration registration = {PROBE_NAME, nullptr};
HostAppContext *loadContext = nullptr;
GThread *loadThread = nullptr;
int clientTag = 0;
unsigned shutdowns = 0;

const char *YesNo(bool value) {
   return value ? "yes" : "no";
}

gboolean OnIdleAfterShutdown(gpointer) {
   Debug(PROBE_NAME ": idle after shutdown\n");
   return G_SOURCE_REMOVE;
}

void OnShutdown(gpointer source, HostAppContext *ctx, gpointer clientData) {
   shutdowns++;
   Debug(PROBE_NAME
         ": orv_shutdown #%u in %s, source %s, same context %s, same thread %s, client data %s\n",
         shutdowns, ctx->name, source == nullptr ? "NULL" : "set", YesNo(ctx == loadContext),
         YesNo(g_thread_self() == loadThread), clientData == &clientTag ? "ok" : "wrong");
   GSource *idle = g_idle_source_new();
   g_source_set_callback(idle, OnIdleAfterShutdown, nullptr, nullptr);
   g_source_attach(idle, g_main_loop_get_context(ctx->mainLoop));
   g_source_unref(idle);
}

void OnOther(gpointer, HostAppContext *, gpointer) {
   Debug(PROBE_NAME ": orv_other\n");
}

}  // namespace

extern "C" ORVOKIT_PLUGIN_EXPORT PluginRegistration *OrvoOnLoad(HostAppContext *ctx) {
   loadContext = ctx;
   loadThread = g_thread_self();
   char *value = RpcMonx_ConfigGetString(nullptr, "probe.value");
   Debug(PROBE_NAME ": loaded in %s, inVirtualMachine=%d, probe.value=%s, main loop %s\n",
         ctx->name, ctx->inVirtualMachine, value != nullptr ? value : "(none)",
         ctx->mainLoop != nullptr ? "set" : "NULL");
   free(value);
   if (strcmp(ctx->name, "decline") == 0) {
      return nullptr;
   }
   SignalRegistration signals[] = {{"orv_other", OnOther, nullptr},
                                   {ORVOKIT_SIG_SHUTDOWN, OnShutdown, &clientTag}};
   AppRegistration reg = {APP_REG_SIGNALS, Orvokit_WrapArray(signals, sizeof signals[0], 2)};
   registration.regs = Orvokit_WrapArray(&reg, sizeof reg, 1);
   return &registration;
}
