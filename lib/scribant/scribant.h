/*
 * scribant.h --
 *
 *    The Scribant printing plug-in's logic: which virtual serial port is the
 *    printing backend and which guest COM port serves it, the printing
 *    components' registry values, the autoconnect service and its session
 *    commands, and the session road's poll timer and shutdown handler.
 */

#ifndef SCRIBANT_SCRIBANT_H
#define SCRIBANT_SCRIBANT_H

#include <stdint.h>

#include <glib.h>

#include "orvokit/orvokit.h"
#include "win/winapi.h"

/* Names the printing components and the host know. */
#define SCRIBANT_BACKEND_KEY "vprint.scribantBackend"
#define SCRIBANT_SERVICE_NAME "SBAutoConnSvc"
#define SCRIBANT_SVC_CONTAINER "gxsvc"
#define SCRIBANT_USER_CONTAINER "gxusr"
#define SCRIBANT_LANG_KEY "SOFTWARE\\Scribant"
#define SCRIBANT_AUTOCONN_KEY "SOFTWARE\\Scribant\\SBAutoConnect"
#define SCRIBANT_PORT_KEY                                                                  \
   "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For " \
   "Corvane\\Ports\\SBGX:"

/* Sizes of the working buffers. */
#define SCRIBANT_COM_NAME_SIZE 6   /* "COM", one digit, NUL */
#define SCRIBANT_TARGET_SIZE 260   /* a DOS device's target path */
#define SCRIBANT_COMMAND_SIZE 1024 /* a stored command line, NUL included */

/* Backend discovery: 0..3, or -1 for none. */
int32_t VPrintGetSerialBackend(void);
/* The lowest COM1..COM9 whose device is \Device\Serial<serialIndex>, or 0. */
int32_t VPrintFindComPort(int32_t serialIndex);

/* Registry view bits ORed into every registry access mask. */
extern win::DWORD registryView;
extern bool registryViewKnown;
win::DWORD RegistryRedirectFlag(void);

/* Printing-component configuration. */
void SBSetLanguage(void);
bool SBConfigurePort(int32_t comPort);

/* The autoconnect service. */
bool SBServiceRunning(void);
bool SBStartService(const char *serviceName);

/* The autoconnect component's mode and session commands. */
bool SBIsAuto(void);
bool SBSync(bool create);

/* Session scheduling and shutdown. */
extern GSource *pollTimer;
bool SBSessionConnect(HostAppContext *ctx);
gboolean SBConnectTimerFired(gpointer clientData);
void SBOnShutdown(gpointer source, HostAppContext *ctx, gpointer clientData);

/*
 * Parses text as the scanf pattern "<prefix>%d" does: prefix matched exactly
 * at the start, then white space, an optional sign and decimal digits. A
 * number outside the signed 32-bit range is no match. Answers whether exactly
 * one number was converted.
 */
bool ScanPrefixedInt(const char *text, const char *prefix, int32_t *number);

/*
 * Patches the COM digit of a NUL-terminated command line for comPort, as the
 * configuring road does. Answers true when the digit was replaced (text
 * changed in place), false when the text has no patchable digit; the reason
 * is logged.
 */
bool SBPatchComDigit(char *text, int32_t comPort);

/*
 * Back to the state of a freshly loaded module: for the tests, and for
 * scribant-check, which runs the roads of several containers in one process.
 */
void SBResetModuleState(void);

#endif /* SCRIBANT_SCRIBANT_H */
