/*
 * backendFuzz.cpp --
 *
 *    The value of "vprint.scribantBackend" as the hypervisor might hand it
 *    over: any bytes up to the first NUL. The backend must be -1 or 0..3,
 *    agree with sscanf's "serial%d" wherever that is defined (a number that
 *    fits), and be logged in exactly one or two lines.
 */

#include <string.h>

#include <string>

#include "fuzzSupport.h"

namespace {

/* The backend by the C library's sscanf, or false when its answer is undefined (overflow). */
bool ReferenceBackend(const std::string &value, int32_t *backend) {
   const char *p = value.c_str();
   if (strncmp(p, "serial", 6) == 0) {
      const char *digits = p + 6;
      while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) {
         digits++;
      }
      if (*digits == '+' || *digits == '-') {
         digits++;
      }
      size_t run = strspn(digits, "0123456789");
      while (run > 0 && *digits == '0') {
         digits++;
         run--;
      }
      if (run > 9) {
         return false;
      }
   }
   int number = 0;
   *backend =
       sscanf(p, "serial%d", &number) == 1 && static_cast<unsigned>(number) <= 3 ? number : -1;
   return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Input scope;
   std::string value(reinterpret_cast<const char *>(data), size);
   value = value.substr(0, value.find('\0'));
   Orvokit_SetVmConfig(SCRIBANT_BACKEND_KEY, value.c_str());

   int32_t backend = VPrintGetSerialBackend();

   FUZZ_CHECK(backend >= -1 && backend <= 3);
   int32_t expected;
   if (ReferenceBackend(value, &expected)) {
      FUZZ_CHECK(backend == expected);
   }
   const std::vector<std::string> &log = fuzz::Log();
   if (value.empty()) {
      FUZZ_CHECK(log.size() == 1 && log[0] == "VPrint: No backend configured.\n");
   } else {
      FUZZ_CHECK(log.size() == 2);
      FUZZ_CHECK(log[0] == "VPrint: Configured backend: " + value + "\n");
      FUZZ_CHECK(log[1] ==
                 (backend == -1
                      ? std::string("VPrint: Backend not recognized as serial.\n")
                      : fuzz::Format("VPrint: Backend matches serial port %d\n", backend)));
   }
   return 0;
}
