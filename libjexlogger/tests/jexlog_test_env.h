// A fresh logger and settings table under a private JEX_ROOT, with syslog
// captured and the clock under the test's control.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config_internal.h"
#include "jex/testing/temp_root.h"
#include "logger_internal.h"

namespace jex::testenv {

// A file that cannot be opened gives an empty string, not an error, so a test that searches the
// result for text fails at its own check.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A last line without a newline still counts, and a missing file gives no lines.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The stream is a temporary, closed at the end of the statement, so the logger's next call sees
// the whole text.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// System V semaphores outlive the process, so they need an explicit removal. ftok reads the path's
// inode, so this works only while the path exists; semget without IPC_CREAT finds a semaphore but
// never makes one.
inline void remove_sem_of(const std::filesystem::path& p) {
  key_t key = ::ftok(p.c_str(), 0);
  if (key == -1) return;
  int id = ::semget(key, 0, 0);
  if (id >= 0) ::semctl(id, 0, IPC_RMID);
}

class Env {
 public:
  Env() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    jex::logger::testing::reset();
    jex::config::testing::reset();
    jex::logger::testing::set_clock(nullptr);
    // The bounds are set anew for each test, since one test may shorten them (to 20 ms, say) for
    // the whole process.
    jex::logger::testing::set_lock_bound(std::chrono::milliseconds(3000));
    jex::config::testing::set_sem_bound(std::chrono::milliseconds(3000));
    // The sink holds a pointer to this Env, and several threads may log at once, hence the mutex.
    jex::logger::testing::set_syslog_sink([this](int prio, const std::string& text) {
      std::lock_guard<std::mutex> g(mu_);
      syslog_.emplace_back(prio, text);
    });
  }
  // Semaphores go first, while their directories still exist to give the keys. The sink is dropped
  // before the members it writes to are destroyed.
  ~Env() {
    for (const auto& p : sem_paths_) remove_sem_of(p);
    remove_sem_of(log_dir());
    jex::logger::testing::set_syslog_sink(nullptr);
    jex::logger::testing::set_clock(nullptr);
    jex::logger::testing::reset();
    jex::config::testing::reset();
  }

  std::filesystem::path log_dir() const { return root / "/var/log/qorv/jexudf"; }
  std::filesystem::path conf_dir() const { return root / "/etc/qorv/jexudf"; }
  std::filesystem::path global_conf() const { return root / "/etc/qorv/jexudf/jexudf.conf"; }

  // Semaphores keyed on these paths are removed at the end of the test.
  void track_sem(const std::filesystem::path& p) { sem_paths_.push_back(p); }

  // Returns a copy, so callers can walk it without holding the mutex.
  std::vector<std::pair<int, std::string>> syslog() {
    std::lock_guard<std::mutex> g(mu_);
    return syslog_;
  }
  bool syslog_has(const std::string& text) {
    for (const auto& [prio, t] : syslog())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared first, so it is in place before the resets in the constructor and goes last.
  jex::testing::TempRoot root;

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> syslog_;
  std::vector<std::filesystem::path> sem_paths_;
};

// A fixed wall clock that a test can move.
struct FixedClock {
  struct timespec now {};
  explicit FixedClock(time_t sec, long nsec = 0) {
    now.tv_sec = sec;
    now.tv_nsec = nsec;
    // The clock reads this object on each call, so changing now moves the logger's time. Create it
    // after Env, whose constructor clears the clock.
    jex::logger::testing::set_clock([this] { return now; });
  }
  ~FixedClock() { jex::logger::testing::set_clock(nullptr); }
};

}  // namespace jex::testenv
