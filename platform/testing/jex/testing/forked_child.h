// A test's work in a forked child, waited for with a bound: a child that
// hangs fails its test with a message instead of stalling the whole run.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace jex::testing {

// Waits for the forked child `pid` and returns the status it exits with, or
// -1 when it ended otherwise. A child still running after `limit` is killed,
// and the test fails saying so.
inline int reapChild(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= end) {
      // A child stuck in the kernel may not go even then: not waited for long.
      if (killed) return -1;
      ::kill(pid, SIGKILL);
      killed = true;
      end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      ADD_FAILURE() << "the forked child did not end within " << limit.count() << " s: killed";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (killed) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a forked child that runs until it is stopped (a holder, a server):
// killed, then reaped with a bound.
inline void killChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)reapChild(pid, std::chrono::seconds(5));
}

// Runs `body` in a forked child and returns the status it exits with, or -1
// when it ended otherwise. The body keeps to calls that are safe after fork
// (no allocation, no lock): another thread of the test may have held one at
// the fork, in the C library or in a sanitizer's runtime. A child still
// running after `limit` is killed, and the test fails saying so.
inline int runInChild(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) ::_exit(body());
  return reapChild(pid, limit);
}

// Waits at most `limit` for `fd` to be readable (data or its end), then
// reads once: what read answers, or -1 with ETIMEDOUT, the test failing
// with a message.
inline ssize_t readWithin(int fd, void* buf, size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, static_cast<int>(limit.count() * 1000))) < 0 && errno == EINTR) {
  }
  if (r == 0) {
    ADD_FAILURE() << "nothing came from the forked child within " << limit.count() << " s";
    errno = ETIMEDOUT;
    return -1;
  }
  return ::read(fd, buf, n);
}

}  // namespace jex::testing
