/*
 * checkPlatformSim.cpp --
 *
 *    scribant-check against the simulated machine: the folder named with
 *    --machine, read and never written (its files are saved only when an
 *    operation changes them, and the overlay changes nothing).
 */

#include <glib.h>

#include "checkPlatform.h"
#include "overlay.h"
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

/* The machine's programs and folders have ANSI names: a wide name is looked for in its ANSI form.
 */
win::LONG CheckFindProgram(const win::WCHAR *application, const win::WCHAR *commandLine,
                           std::u16string *program) {
   std::string ansiApplication =
       application != nullptr ? overlay::AnsiOfWide(application) : std::string();
   std::string ansiLine = commandLine != nullptr ? overlay::AnsiOfWide(commandLine) : std::string();
   std::string found;
   win::LONG rc = winsim::ProgramFor(application != nullptr ? ansiApplication.c_str() : nullptr,
                                     commandLine != nullptr ? ansiLine.c_str() : nullptr, &found);
   if (rc == win::ERROR_SUCCESS) {
      *program = overlay::WideOfAnsi(found);
   }
   return rc;
}
