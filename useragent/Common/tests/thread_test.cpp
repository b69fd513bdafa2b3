// Thread base, message queue and events of the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "jex/testing/forked_child.h"
#include "sc_thread.h"
#include "util_thread.h"
#include "worker_pool.h"
#include "writer_errors.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class Body : public CScThread {
 public:
  explicit Body(bool init = true) : CScThread("Body", nullptr), init_(init) {}
  ~Body() override { End(); }
  std::atomic<int> runs{0};
  std::atomic<int> uninit{0};
  std::atomic<bool> ended_self{false};
  bool end_self = false;
  std::thread::id ran_on;

 protected:
  bool OnThreadInitialize() override { return init_; }
  void OnThreadUninitialize() override { ++uninit; }
  uint32_t OnThreadRun(void*) override {
    ++runs;
    ran_on = std::this_thread::get_id();
    if (end_self) {
      try {
        End();
      } catch (const std::system_error& e) {
        ended_self = e.code() == std::errc::resource_deadlock_would_occur;
      }
      return 0;
    }
    Lock lock(lockObject());
    bool timedOut = false;
    while (!IsQuit(lock, 30000, timedOut)) {
    }
    return 0;
  }

 private:
  bool init_;
};

TEST(ScThreadTest, RefusedStartUpLeavesNoThread) {
  Body b(false);
  EXPECT_FALSE(b.Begin());
  EXPECT_FALSE(b.IsRunning());
  EXPECT_EQ(b.runs, 0);
  // A second start is allowed: nothing was left behind.
  EXPECT_FALSE(b.Begin());
  EXPECT_TRUE(b.End());
}

TEST(ScThreadTest, EndWakesABodyThatWaitsLong) {
  Body b;
  ASSERT_TRUE(b.Begin());
  EXPECT_TRUE(b.IsRunning());
  const auto t = Clock::now();
  EXPECT_TRUE(b.End());
  EXPECT_LT(ms_since(t), 5000);
  EXPECT_FALSE(b.IsRunning());
  EXPECT_EQ(b.runs, 1);
  EXPECT_EQ(b.uninit, 1);
  // Restartable after End.
  ASSERT_TRUE(b.Begin());
  EXPECT_TRUE(b.End());
  EXPECT_EQ(b.runs, 2);
}

TEST(ScThreadTest, BeginTwiceIsAProgrammingError) {
  Body b;
  ASSERT_TRUE(b.Begin());
  EXPECT_THROW(b.Begin(), std::logic_error);
  b.End();
}

TEST(ScThreadTest, EndingItselfThrowsInsteadOfDeadlocking) {
  Body b;
  b.end_self = true;
  ASSERT_TRUE(b.Begin());
  b.End();
  EXPECT_TRUE(b.ended_self);
}

TEST(ScThreadTest, ActivityKeeperStartsAndStops) {
  CScSystemActivityKeeper k;
  ASSERT_TRUE(k.Start());
  EXPECT_TRUE(k.IsRunning());
  const auto t = Clock::now();
  k.Stop();
  EXPECT_FALSE(k.IsRunning());
  EXPECT_LT(ms_since(t), 5000);
}

// A body run on a kept thread that ran another body before: that earlier
// body's object ends without a deadlock error, as its run is over.
TEST(ScThreadTest, AReusedThreadEndsTheBodyItRanBefore) {
  Body first;
  ASSERT_TRUE(first.Begin());
  ASSERT_TRUE(first.End());
  std::thread::id ranOn;
  std::atomic<bool> threw{false};
  auto run = Util::runPooled([&] {
    ranOn = std::this_thread::get_id();
    try {
      first.End();
    } catch (...) {
      threw = true;
    }
  });
  run->join();
  EXPECT_EQ(ranOn, first.ran_on);
  EXPECT_FALSE(threw);
  EXPECT_FALSE(run->runsOnCurrentThread());
}

// A failed write of one file marks its writer thread; the file written
// next on that kept thread starts unmarked, as on a thread of its own.
TEST(WorkerPoolTest, TheNextBodyOnAKeptThreadInheritsNoErrorState) {
  std::thread::id first, second;
  int errnoSeen = -1;
  bool recordSeen = true;
  Util::runPooled([&] {
    first = std::this_thread::get_id();
    errno = EIO;
    ZORMWriterLastError::ZORMLastErrorManager::set(EIO);
    ZORMWriterLastError::ZORMLastErrorManager::setWriteFailed();
  })->join();
  Util::runPooled([&] {
    second = std::this_thread::get_id();
    errnoSeen = errno;
    recordSeen = ZORMWriterLastError::lastError() != nullptr;
  })->join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(errnoSeen, 0);
  EXPECT_FALSE(recordSeen);
  EXPECT_GE(Util::idlePooledThreads(), 1u);
}

// Bodies that wait for each other each get a thread, however many are busy.
TEST(WorkerPoolTest, ABodyWaitingForALaterOneIsNeverStarved) {
  constexpr int kBodies = 20;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  int metAll = 0;  // bodies that saw every other one start while they waited
  std::vector<std::shared_ptr<Util::PooledRun>> runs;
  for (int i = 0; i < kBodies; ++i) {
    runs.push_back(Util::runPooled([&] {
      std::unique_lock<std::mutex> l(m);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(l, std::chrono::seconds(30), [&] { return arrived == kBodies; })) ++metAll;
    }));
  }
  for (auto& r : runs) r->join();
  EXPECT_EQ(arrived, kBodies);
  EXPECT_EQ(metAll, kBodies);
  // Only a few idle ones are kept.
  EXPECT_LE(Util::idlePooledThreads(), 8u);
}

