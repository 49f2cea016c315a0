/*
 * callgrindDriver.cpp --
 *
 *    Runs one case of benchCases.h N times for callgrind:
 *       valgrind --tool=callgrind --collect-atstart=no scribant_callgrind CASE N
 *    Collection is switched on around each measured call only, so the totals
 *    divided by N are the instructions of one call. The case's check (one
 *    call before the N) is not collected. Without valgrind it just runs.
 */

#include <stdio.h>
#include <stdlib.h>

#include <valgrind/callgrind.h>

#include "benchCases.h"

int main(int argc, char **argv) {
   const bench::Case *c = argc == 3 ? bench::FindCase(argv[1]) : nullptr;
   long count = argc == 3 ? strtol(argv[2], nullptr, 10) : 0;
   if (c == nullptr || count <= 0) {
      fprintf(stderr, "usage: scribant_callgrind CASE N\ncases:");
      for (size_t i = 0; i < bench::kCaseCount; i++) {
         fprintf(stderr, " %s", bench::kCases[i].name);
      }
      fprintf(stderr, "\n");
      return 2;
   }
   if (!bench::Init(SCRIBANT_REGISTRY_REG) || !c->setUp()) {
      return 1;
   }
   for (long i = 0; i < count; i++) {
      if (c->before != nullptr) {
         c->before();
      }
      CALLGRIND_TOGGLE_COLLECT;
      c->run();
      CALLGRIND_TOGGLE_COLLECT;
      if (c->after != nullptr) {
         c->after();
      }
   }
   c->tearDown();
   printf("%s %ld\n", c->name, count);
   return 0;
}
