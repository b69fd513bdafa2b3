// The real daemon for a test: started under the test's root with the real
// programs where it looks for them, killed and reaped whatever the test does.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QtTestSupport.h"
#include "SocketFrame.h"
#include "jex/platform/paths.h"

extern char** environ;

namespace jexutility_testing {

namespace fs = std::filesystem;

inline pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

inline int runToEnd(std::vector<std::string> args) {
  const pid_t pid = spawn(std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  // Bounded: a hung program is killed.
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(100000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// The daemon process; killed and reaped whatever the test does.
class Daemon {
 public:
  void start() {
    stop();
    fs::remove(JEXUtility::make_local_socket_name(31402));
    pid_ = spawn({JEXUTILITYD_PATH, "-debug"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(waitUntil([] { return fs::exists(JEXUtility::make_local_socket_name(31402)); }, 60));
    ASSERT_TRUE(waitUntil([] { return fs::exists(JEXUtility::make_local_socket_name(31400)); }, 60));
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Daemon() { stop(); }

 private:
  pid_t pid_ = -1;
};

// `target` placed at the system path `at` under the test's root.
inline void link(const char* target, const char* at) {
  const fs::path p = jex::platform::host_path(at);
  fs::create_directories(p.parent_path());
  fs::remove(p);
  fs::create_symlink(target, p);
}

}  // namespace jexutility_testing
