/*
 * checkPlatformSim.cpp --
 *
 *    scribant-check against the simulated machine: a program is found as
 *    the machine finds one, and a write is kept where the machine could
 *    save its files.
 */

#include <glib.h>
#include <stdio.h>

#include "checkPlatform.h"
#include "overlay.h"
#include "winsim/winsim.h"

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

bool CheckWriteOutput(const std::string &utf8) {
   return fwrite(utf8.data(), 1, utf8.size(), stdout) == utf8.size() && fflush(stdout) == 0;
}

win::LONG CheckRegistrySave(size_t growth, std::string *why) {
   return winsim::CanSaveRegistry(growth, why) ? win::ERROR_SUCCESS : win::ERROR_BADDB;
}

bool CheckServiceStartsLater() {
   return winsim::GetSystem().serviceStartMs > 0;
}

/* As the machine applies the views: a failing IsWow64Process leaves a 64-bit process's. */
CheckViews CheckRegistryViews() {
   switch (winsim::GetSystem().wow64) {
      case winsim::System::Wow64::Absent:
         return CheckViews::None;
      case winsim::System::Wow64::Yes:
         return CheckViews::Wow64;
      default:
         return CheckViews::Native;
   }
}

win::LONG CheckProcessSave(const std::string &commandLine, const std::string &service,
                           std::string *why) {
   return winsim::CanSaveProcess(commandLine, service, why) ? win::ERROR_SUCCESS
                                                            : win::ERROR_INVALID_DATA;
}
