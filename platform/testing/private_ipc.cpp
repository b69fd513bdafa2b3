// Every test program runs in a System V IPC namespace of its own. The
// system keys its semaphores with ftok() on files, and two unrelated
// temporary files of tests running side by side can share a key (low bits of
// the inode and device only); sets also outlive their processes by design.
// In a private namespace a test meets neither another test's sets nor those
// left by earlier runs, and its own vanish with it.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Not root: a user namespace holding only our own ids allows the IPC
// namespace; the capabilities it grants are dropped at once, so that the
// tests see the powers of the user who runs them.
bool private_ipc_as_user() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return false;
  bool ok = write_proc("/proc/self/setgroups", "deny") &&
            write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
            write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  ok = ok && ::syscall(SYS_capset, &hdr, none) == 0;
  if (!ok) {
    // Half entered: the ids or powers would not be the user's own.
    std::fprintf(stderr, "private_ipc: cannot set up the user namespace: %s\n", std::strerror(errno));
    ::_exit(125);
  }
  return true;
}

__attribute__((constructor(101))) void enter_private_ipc() {
  if (::unshare(CLONE_NEWIPC) == 0 || private_ipc_as_user()) return;
  std::fprintf(stderr, "private_ipc: no IPC namespace of its own (%s); semaphore keys may clash with other tests\n",
               std::strerror(errno));
}

}  // namespace
