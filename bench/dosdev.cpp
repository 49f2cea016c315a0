/*
 * dosdev.cpp --
 *
 *    Links DOS device names to targets for the benchmark's Wine prefix, as a
 *    guest with virtual serial ports has them, and shows what each COM name
 *    answers:
 *
 *       scribant_dosdev [NAME=TARGET ...]   e.g. COM2=\Device\Serial1
 *
 *    The links live as long as the prefix's wineserver. Exit status 1 when a
 *    link cannot be made.
 */

#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
   int status = 0;
   for (int i = 1; i < argc; i++) {
      char name[64];
      const char *equals = strchr(argv[i], '=');
      if (equals == nullptr || static_cast<size_t>(equals - argv[i]) >= sizeof name) {
         fprintf(stderr, "dosdev: expected NAME=TARGET, got '%s'\n", argv[i]);
         return 2;
      }
      memcpy(name, argv[i], equals - argv[i]);
      name[equals - argv[i]] = '\0';
      if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, equals + 1)) {
         fprintf(stderr, "dosdev: %s: error %lu\n", name, GetLastError());
         status = 1;
      }
   }
   for (int k = 1; k <= 9; k++) {
      char name[6];
      char target[260];
      snprintf(name, sizeof name, "COM%d", k);
      if (QueryDosDeviceA(name, target, sizeof target) != 0) {
         printf("%s=%s\n", name, target);
      }
   }
   return status;
}
