/*
 * vmConfigFuzz.cpp --
 *
 *    The virtual machine's configuration file with any bytes: it is either
 *    refused with a one-line "FILE:LINE: what" message and an empty
 *    configuration, or loaded; a loaded backend value then goes through the
 *    backend discovery.
 */

#include <glib.h>
#include <glib/gstdio.h>
#include <string.h>

#include <string>

#include "fuzzSupport.h"

namespace {

const std::string &Path() {
   static std::string path = fuzz::TemporaryFolder("scribant-fuzz-vm-XXXXXX") + "/vm.conf";
   return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Input scope;
   fuzz::WriteFile(Path(), std::string(reinterpret_cast<const char *>(data), size));
   Orvokit_SetVmConfig("left.over", "x");

   char error[256];
   memset(error, 'X', sizeof error);
   if (!Orvokit_LoadVmConfig(Path().c_str(), error, sizeof error)) {
      FUZZ_CHECK(memchr(error, '\0', sizeof error) != nullptr);
      std::string message = error;
      FUZZ_CHECK(message.compare(0, Path().size() + 1, Path() + ":") == 0);
      FUZZ_CHECK(message.find('\n') == std::string::npos);
      char *left = RpcMonx_ConfigGetString(nullptr, "left.over");
      FUZZ_CHECK(left == nullptr);
      return 0;
   }
   char *left = RpcMonx_ConfigGetString(nullptr, "left.over");
   bool named = memmem(data, size, "left.over", 9) != nullptr;
   FUZZ_CHECK(left == nullptr || named);
   free(left);
   int32_t backend = VPrintGetSerialBackend();
   FUZZ_CHECK(backend >= -1 && backend <= 3);
   return 0;
}
