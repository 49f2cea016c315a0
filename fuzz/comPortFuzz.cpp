/*
 * comPortFuzz.cpp --
 *
 *    The DOS device table as the guest might hold it: COM1..COM9 each
 *    undefined or linked to one or more arbitrary target paths (longer ones
 *    than the 260-byte buffer among them). The port found must be the first
 *    COM whose newest target names the wanted serial device, as sscanf
 *    reads it, and no target may be read past the buffer.
 */

#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include "fuzzSupport.h"

namespace {

/* Whether sscanf(target, "\\Device\\Serial%d") gives index; false when undefined (overflow). */
bool ReferenceMatch(const std::string &target, int32_t index, bool *matches) {
   const char *p = target.c_str();
   const char prefix[] = "\\Device\\Serial";
   if (strncmp(p, prefix, sizeof prefix - 1) == 0) {
      const char *digits = p + sizeof prefix - 1;
      while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) {
         digits++;
      }
      if (*digits == '+' || *digits == '-') {
         digits++;
      }
      while (*digits == '0') {
         digits++;
      }
      if (strspn(digits, "0123456789") > 9) {
         return false;
      }
   }
   int number = 0;
   *matches = sscanf(p, "\\Device\\Serial%d", &number) == 1 && number == index;
   return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Input scope;
   FuzzedDataProvider input(data, size);
   int32_t index = input.ConsumeIntegralInRange<int32_t>(0, 3);

   /* What QueryDosDeviceA answers for each COM: its targets, each with a NUL, then a NUL. */
   std::vector<std::string> answers(10);
   for (int k = 1; k <= 9 && input.remaining_bytes() > 0; k++) {
      int count = input.ConsumeIntegralInRange<int>(0, 3);
      std::vector<std::string> targets;
      for (int i = 0; i < count; i++) {
         std::string target = input.ConsumeRandomLengthString(400);
         if (target.empty() ||
             target.find_first_of(std::string(";\r\n\0", 4)) != std::string::npos) {
            continue; /* not a name the device table can hold */
         }
         targets.push_back(target);
      }
      std::string name = fuzz::Format("COM%d", k);
      winsim::SetDevice(name, targets);
      for (const std::string &target : targets) {
         answers[k] += target + '\0';
      }
   }

   int32_t port = VPrintFindComPort(index);

   int32_t expected = 0;
   bool known = true;
   for (int k = 1; k <= 9 && expected == 0; k++) {
      if (answers[k].empty() || answers[k].size() + 1 > SCRIBANT_TARGET_SIZE) {
         continue; /* undefined, or too long for the buffer */
      }
      bool matches = false;
      if (!ReferenceMatch(answers[k].c_str(), index, &matches)) {
         known = false;
         break;
      }
      if (matches) {
         expected = k;
      }
   }
   FUZZ_CHECK(port >= 0 && port <= 9);
   if (known) {
      FUZZ_CHECK(port == expected);
   }
   const std::vector<std::string> &log = fuzz::Log();
   FUZZ_CHECK(log.size() == 1);
   FUZZ_CHECK(log[0] == (port == 0 ? std::string("VPrint: Guest OS has no matching COM port.\n")
                                   : fuzz::Format("VPrint: Found matching COM port %d: COM%d\n",
                                                  port, port)));
   FUZZ_CHECK(winsim::OpenHandles().empty());
   return 0;
}
