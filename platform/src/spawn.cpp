/*
 * Keeps descriptors from 3 up out of a started program, leaving it the standard three. One route
 * marks the caller's own descriptors close-on-exec, so they stay usable until an exec. The other
 * queues the closing as a spawn action, which runs only in the child.
 */
#include "jex/platform/spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace jex::platform {

void close_inherited_descriptors() noexcept {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Older kernels: one descriptor at a time, up to the process's limit.
  struct rlimit rl {};
  // Stays the bound when the limit is unreadable, unlimited or at least 1048576; a limit of 1024
  // gives 1023.
  long last = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1048576)
    last = static_cast<long>(rl.rlim_cur) - 1;
  for (long fd = 3; fd <= last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

int add_close_inherited(posix_spawn_file_actions_t* actions) noexcept {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

int spawn_program(pid_t* pid, const char* path, char* const argv[], char* const envp[]) noexcept {
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = add_close_inherited(&actions);
  // posix_spawn returns its error number, so rc is passed on without consulting errno.
  if (rc == 0) rc = ::posix_spawn(pid, path, &actions, nullptr, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace jex::platform
