/*
 * regFileFuzz.cpp --
 *
 *    The .reg reader with any bytes (UTF-16LE with its BOM, UTF-8, or
 *    Windows-1252): it either refuses the text with a "import:LINE: what"
 *    message, leaving the machine as it was, or takes it; and what it took,
 *    exported and imported into an empty machine, comes back key for key and
 *    value for value, and imported once more changes nothing.
 */

#include <string>

#include "fuzzSupport.h"

namespace {

/* Something already there, which a refused import must leave alone. */
void SetBefore() {
   winsim::SetValue("SOFTWARE\\Before", "Kept", winsim::StringValue("yes"));
}

/* The registry then, kept once. */
const winsim::RegistrySnapshot &Before() {
   static const winsim::RegistrySnapshot before = [] {
      fuzz::Input scope;
      SetBefore();
      return winsim::SnapshotRegistry();
   }();
   return before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   const winsim::RegistrySnapshot &before = Before();
   fuzz::Input scope;
   std::string text(reinterpret_cast<const char *>(data), size);
   SetBefore();

   std::string error;
   if (!winsim::ImportReg(text, &error)) {
      FUZZ_CHECK(error.compare(0, 7, "import:") == 0);
      FUZZ_CHECK(winsim::RegistryIs(before));
      return 0;
   }
   winsim::RegistrySnapshot taken = winsim::SnapshotRegistry();
   std::string first = winsim::ExportReg();

   /* Every key and value comes back as it was taken, byte for byte. */
   winsim::UseMemory();
   FUZZ_CHECK(winsim::ImportReg(first, &error));
   FUZZ_CHECK(winsim::RegistryIs(taken));

   /* Importing the export again into itself changes nothing either. */
   FUZZ_CHECK(winsim::ImportReg(first, &error));
   FUZZ_CHECK(winsim::RegistryIs(taken));
   return 0;
}
