// A test's work in a forked child, waited for with a bound: a child that
// hangs fails its test with a message instead of stalling the whole run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace jex::testing {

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

}  // namespace jex::testing
