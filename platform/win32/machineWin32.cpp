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

bool UseMachineFolder(const char *dir, std::string *error, bool readOnly) {
   (void)dir;
   (void)readOnly;
   *error = kNoMachineFolder;
   return false;
}

/* The machine itself is read through its own calls, which keep it consistent. */
std::string MachineChangedWhileRead() {
   return std::string();
}

}  // namespace win
