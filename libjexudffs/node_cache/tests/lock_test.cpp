// Node locks, tree locks, the whole-tree lock and the object-creation lock,
// with several threads.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "node_fixture.h"

using node_test::Volume;
using namespace std::chrono;

namespace {

bool held_by_other(kvxudfsr_cache_node* n) {
  bool got = false;
  std::thread t([&] {
    got = kvxudfsr_cache_lock_node(n, 0) == 0;
    if (got) kvxudfsr_cache_unlock_node(n);
  });
  t.join();
  return !got;
}

TEST(NodeLock, RecursiveCountAndOwner) {
  Volume v;
  kvxudfsr_cache_node* f = v.make(v.root(), "f");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kvxudfsr_cache_lock_node(f, -1), 0);
  EXPECT_EQ(f->lock_count, 3u);
  for (int i = 0; i < 2; ++i) {
    kvxudfsr_cache_unlock_node(f);
    EXPECT_TRUE(held_by_other(f));
  }
  kvxudfsr_cache_unlock_node(f);
  EXPECT_FALSE(held_by_other(f));
  EXPECT_EQ(f->lock_owner, 0u);
}

TEST(NodeLock, OthersUnlockChangesNothingAndTimedLockTimesOut) {
  Volume v;
  kvxudfsr_cache_node* f = v.make(v.root(), "f");
  ASSERT_EQ(kvxudfsr_cache_lock_node(f, -1), 0);
  std::thread([&] {
    EXPECT_EQ(kvxudfsr_cache_unlock_node(f), 0);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(kvxudfsr_cache_lock_node(f, 50), ETIMEDOUT);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(45));
  }).join();
  EXPECT_EQ(f->lock_count, 1u);
  kvxudfsr_cache_unlock_node(f);
  EXPECT_EQ(kvxudfsr_cache_unlock_node(nullptr), EINVAL);
}

// Threads take one node over and over, nested now and then, with a wait
// limit far above any hold. A release that leaves a waiter asleep shows as
// a wait that reaches its limit; two owners at once, as a lost update.
TEST(NodeLock, EveryReleaseReachesAWaiterAndOneThreadHoldsAtATime) {
  Volume v;
  kvxudfsr_cache_node* f = v.make(v.root(), "f");
  constexpr int kThreads = 8, kRounds = 20000;
  uint64_t counter = 0;  // guarded by f's lock
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Half the threads wait without a limit, in slices.
        if (kvxudfsr_cache_lock_node(f, t % 2 ? 5000 : -1) != 0) {
          ++failures;
          continue;
        }
        const bool nested = r % 7 == 0;
        if (nested && kvxudfsr_cache_lock_node(f, 0) != 0) ++failures;
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
        if (nested) kvxudfsr_cache_unlock_node(f);
        kvxudfsr_cache_unlock_node(f);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(f->lock_owner, 0u);
  EXPECT_EQ(f->lock_waiters, 0u);
  EXPECT_FALSE(held_by_other(f));
}

TEST(TreeLock, BusyGrandchildLeavesTheWholeTreeUnlocked) {
  Volume v;
  kvxudfsr_cache_node* a = v.make(v.root(), "a", true);
  kvxudfsr_cache_node* b = v.make(a, "b", true);
  kvxudfsr_cache_node* c = v.make(b, "c");
  kvxudfsr_cache_node* d = v.make(a, "d");
  std::atomic<bool> taken{false}, release{false};
  std::thread holder([&] {
    kvxudfsr_cache_lock_node(c, -1);
    taken = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    kvxudfsr_cache_unlock_node(c);
  });
  while (!taken) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(kvxudfsr_cache_lock_tree(a, 100), ETIMEDOUT);
  for (auto* n : {a, b, d}) EXPECT_EQ(n->lock_owner, 0u) << n->vfs_name;
  // The whole-tree lock with a total of 500 ms gives up after its attempts.
  const auto t0 = steady_clock::now();
  EXPECT_EQ(kvxudfsr_cache_lock_all_nodes(v.mp(), 500), ETIMEDOUT);
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(450));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(v.root()->lock_owner, 0u);
  release = true;
  holder.join();
  ASSERT_EQ(kvxudfsr_cache_lock_all_nodes(v.mp(), -1), 0);
  for (auto* n : {v.root(), a, b, c, d}) EXPECT_EQ(n->lock_count, 1u);
  EXPECT_TRUE(held_by_other(c));
  kvxudfsr_cache_unlock_all_nodes(v.mp());
  for (auto* n : {v.root(), a, b, c, d}) EXPECT_EQ(n->lock_owner, 0u);
}