// A forked child has none of its parent's threads: it must find the pool
// unlocked and none of them idle (a body handed to one would never run),
// also when another thread was taking or giving one back at the fork.
TEST(WorkerPoolTest, AForkedChildFindsThePoolUnlockedAndNoneOfItsParentsThreadsIdle) {
  const auto childFindsNoneIdle = [] {
    return jex::testing::runInChild([] { return Util::idlePooledThreads() == 0 ? 0 : 1; });
  };
  Util::runPooled([] {})->join();
  ASSERT_GE(Util::idlePooledThreads(), 1u);
  EXPECT_EQ(childFindsNoneIdle(), 0);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) Util::runPooled([] {})->join();
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(childFindsNoneIdle(), 0) << "fork " << i;
  stop = true;
  busy.join();
  // The parent keeps its own.
  EXPECT_GE(Util::idlePooledThreads(), 1u);
}

TEST(EventTest, ManualResetStaysSignalled) {
  Util::Event e(true, false);
  EXPECT_FALSE(e.lock(0));
  e.setEvent();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(e.lock(SC_INFINITE));
  EXPECT_TRUE(e.lock(10));
  EXPECT_TRUE(e.lock(0));
  e.resetEvent();
  EXPECT_FALSE(e.lock(20));
}

TEST(EventTest, AutoResetIsClearedByASuccessfulWait) {
  Util::Event e(false, true);
  EXPECT_TRUE(e.lock(0));  // no wait, nothing cleared
  EXPECT_TRUE(e.lock(SC_INFINITE));
  EXPECT_FALSE(e.lock(0));
  e.setEvent();
  EXPECT_TRUE(e.lock(10));  // already signalled: cleared
  EXPECT_FALSE(e.lock(0));
}

TEST(EventTest, AWaiterIsWokenBySet) {
  Util::Event e(false, false);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e.setEvent();
  });
  EXPECT_TRUE(e.lock(SC_INFINITE));
  t.join();
}

class Queue : public Util::ThreadManager {
 public:
  ~Queue() override { RunStop(); }
};

TEST(ThreadManagerTest, BoundedQueueBlocksThePosterUntilOneIsTaken) {
  Queue q;
  q.setQueueMax(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.postThreadMessage(&a));
  EXPECT_TRUE(q.postThreadMessage(&b));
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    q.postThreadMessage(&c);
    posted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(posted);
  // Peeking leaves the message counted.
  void* m = nullptr;
  ASSERT_TRUE(q.waitPeekMessage(m, SC_INFINITE));
  EXPECT_EQ(m, &a);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(posted);
  ASSERT_TRUE(q.waitMessage(m, SC_INFINITE));
  EXPECT_EQ(m, &a);
  poster.join();
  EXPECT_TRUE(posted);
  ASSERT_TRUE(q.waitMessage(m, SC_INFINITE));
  EXPECT_EQ(m, &b);
  ASSERT_TRUE(q.waitMessage(m, SC_INFINITE));
  EXPECT_EQ(m, &c);
  EXPECT_FALSE(q.waitMessage(m, 0));
}

TEST(ThreadManagerTest, UnboundedQueueNeverBlocks) {
  Queue q;
  int v[100];
  for (int& x : v) EXPECT_TRUE(q.postThreadMessage(&x));
  EXPECT_EQ(q.queueSize(), 100u);
  void* m = nullptr;
  EXPECT_TRUE(q.peekMessage(m));
  EXPECT_EQ(m, &v[0]);
}

TEST(ThreadManagerTest, EmptyQueueAnswersAtOnce) {
  Queue q;
  void* m = nullptr;
  const auto t = Clock::now();
  EXPECT_FALSE(q.waitMessage(m, 0));
  EXPECT_FALSE(q.peekMessage(m));
  EXPECT_FALSE(q.waitMessage(m, 30));
  EXPECT_LT(ms_since(t), 2000);
}

// A consumer thread that takes messages until a null one.
class Consumer : public Util::ThreadManager {
 public:
  ~Consumer() override { RunStop(); }
  std::atomic<int> sum{0};

 protected:
  uint32_t OnThreadRun(void*) override {
    for (;;) {
      void* m = nullptr;
      if (!waitPeekMessage(m, SC_INFINITE)) continue;
      waitMessage(m, SC_INFINITE);
      if (m == nullptr) return 0;
      sum += *static_cast<int*>(m);
    }
  }
};

TEST(ThreadManagerTest, ConsumerThreadDrainsTheQueue) {
  Consumer c;
  c.setQueueMax(3);
  ASSERT_TRUE(c.RunStart());
  static int values[50];
  for (int i = 0; i < 50; ++i) {
    values[i] = i;
    c.postThreadMessage(&values[i]);
  }
  c.postThreadMessage(nullptr);
  c.RunStop();
  EXPECT_EQ(c.sum, 49 * 50 / 2);
  EXPECT_TRUE(c.IsStateIdling());
  c.SetRunState(3);
  EXPECT_EQ(c.GetRunState(), 3);
}

TEST(ThreadManagerTest, ThreadFunctionCallRunsAndFreesTheRecord) {
  Consumer c;
  static int one = 5;
  c.postThreadMessage(&one);
  c.postThreadMessage(nullptr);
  EXPECT_EQ(Util::threadFunctionCall(new Util::ThreadCall{&c, nullptr}), 0u);
  EXPECT_EQ(c.sum, 5);
}

}  // namespace
