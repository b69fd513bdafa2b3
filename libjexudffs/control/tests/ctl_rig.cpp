/*
 * Starts and ends the real processes that stand as callers, a child passing its own child's pid
 * back through a pipe, and puts a process into privileged mode.
 */
#include "ctl_rig.h"

#include <signal.h>
#include <sys/wait.h>

namespace ctl_test {

Child::Child() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const pid_t g = fork();
    if (g == 0) {
      for (;;) pause();
    }
    (void)!write(fds[1], &g, sizeof g);
    for (;;) pause();
  }
  close(fds[1]);
  if (pid_ > 0 && read(fds[0], &grandchild_, sizeof grandchild_) != sizeof grandchild_) grandchild_ = -1;
  close(fds[0]);
}

void Child::end() {
  if (grandchild_ > 0) kill(grandchild_, SIGKILL);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A second call, such as the destructor's, then finds nothing to kill.
  pid_ = grandchild_ = -1;
}

// Registration must come first; entering the mode needs it.
void CtlRig::privileged(pid_t pid, int policy) {
  ASSERT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, pid), 0);
  ASSERT_EQ(ioctl_root(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr, pid), 0);
  // The dirty mark itself is another part's; the level is what it leaves.
  if (policy >= 0) record()->flushPolicy = policy;
}

}  // namespace ctl_test
