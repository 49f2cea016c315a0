/*
 * scribantPlugin.h --
 *
 *    The module's registration record, for the tests that call the entry
 *    point directly.
 */

#ifndef SCRIBANT_SCRIBANTPLUGIN_H
#define SCRIBANT_SCRIBANTPLUGIN_H

#include "orvokit/orvokit.h"

extern PluginRegistration scribantRegistration;

extern "C" ORVOKIT_PLUGIN_EXPORT PluginRegistration *OrvoOnLoad(HostAppContext *ctx);

#endif /* SCRIBANT_SCRIBANTPLUGIN_H */
