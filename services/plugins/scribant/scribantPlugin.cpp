/*
 * scribantPlugin.cpp --
 *
 *    The Scribant printing plug-in's entry point. In the system-service
 *    container it points the printing components at the guest COM port of
 *    the configured virtual serial port and starts the autoconnect service;
 *    in every other container it runs the session-create command once the
 *    service runs, and registers the shutdown handler that runs the
 *    session-delete command.
 */

#include "scribantPlugin.h"

#include <string.h>

#include "scribant.h"

PluginRegistration scribantRegistration = {"scribant", nullptr};

namespace {

/* The configuring road of the system-service container. */
PluginRegistration *ConfigurePrinting(void) {
   int32_t serialIndex = VPrintGetSerialBackend();
   if (serialIndex == -1) {
      return nullptr;
   }
   int32_t comPort = VPrintFindComPort(serialIndex);
   if (comPort == 0) {
      Debug("OS has no COM port configured for serial%d\n", serialIndex);
      return nullptr;
   }
   SBSetLanguage();
   if (!SBConfigurePort(comPort)) {
      return nullptr;
   }
   if (VPrintGetSerialBackend() != -1) {
      SBStartService(SCRIBANT_SERVICE_NAME);
   }
   return &scribantRegistration;
}

/* The session road of every other container. */
PluginRegistration *ConnectSession(HostAppContext *ctx) {
   if (VPrintGetSerialBackend() == -1) {
      return nullptr;
   }
   if (SBIsAuto()) {
      return nullptr;
   }
   SBSessionConnect(ctx);
   return &scribantRegistration;
}

}  // namespace

extern "C" ORVOKIT_PLUGIN_EXPORT PluginRegistration *OrvoOnLoad(HostAppContext *ctx) {
   if (ctx->inVirtualMachine == 0) {
      return nullptr;
   }

   SignalRegistration signal = {ORVOKIT_SIG_SHUTDOWN, SBOnShutdown, nullptr};
   AppRegistration registration = {APP_REG_SIGNALS, Orvokit_WrapArray(&signal, sizeof signal, 1)};
   scribantRegistration.regs = Orvokit_WrapArray(&registration, sizeof registration, 1);

   if (strcmp(ctx->name, SCRIBANT_SVC_CONTAINER) == 0) {
      return ConfigurePrinting();
   }
   return ConnectSession(ctx);
}
