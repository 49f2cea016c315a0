/*
 * soakTest.cpp --
 *
 *    The poll timer of a user container whose service never comes: a
 *    million ticks with the service stopped, then a million with it not
 *    installed (a log line each). No handle may stay open and the heap may
 *    not grow past a small fixed slack after a warm-up. The figures (ticks
 *    per second, heap before and after) are printed; nothing here is timed.
 *
 *    SCRIBANT_SOAK_TICKS sets the number of ticks of each phase.
 */

#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>

#include "machineFixture.h"
#include "orvokit/orvokitHost.h"
#include "scribant.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif
#if defined(SOAK_ASAN)
/* The sanitizer allocator's count; malloc's own statistics are not kept under it. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

constexpr uint64_t kDefaultTicks = 1000000;
constexpr uint64_t kWarmUpTicks = 10000;
/* Bytes the heap may differ by: allocator bookkeeping, never a per-tick leak. */
constexpr long kHeapSlack = 64 * 1024;

uint64_t Ticks() {
   const char *value = getenv("SCRIBANT_SOAK_TICKS");
   return value != nullptr && *value != '\0' ? strtoull(value, nullptr, 10) : kDefaultTicks;
}

/* Bytes in use on the heap. */
long HeapInUse() {
#if defined(SOAK_ASAN)
   return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
   return static_cast<long>(mallinfo2().uordblks);
#endif
}

struct LineCount {
   uint64_t lines = 0;
   uint64_t unexpected = 0;
   const char *expected = nullptr;
};

void CountLine(const char *module, const char *message, void *data) {
   (void)module;
   LineCount *count = static_cast<LineCount *>(data);
   count->lines++;
   if (count->expected == nullptr || strcmp(message, count->expected) != 0) {
      count->unexpected++;
   }
}

class SoakTest : public MachineTest {
 protected:
   void SetUp() override {
      MachineTest::SetUp();
      SBResetModuleState();
      Orvokit_ClearVmConfig();
      context_ = g_main_context_new();
      loop_ = g_main_loop_new(context_, FALSE);
      ctx_ = {"gxusr", 1, loop_};
      Orvokit_SetLogSink(&CountLine, &count_);
      testbed::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTSCreatCmd",
                        testbed::Text("C:\\S\\c.exe /connect COM1"));
   }

   void TearDown() override {
      Orvokit_SetLogSink(nullptr, nullptr);
      SBResetModuleState();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      MachineTest::TearDown();
   }

   /* Ticks the pending timer n times; every tick must keep it. */
   void Tick(uint64_t n) {
      uint64_t kept = 0;
      for (uint64_t i = 0; i < n; i++) {
         kept += SBConnectTimerFired(&ctx_) ? 1 : 0;
      }
      EXPECT_EQ(kept, n);
   }

   /* Arms the timer, warms up, then ticks and reports. */
   void Soak(const char *phase, uint64_t linesPerTick) {
      RegistryRedirectFlag(); /* its lines are not the ticks' */
      count_.lines = 0;
      count_.unexpected = 0;
      ASSERT_FALSE(SBSessionConnect(&ctx_));
      ASSERT_NE(pollTimer, nullptr);
      GSource *timer = pollTimer;
      Tick(kWarmUpTicks);
      uint64_t ticks = Ticks();
      uint64_t linesBefore = count_.lines;
      long heapBefore = HeapInUse();
      gint64 start = g_get_monotonic_time();

      Tick(ticks);

      double seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
      long heapAfter = HeapInUse();
      std::cout << "[soak] " << phase << ": " << ticks << " ticks in " << seconds << " s ("
                << static_cast<uint64_t>(static_cast<double>(ticks) / (seconds > 0 ? seconds : 1))
                << " ticks/s), heap in use " << heapBefore << " -> " << heapAfter
                << " bytes, open handles " << testbed::OpenHandles().size() << "\n";
      RecordProperty("ticks", std::to_string(ticks));
      RecordProperty("heap_before", std::to_string(heapBefore));
      RecordProperty("heap_after", std::to_string(heapAfter));
      EXPECT_LE(heapAfter - heapBefore, kHeapSlack);
      EXPECT_TRUE(testbed::OpenHandles().empty());
      EXPECT_EQ(pollTimer, timer);
      EXPECT_EQ(count_.lines - linesBefore, ticks * linesPerTick);
      EXPECT_EQ(count_.unexpected, 0u);
      EXPECT_TRUE(testbed::Processes().empty());
   }

   GMainContext *context_ = nullptr;
   GMainLoop *loop_ = nullptr;
   HostAppContext ctx_{};
   LineCount count_;
};

TEST_F(SoakTest, ServiceStoppedTicksLeaveNothingBehind) {
   ASSERT_TRUE(testbed::SetService("SBAutoConnSvc", win::SERVICE_STOPPED));
   Soak("service stopped", 0);
}

TEST_F(SoakTest, ServiceNotInstalledTicksLogOneLineEach) {
   count_.expected = "Service 'SBAutoConnSvc' open failed: 1060\n";
   Soak("service not installed", 1);
}

}  // namespace
