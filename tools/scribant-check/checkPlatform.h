/*
 * checkPlatform.h --
 *
 *    What scribant-check does differently on Windows and against the
 *    simulated machine: where a program would be found, whether a write
 *    would be kept, and how the report reaches a person. One file a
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

/*
 * Writes the report (UTF-8) to standard output: on a Windows console as its
 * characters (the console's wide output), elsewhere and when redirected as
 * the UTF-8 bytes. False when it could not be written whole.
 */
bool CheckWriteOutput(const std::string &utf8);

/*
 * Whether the machine would keep a write: the registry grown by at most
 * growth bytes, a process started with commandLine (ANSI) that starts the
 * stopped service named (none when empty). 0, or the code the call would
 * answer, with why. Windows keeps what its calls accept: always 0 there.
 */
win::LONG CheckRegistrySave(size_t growth, std::string *why);
win::LONG CheckProcessSave(const std::string &commandLine, const std::string &service,
                           std::string *why);

/*
 * Whether a service that net start starts is still start pending when
 * the next container looks: on the simulated machine when its start takes
 * a time ([system] service-start-ms); on Windows the service is taken as
 * running by then.
 */
bool CheckServiceStartsLater();

/*
 * The machine's registry views where they are known without asking the
 * process: on the simulated machine its settings say them, whether or not
 * its kernel32 offers IsWow64Process; on Windows (Ask) the process's
 * IsWow64Process tells.
 */
enum class CheckViews { Ask, None, Native, Wow64 };
CheckViews CheckRegistryViews();

#endif /* SCRIBANT_CHECK_CHECKPLATFORM_H */