TEST(TreeLock, WholeTreeLockWithoutLimitWaitsForTheHolder) {
  Volume v;
  kvxudfsr_cache_node* f = v.make(v.root(), "f");
  kvxudfsr_cache_lock_node(f, -1);
  std::atomic<bool> done{false};
  std::thread locker([&] {
    EXPECT_EQ(kvxudfsr_cache_lock_all_nodes(v.mp(), -1), 0);
    done = true;
    kvxudfsr_cache_unlock_all_nodes(v.mp());
  });
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_FALSE(done);
  kvxudfsr_cache_unlock_node(f);
  locker.join();
  EXPECT_TRUE(done);
}

TEST(ObjectCreationLock, SecondTakerTimesOutAndAnyThreadReleases) {
  Volume v;
  ASSERT_EQ(kvxudfsr_cache_lock_udf_obj_creation(v.mp(), -1), 0);
  std::thread([&] {
    EXPECT_EQ(kvxudfsr_cache_lock_udf_obj_creation(v.mp(), 0), ETIMEDOUT);
    EXPECT_EQ(kvxudfsr_cache_unlock_udf_obj_creation(v.mp()), 0);
    EXPECT_EQ(kvxudfsr_cache_lock_udf_obj_creation(v.mp(), 0), 0);
  }).join();
  EXPECT_EQ(kvxudfsr_cache_unlock_udf_obj_creation(v.mp()), 0);
}

// Threads create under the object-creation lock and bump counters under
// node locks taken parent before child; a flusher takes the whole tree now
// and then. Nothing may deadlock, no update may be lost, and the volume
// limit must hold.
TEST(LockOrder, ConcurrentCreatorsWritersAndWholeTreeLocks) {
  Volume v(83);  // 60000 objects
  kvxudfsr_cache_node* dirs[4];
  for (int i = 0; i < 4; ++i) dirs[i] = v.make(v.root(), "dir" + std::to_string(i), true);
  kvxudfsr_cache_node* leaf = v.make(dirs[0], "counter");
  v.mp()->num_files = 60000 - 5 - 200;  // with the 5 folders: room for exactly 200 more
  constexpr int kThreads = 6, kRounds = 300;
  std::atomic<int> created{0}, refused{0};
  uint64_t counter = 0;  // guarded by the leaf's node lock
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop) {
      if (kvxudfsr_cache_lock_all_nodes(v.mp(), 500) == 0) {
        const uint64_t seen = counter;
        std::this_thread::sleep_for(microseconds(200));
        EXPECT_EQ(counter, seen);  // nobody writes while the tree is held
        kvxudfsr_cache_unlock_all_nodes(v.mp());
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Parent before child: folder, then the file in it.
        kvxudfsr_cache_lock_node(dirs[0], -1);
        kvxudfsr_cache_lock_node(leaf, -1);
        kvxudfsr_cache_lock_node(leaf, -1);  // nested operation
        ++counter;
        kvxudfsr_cache_unlock_node(leaf);
        kvxudfsr_cache_unlock_node(leaf);
        kvxudfsr_cache_unlock_node(dirs[0]);
        if (r % 5 == 0) {
          // Creation: object-creation lock, then the folder.
          kvxudfsr_cache_node* dir = dirs[(t + r) % 4];
          ASSERT_EQ(kvxudfsr_cache_lock_udf_obj_creation(v.mp(), -1), 0);
          uint32_t free_count = 0;
          kvxudfsr_cache_get_free_object_count(v.mp(), 1, &free_count);
          if (free_count == 0) {
            ++refused;
          } else {
            kvxudfsr_cache_lock_node(dir, -1);
            if (v.make(dir, "t" + std::to_string(t) + "_" + std::to_string(r))) ++created;
            kvxudfsr_cache_unlock_node(dir);
          }
          kvxudfsr_cache_unlock_udf_obj_creation(v.mp());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  flusher.join();
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(created.load(), 200);
  EXPECT_EQ(refused.load(), kThreads * kRounds / 5 - 200);
  uint32_t free_count = 1;
  kvxudfsr_cache_get_free_object_count(v.mp(), 1, &free_count);
  EXPECT_EQ(free_count, 0u);
  size_t listed = 0;
  for (auto* d : dirs) listed += kvxudfsr_cache_nchildren(d);
  EXPECT_EQ(listed, 201u);
}

}  // namespace
