/*
 * nullPlugin.cpp --
 *
 *    A plug-in that declines at once: the host's own footprint, for the
 *    memory comparison with the Scribant plug-in.
 */

#include "orvokit/orvokit.h"

extern "C" ORVOKIT_PLUGIN_EXPORT PluginRegistration *OrvoOnLoad(HostAppContext *ctx) {
   (void)ctx;
   return nullptr;
}
