/*
 * orvokitCaller.h --
 *
 *    Inside the Orvokit library: which module a return address lies in, so
 *    that each log record names the plug-in (or program) that wrote it.
 */

#ifndef ORVOKIT_ORVOKITCALLER_H
#define ORVOKIT_ORVOKITCALLER_H

#include <stddef.h>

/*
 * Writes the file path of the module (shared library, DLL or program) that
 * holds address into path. Answers false when no module holds it.
 */
bool OrvokitModulePathOf(const void *address, char *path, size_t size);

#endif /* ORVOKIT_ORVOKITCALLER_H */
