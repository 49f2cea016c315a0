/*
 * regFileFuzz.cpp --
 *
 *    The .reg reader with any bytes (UTF-16LE with its BOM, UTF-8, or
 *    Windows-1252): it either refuses the text with a "import:LINE: what"
 *    message, leaving the machine as it was, or takes it; and what it took
 *    comes back unchanged through Export, Import, Export.
 */

#include <string>

#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Fresh();
   std::string text(reinterpret_cast<const char *>(data), size);
   /* Something already there, which a refused import must leave alone. */
   winsim::SetValue("SOFTWARE\\Before", "Kept", winsim::StringValue("yes"));
   std::string before = winsim::ExportReg();

   std::string error;
   if (!winsim::ImportReg(text, &error)) {
      FUZZ_CHECK(error.compare(0, 7, "import:") == 0);
      FUZZ_CHECK(winsim::ExportReg() == before);
      return 0;
   }
   std::string first = winsim::ExportReg();

   winsim::UseMemory();
   FUZZ_CHECK(winsim::ImportReg(first, &error));
   std::string second = winsim::ExportReg();
   FUZZ_CHECK(second == first);

   /* Importing the export again into itself changes nothing either. */
   FUZZ_CHECK(winsim::ImportReg(second, &error));
   FUZZ_CHECK(winsim::ExportReg() == first);
   return 0;
}
