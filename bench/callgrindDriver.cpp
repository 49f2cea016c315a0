/*
 * callgrindDriver.cpp --
 *
 *    Runs one case of benchCases.h N times for callgrind:
 *       valgrind --tool=callgrind --collect-atstart=no \
 *          scribant_callgrind CASE N [--log-file FILE] [--length BYTES]
 *    Collection is switched on around each measured call only, so the totals
 *    divided by N are the instructions of one call. The case's check (one
 *    call before the N) is not collected. Without valgrind it just runs.
 *    --log-file writes the host's text log to FILE instead of sending the
 *    records to a sink that does nothing; --length sets the size of
 *    configure-port's command line.
 *
 *       scribant_callgrind --tick-chunks TICKS CHUNK
 *    runs TICKS poll ticks (the service stopped) and prints, per CHUNK
 *    ticks, one line "CHUNK_INDEX SECONDS HEAP_BYTES RSS_KIB": the time the
 *    chunk took, the heap in use and the resident size after it.
 */

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include <valgrind/callgrind.h>

#include "benchCases.h"

namespace {

int Usage() {
   fprintf(stderr,
           "usage: scribant_callgrind CASE N [--log-file FILE] [--length BYTES]\n"
           "       scribant_callgrind --tick-chunks TICKS CHUNK\ncases:");
   for (size_t i = 0; i < bench::kCaseCount; i++) {
      fprintf(stderr, " %s", bench::kCases[i].name);
   }
   fprintf(stderr, "\n");
   return 2;
}

long ResidentKiB() {
   FILE *statm = fopen("/proc/self/statm", "r");
   long size = 0;
   long resident = 0;
   if (statm != nullptr) {
      if (fscanf(statm, "%ld %ld", &size, &resident) != 2) {
         resident = 0;
      }
      fclose(statm);
   }
   return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int TickChunks(long ticks, long chunk) {
   const bench::Case *c = bench::FindCase("tick");
   if (c == nullptr || !c->setUp()) {
      return 1;
   }
   for (long done = 0, index = 1; done < ticks; index++) {
      long n = ticks - done < chunk ? ticks - done : chunk;
      auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < n; i++) {
         c->run();
      }
      auto end = std::chrono::steady_clock::now();
      done += n;
      printf("%ld %.6f %zu %ld\n", index, std::chrono::duration<double>(end - start).count(),
             mallinfo2().uordblks, ResidentKiB());
   }
   c->tearDown();
   return 0;
}

}  // namespace

int main(int argc, char **argv) {
   if (argc == 4 && strcmp(argv[1], "--tick-chunks") == 0) {
      long ticks = strtol(argv[2], nullptr, 10);
      long chunk = strtol(argv[3], nullptr, 10);
      if (ticks <= 0 || chunk <= 0) {
         return Usage();
      }
      return bench::Init(SCRIBANT_REGISTRY_REG) ? TickChunks(ticks, chunk) : 1;
   }
   const bench::Case *c = argc >= 3 ? bench::FindCase(argv[1]) : nullptr;
   long count = argc >= 3 ? strtol(argv[2], nullptr, 10) : 0;
   const char *logPath = nullptr;
   long length = 0;
   for (int i = 3; i + 1 < argc; i += 2) {
      if (strcmp(argv[i], "--log-file") == 0) {
         logPath = argv[i + 1];
      } else if (strcmp(argv[i], "--length") == 0) {
         length = strtol(argv[i + 1], nullptr, 10);
      } else {
         return Usage();
      }
   }
   if (c == nullptr || count <= 0 || argc % 2 == 0 ||
       (length != 0 && !bench::SetCommandLength(static_cast<size_t>(length)))) {
      return Usage();
   }
   if (!bench::Init(SCRIBANT_REGISTRY_REG)) {
      return 1;
   }
   FILE *log = nullptr;
   if (logPath != nullptr) {
      log = fopen(logPath, "w");
      if (log == nullptr) {
         fprintf(stderr, "scribant_callgrind: cannot open %s\n", logPath);
         return 1;
      }
      bench::LogTo(log);
   }
   if (!c->setUp()) {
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
   bench::LogTo(nullptr);
   if (log != nullptr) {
      fclose(log);
   }
   printf("%s %ld\n", c->name, count);
   return 0;
}
