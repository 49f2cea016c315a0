/*
 * machineIniFuzz.cpp --
 *
 *    machine.ini with any bytes, read by the folder machine: it is either
 *    refused with a message naming the file, and never overwritten, or
 *    read; what was read is written back by the machine's next change, and
 *    that text reads again to the same machine and writes the same text.
 */

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

#include "fuzzSupport.h"
#include "runSupport.h"

namespace {

const std::string &Dir() {
   static std::string dir = fuzz::TemporaryFolder("scribant-fuzz-ini-XXXXXX");
   return dir;
}

std::string Read(const std::string &path) {
   return runsupport::ReadFile(path);
}

void Write(const std::string &path, const std::string &text) {
   fuzz::WriteFile(path, text);
}

/* Makes the machine write machine.ini again: a change that leaves [system] as it is. */
void Rewrite() {
   winsim::SetSystem(winsim::GetSystem());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Input scope;
   std::string ini = Dir() + "/machine.ini";
   std::string text(reinterpret_cast<const char *>(data), size);
   Write(ini, text);

   std::string error;
   if (!winsim::UseFolder(Dir(), &error)) {
      FUZZ_CHECK(error.find("machine.ini") != std::string::npos);
      /* Nothing that needs the file works, and the file is left as it was. */
      char target[SCRIBANT_TARGET_SIZE];
      FUZZ_CHECK(win::QueryDosDeviceA("COM1", target, sizeof target) == 0);
      FUZZ_CHECK(win::GetLastError() == static_cast<win::DWORD>(win::ERROR_INVALID_DATA));
      Rewrite();
      FUZZ_CHECK(Read(ini) == text);
      winsim::UseMemory();
      return 0;
   }
   /* What the plug-in asks of the machine answers without trouble. */
   char target[SCRIBANT_TARGET_SIZE];
   for (const char *name : {"COM1", "COM2", "COM9"}) {
      win::QueryDosDeviceA(name, target, sizeof target);
   }
   SBServiceRunning();
   RegistryRedirectFlag();
   FUZZ_CHECK(winsim::OpenHandles().empty());

   Rewrite();
   std::string first = Read(ini);
   FUZZ_CHECK(winsim::UseFolder(Dir(), &error));
   Rewrite();
   FUZZ_CHECK(Read(ini) == first);
   winsim::UseMemory();
   return 0;
}
