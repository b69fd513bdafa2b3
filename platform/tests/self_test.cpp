// The process's own ids are asked once, but a forked child has its own pid.
#include "jex/platform/self.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(Self, IdsAreTheProcesssOwnAlsoInAForkedChild) {
  EXPECT_EQ(jex::platform::self_pid(), ::getpid());
  EXPECT_EQ(jex::platform::self_euid(), ::geteuid());
  EXPECT_EQ(jex::platform::self_egid(), ::getegid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status 0 only when the child sees its own pid, not the parent's.
    const bool own = jex::platform::self_pid() == ::getpid() && jex::platform::self_euid() == ::geteuid();
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(jex::platform::self_pid(), ::getpid());
}

}  // namespace
