/*
 * gxhostPlatform.h --
 *
 *    What the stand-in host does differently on POSIX systems and on
 *    Windows: how the system asks the process to end, whether the
 *    simulated Windows machine can be chosen, and what makes two paths one
 *    file.
 */

#ifndef GXHOST_GXHOSTPLATFORM_H
#define GXHOST_GXHOSTPLATFORM_H

#include <string>

#include <glib.h>

/* Called on the main-loop thread; reason names what asked, e.g. "SIGTERM". */
using GxStopRequest = void (*)(const char *reason);

/*
 * Arranges for stop to be called on the thread that runs context, the
 * container's, whenever the system asks the process to end (POSIX: SIGINT,
 * SIGTERM; Windows: Ctrl-C, Ctrl-Break, closing the console). A request that
 * comes before the main loop runs is delivered once it runs.
 */
void GxInstallStopHandlers(GMainContext *context, GxStopRequest stop);

/*
 * Takes the sources that deliver stop requests off the container's context
 * (a request that comes later is not delivered). Once they are gone the
 * context holds only what the plug-ins left on it.
 */
void GxRemoveStopHandlers(void);

/* Called once the shutdown is complete: a closing console may end the process now. */
void GxShutdownDone(void);

/*
 * Points the Windows operations at the simulated machine in folder dir,
 * which must exist (win/machine.h). On POSIX systems SIGINT and SIGTERM are
 * caught from then on: one that comes while an operation waits for another
 * process's lock on the folder ends the wait.
 */
bool GxUseMachine(const char *dir, std::string *error);

/*
 * The identity of the file at path (UTF-8), equal for every name of the same file
 * (device or volume, and file number); false when there is no such file.
 */
bool GxFileIdentity(const char *path, std::string *identity);

#endif /* GXHOST_GXHOSTPLATFORM_H */
