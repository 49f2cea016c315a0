/*
 * checkPlatformSim.cpp --
 *
 *    scribant-check against the simulated machine: the folder named with
 *    --machine, read and never written (its files are saved only when an
 *    operation changes them, and the overlay changes nothing).
 */

#include <glib.h>

#include "checkPlatform.h"
#include "winsim/winsim.h"

bool CheckMachineOptionSupported(void) {
   return true;
}

bool CheckUseMachine(const char *dir, std::string *error) {
   /* The simulated machine would make a missing folder: a mistyped name must not become one. */
   if (!g_file_test(dir, G_FILE_TEST_IS_DIR)) {
      *error = std::string("machine folder '") + dir + "' does not exist";
      return false;
   }
   std::string problem;
   if (!winsim::UseFolder(dir, &problem)) {
      size_t end = problem.find('\n');
      *error = std::string("machine folder '") + dir + "': " + problem.substr(0, end);
      return false;
   }
   return true;
}

bool CheckUseDefaultMachine(std::string *error) {
   *error = "missing --machine DIR: the simulated machine is a folder";
   return false;
}

win::LONG CheckFindProgram(const char *application, const char *commandLine, std::string *program) {
   return winsim::ProgramFor(application, commandLine, program);
}
