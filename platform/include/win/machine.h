/*
 * machine.h --
 *
 *    Which machine the win:: calls act on, for the host and the check
 *    alike. On Windows there is one, the machine itself. Elsewhere it is
 *    the simulated machine: held in memory until a folder is chosen.
 */

#ifndef WIN_MACHINE_H
#define WIN_MACHINE_H

#include <string>

#include "win/winapi.h"

namespace win {

/* Whether a machine can be chosen by its folder: only where the calls are simulated. */
WINAPI_EXPORT bool MachineByFolder();

/* What is said where a machine cannot be chosen by its folder. */
constexpr char kNoMachineFolder[] = "--machine is only for the simulated machine, not on Windows";

/*
 * Makes the calls act on the simulated machine in folder dir, which must
 * exist; false with why, one line for each of its files that cannot be
 * read ("machine.ini:3: what"), or kNoMachineFolder on Windows. Read only:
 * nothing in the folder is created or changed, not even its lock file (a
 * folder one may read but not write can be read), and every change the
 * machine would save fails.
 */
WINAPI_EXPORT bool UseMachineFolder(const char *dir, std::string *error, bool readOnly = false);

/*
 * Read only: why the machine is not as it was when first read (another
 * process changed a file of its folder since), or empty.
 */
WINAPI_EXPORT std::string MachineChangedWhileRead();

}  // namespace win

#endif /* WIN_MACHINE_H */
