/*
 * benchRoads.cpp --
 *
 *    Google Benchmark of the plug-in's operations on the simulated memory
 *    machine (benchCases.h). The cases that need a fresh machine before each
 *    call time the call alone (manual time), so that building the machine
 *    and freeing the registration are not counted. Each case runs twice: as
 *    NAME with a log sink that does nothing, and as NAME+log with the host's
 *    text log written to a temporary file.
 */

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <chrono>
#include <string>

#include "benchCases.h"

namespace {

void RunCase(benchmark::State &state, const bench::Case *c, bool logToFile) {
   FILE *log = logToFile ? tmpfile() : nullptr;
   if (logToFile && log == nullptr) {
      state.SkipWithError("no temporary file for the log");
      return;
   }
   bench::LogTo(log);
   if (!c->setUp()) {
      bench::LogTo(nullptr);
      if (log != nullptr) {
         fclose(log);
      }
      state.SkipWithError("the case does not do its work on this machine");
      return;
   }
   if (c->before == nullptr && c->after == nullptr) {
      for (auto _ : state) {
         c->run();
      }
   } else {
      for (auto _ : state) {
         if (c->before != nullptr) {
            c->before();
         }
         auto start = std::chrono::steady_clock::now();
         c->run();
         auto end = std::chrono::steady_clock::now();
         if (c->after != nullptr) {
            c->after();
         }
         state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      }
   }
   c->tearDown();
   bench::LogTo(nullptr);
   if (log != nullptr) {
      fclose(log);
   }
   state.SetLabel(c->what);
}

}  // namespace

int main(int argc, char **argv) {
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
   }
   if (!bench::Init(SCRIBANT_REGISTRY_REG)) {
      return 1;
   }
   for (bool logToFile : {false, true}) {
      for (size_t i = 0; i < bench::kCaseCount; i++) {
         const bench::Case *c = &bench::kCases[i];
         std::string name = std::string(c->name) + (logToFile ? "+log" : "");
         benchmark::internal::Benchmark *b =
             benchmark::RegisterBenchmark(name.c_str(), RunCase, c, logToFile);
         if (c->before != nullptr || c->after != nullptr) {
            b->UseManualTime();
         }
      }
   }
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
