/*
 * checkPlatform.h --
 *
 *    What scribant-check does differently on Windows and against the
 *    simulated machine: where a program would be found. One file a
 *    platform: checkPlatformWin32.cpp, checkPlatformSim.cpp.
 */

#ifndef SCRIBANT_CHECK_CHECKPLATFORM_H
#define SCRIBANT_CHECK_CHECKPLATFORM_H

#include <string>

#include "win/winapi.h"

/*
 * The program that CreateProcessW would start for application and
 * commandLine (either may be null), found as it finds one, without starting
 * it: 0 with its full path, or the error code CreateProcessW would set.
 */
win::LONG CheckFindProgram(const win::WCHAR *application, const win::WCHAR *commandLine,
                           std::u16string *program);

#endif /* SCRIBANT_CHECK_CHECKPLATFORM_H */
