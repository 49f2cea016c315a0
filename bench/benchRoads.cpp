/*
 * benchRoads.cpp --
 *
 *    Google Benchmark of the plug-in's operations on the simulated memory
 *    machine (benchCases.h). The cases that need a fresh machine before each
 *    call time the call alone (manual time), so that building the machine
 *    and freeing the registration are not counted.
 */

#include <benchmark/benchmark.h>

#include <chrono>

#include "benchCases.h"

namespace {

void RunCase(benchmark::State &state, const bench::Case *c) {
   if (!c->setUp()) {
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
   for (size_t i = 0; i < bench::kCaseCount; i++) {
      const bench::Case *c = &bench::kCases[i];
      benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(c->name, RunCase, c);
      if (c->before != nullptr || c->after != nullptr) {
         b->UseManualTime();
      }
   }
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
