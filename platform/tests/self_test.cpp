// The process's own ids are asked once, but a forked child has its own pid.
#include "jex/platform/self.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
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

}  // namespace
