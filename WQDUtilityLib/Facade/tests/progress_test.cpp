/*
 * Checks how progress values reach a callback, both when set directly and when a background thread
 * climbs from a start towards an end by a step every few seconds. A new value or the destructor
 * stops a running climb and joins its thread. Several bounds are real time, so these tests take
 * seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Progress.h"

using namespace WqdUtilityLib;

namespace {

// The climb calls in from its own thread, hence the lock around the vectors and the copy that
// seen() returns.
class Recorder : public ProcessCallback {
 public:
  void nortifyProgress(uint8_t percent, FunctionKind kind) override {
    std::lock_guard<std::mutex> g(mu);
    values.push_back(percent);
    kinds.push_back(kind);
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> g(mu);
    return values;
  }
  std::mutex mu;
  std::vector<int> values;
  std::vector<FunctionKind> kinds;
};

}  // namespace

// The first 0 counts as a change although nothing was reported before, the second 30 does not, and
// going back to 0 does.
TEST(Progress, ReportsOnlyChangesAndTheFirstZero) {
  Recorder r;
  Progress p(&r, ProcessCallback::FINALIZE);
  p.setProgress(0);
  p.setProgress(30);
  p.setProgress(30);
  p.setProgress(0);
  EXPECT_EQ(r.seen(), (std::vector<int>{0, 30, 0}));
  for (auto k : r.kinds) EXPECT_EQ(k, ProcessCallback::FINALIZE);
}

TEST(Progress, ARealValueStopsTheClimbAtOnce) {
  Recorder r;
  Progress p(&r, ProcessCallback::FORMAT);
  auto t0 = std::chrono::steady_clock::now();
  // The first step would come after 10 seconds. Returning within 5 proves that the next call wakes
  // the thread instead of waiting for it.
  p.setProgress(0, 40, 1, 10);
  p.setProgress(40);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.seen(), (std::vector<int>{0, 40}));
}

TEST(Progress, TheClimbStopsBelowTheEnd) {
  Recorder r;
  Progress p(&r, ProcessCallback::SALVAGE);
  p.setProgress(10, 13, 1, 1);
  // The thread reports 11 and 12, then ends by itself.
  for (int i = 0; i < 100 && r.seen().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Longer than one step, so a wrongly reported 13 would have arrived by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(r.seen(), (std::vector<int>{10, 11, 12}));
  p.setProgress(12);  // joins the ended thread; no repeat
  EXPECT_EQ(r.seen(), (std::vector<int>{10, 11, 12}));
}

TEST(Progress, AStepPastTheEndReportsOnlyTheStart) {
  Recorder r;
  {
    Progress p(&r, ProcessCallback::ROLLBACK);
    // 10 + 5 is already past 12, so no step is reported.
    p.setProgress(10, 12, 5, 1);
    // 250 + 10 is 260, which as a uint8_t would be 4 and look like a value below the end.
    p.setProgress(250, 255, 10, 1);  // must not wrap round past 255
  }
  EXPECT_EQ(r.seen(), (std::vector<int>{10, 250}));
}

// Also without a callback: the climb then reports to nobody, and still ends.
TEST(Progress, DestroyingEndsAWaitingClimbAtOnce) {
  for (const bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "with a callback" : "without one");
    Recorder r;
    auto t0 = std::chrono::steady_clock::now();
    {
      Progress p(with_callback ? &r : nullptr, ProcessCallback::FIRMWARE_UPDATE);
      // The wait is 60 seconds, twice the limit below, so only an interrupted wait can pass.
      p.setProgress(0, 100, 1, 60);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    if (with_callback) {
      EXPECT_EQ(r.seen(), (std::vector<int>{0}));
    }
  }
}
