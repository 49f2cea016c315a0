/*
 * nullPlugin.cpp --
 *
 *    A plug-in that declines at once: the host without the Scribant plug-in,
 *    for the comparisons of memory and time.
 */

#include "orvokit/orvokit.h"

extern "C" ORVOKIT_PLUGIN_EXPORT PluginRegistration *OrvoOnLoad(HostAppContext *ctx) {
   (void)ctx;
   return nullptr;
}
