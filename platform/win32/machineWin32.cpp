/*
 * machineWin32.cpp --
 *
 *    The machine on Windows: the machine itself, and no other. Apart from
 *    the calls, so that the plug-in, which never chooses, links none of it.
 */

#include "win/machine.h"

namespace win {

bool MachineByFolder() {
   return false;
}

bool UseMachineFolder(const char *dir, std::string *error) {
   (void)dir;
   *error = kNoMachineFolder;
   return false;
}

}  // namespace win
