// The process's own ids are asked once, but a forked child has its own pid.
#include "jex/platform/self.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jex/testing/forked_child.h"

namespace {

TEST(Self, IdsAreTheProcesssOwnAlsoInAForkedChild) {
  EXPECT_EQ(jex::platform::self_pid(), ::getpid());
  EXPECT_EQ(jex::platform::self_euid(), ::geteuid());
  EXPECT_EQ(jex::platform::self_egid(), ::getegid());
  // 0 only when the child sees its own pid, not the parent's.
  EXPECT_EQ(jex::testing::runInChild([] {
              return jex::platform::self_pid() == ::getpid() && jex::platform::self_euid() == ::geteuid() ? 0 : 1;
            }),
            0);
  EXPECT_EQ(jex::platform::self_pid(), ::getpid());
}

// The ids are asked from many threads at once (the agents' workers) while
// another thread forks: every thread gets the process's own, and so does
// each child, where the ids are forgotten and asked again.
TEST(Self, IdsAskedFromManyThreadsWhileOneForks) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  const pid_t pid = ::getpid();
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i)
    askers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed))
        if (jex::platform::self_pid() != pid || jex::platform::self_egid() != ::getegid()) wrong.fetch_add(1);
    });
  for (int k = 0; k < 20; ++k)
    EXPECT_EQ(jex::testing::runInChild([] {
                return jex::platform::self_pid() == ::getpid() && jex::platform::self_egid() == ::getegid() ? 0 : 1;
              }),
              0)
        << "child " << k;
  stop = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
