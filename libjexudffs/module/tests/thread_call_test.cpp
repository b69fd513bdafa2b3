// Thread calls and system detection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <sched.h>

#include "kvxudfsr/thread_call.h"
#include "module_services.h"

namespace {

// A call body that runs until the test lets it finish.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> runs{0};
  // Starts as a non-null dummy so that the later check for nullptr shows the body stored its
  // second argument; with a null start it would pass even if nothing had been written.
  void* param1 = reinterpret_cast<void*>(1);
};

// p0 is the gate given to thread_call_allocate; p1 is kept for the test to inspect. The run is
// counted only after the wait, so runs stays 0 while the gate is shut.
void gated(void* p0, void* p1) {
  auto* g = static_cast<Gate*>(p0);
  g->param1 = p1;
  std::unique_lock<std::mutex> l(g->m);
  g->cv.wait(l, [g] { return g->open; });
  ++g->runs;
}

void release(Gate& g) {
  {
    std::lock_guard<std::mutex> l(g.m);
    g.open = true;
  }
  g.cv.notify_all();
}

// Yields in a loop until the call is no longer running. The gate must be open first, or a gated
// call never ends and neither does this loop.
void wait_idle(thread_call_t c) {
  while (thread_call_is_running(c)) sched_yield();
}

TEST(ThreadCall, SecondEnterWhileRunningStartsNothing) {
  Gate g;
  thread_call_t c = thread_call_allocate(gated, &g);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(thread_call_enter(c), 0);
  // The gate is still shut, so the first run cannot have ended: this enter must answer 1, and runs
  // is 1 rather than 2 after the release.
  EXPECT_EQ(thread_call_enter(c), 1);
  release(g);
  wait_idle(c);
  EXPECT_EQ(g.runs, 1);
  EXPECT_EQ(g.param1, nullptr);
  // Once returned it can run again.
  EXPECT_EQ(thread_call_enter(c), 0);
  wait_idle(c);
  EXPECT_EQ(g.runs, 2);
  EXPECT_EQ(thread_call_free(c), 1);
}

TEST(ThreadCall, FreeWaitsForARunningCall) {
  Gate g;
  thread_call_t c = thread_call_allocate(gated, &g);
  ASSERT_EQ(thread_call_enter(c), 0);
  // The gate may open before or after the free begins. Either way the free may return only after
  // the body has finished, which runs == 1 confirms.
  std::thread releaser([&] { release(g); });
  EXPECT_EQ(thread_call_free(c), 1);
  EXPECT_EQ(g.runs, 1);
  releaser.join();
}

TEST(ThreadCall, FreeOfAFinishedOrNeverEnteredCallReturns) {
  Gate g;
  // Opening the gate beforehand makes the wait in the body fall straight through, so no second
  // thread is needed.
  release(g);
  thread_call_t c = thread_call_allocate(gated, &g);
  EXPECT_EQ(thread_call_free(c), 1);
  c = thread_call_allocate(gated, &g);
  ASSERT_EQ(thread_call_enter(c), 0);
  wait_idle(c);
  EXPECT_EQ(thread_call_free(c), 1);
}

TEST(ThreadCall, NullCallAnswersOne) {
  EXPECT_EQ(thread_call_enter(nullptr), 1);
  EXPECT_EQ(thread_call_free(nullptr), 1);
}

TEST(SystemDetection, HostWithoutVersionKeepsNothing) {
  kvxudfsr_sysdetect();
  EXPECT_EQ(kvxudfsr_sysdetect_text(), nullptr);
  kvxudfsr_kill_sysdetect();
  EXPECT_EQ(kvxudfsr_old_kernel(), 0);
}

TEST(SystemDetection, VersionTextIsTheWordAfterTheThreeMarkers) {
  std::string v;
  EXPECT_TRUE(kvxudfsr::parse_kernel_version("Darwin Kernel Version 8.11.1: Wed Oct 10 18:23:28 PDT", v));
  EXPECT_EQ(v, "8.11.1");
  EXPECT_FALSE(kvxudfsr::parse_kernel_version("Linux version 6.1.0", v));
  EXPECT_FALSE(kvxudfsr::parse_kernel_version("Darwin Kernel", v));
}

}  // namespace
