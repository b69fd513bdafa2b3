// A real mount of the virtual drive with the user agent: mount.jexudf run
// as a program over the drive's loop block node, used with ordinary file
// calls and programs, unmounted with umount. Every test that mounts needs
// root and /dev/fuse and says so when it skips; the fixture always leaves
// nothing mounted and no mount process behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

extern char** environ;

namespace ua_e2e {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs `exe` with `argv` (and `extra_env` beside this process's environment)
// and collects both streams; a program still running after `limit` is killed
// and the run reports -1.
inline ProgramRun run_program(const std::string& exe, const std::vector<std::string>& argv,
                              std::chrono::seconds limit = std::chrono::seconds(120),
                              const std::vector<std::string>& extra_env = {}) {
  int out[2], err[2];
  ProgramRun r;
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra entries come first: a name set twice takes its first value.
  std::vector<char*> env;
  for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) {
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : p)
    if (f.fd >= 0) close(f.fd);
  if (timed_out) {
    kill(pid, SIGKILL);
    r.err += "(timed out)";
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = timed_out ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return r;
}

inline std::string read_file(const fs::path& p) {
  std::string out;
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

inline bool write_file(const fs::path& p, const std::string& data) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(o);
}

// Deterministic bytes of a given size and seed.
inline std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(gen() & 0xFF);
  return s;
}

inline bool mounted_at(const std::string& mnt) {
  std::ifstream in("/proc/mounts");
  std::string src, dir, rest;
  while (in >> src >> dir) {
    std::getline(in, rest);
    if (dir == mnt) return true;
  }
  return false;
}

// Mount-program processes serving `mnt` (zombies excluded).
inline std::vector<pid_t> serving_processes(const std::string& mnt) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string dir = "/proc/" + name;
    std::string cmd = read_file(dir + "/cmdline");
    if (cmd.find("mount.jexudf") == std::string::npos) continue;
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(" " + mnt) == std::string::npos) continue;
    const std::string stat = read_file(dir + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos && stat.size() > close_paren + 2 && stat[close_paren + 2] == 'Z') continue;
    pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  closedir(d);
  return pids;
}

// A descriptor closed when it goes out of scope, so a failed assertion
// never leaves a file of the mount open.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int close_now() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The kernel's FUSE connection of the mount at `mnt` ("" when not mounted).
inline std::string fuse_connection(const std::string& mnt) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, parent, devno, root, point;
    words >> id >> parent >> devno >> root >> point;
    if (point != mnt) continue;
    const size_t colon = devno.find(':');
    if (colon == std::string::npos) return {};
    const unsigned long major = std::stoul(devno.substr(0, colon));
    const unsigned long minor = std::stoul(devno.substr(colon + 1));
    return std::to_string((major << 20) | minor);
  }
  return {};
}

// Ends a mount whose server no longer answers: pending requests fail, so no
// process stays blocked on it.
inline void abort_fuse_connection(const std::string& connection) {
  if (connection.empty()) return;
  const std::string dir = "/sys/fs/fuse/connections";
  if (access((dir + "/" + connection).c_str(), F_OK) != 0) ::mount("fusectl", dir.c_str(), "fusectl", 0, nullptr);
  std::ofstream(dir + "/" + connection + "/abort") << "1";
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

class UaMount : public ::testing::Test {
 protected:
  jex::testing::TempRoot root_;
  std::unique_ptr<jex::sim::VirtualDrive> drive_;
  std::string mnt_;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount through /dev/fuse";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    mnt_ = (root_.path() / "mnt").string();
    fs::create_directories(mnt_);
  }

  // Runs even when the test failed: nothing stays mounted or running.
  void TearDown() override {
    if (mnt_.empty()) return;
    const std::string connection = fuse_connection(mnt_);
    if (mounted_at(mnt_)) {
      umount_retrying();
      if (mounted_at(mnt_)) {
        // A server that does not let go is cut off before it is detached.
        abort_fuse_connection(connection);
        umount2(mnt_.c_str(), MNT_DETACH);
      }
    }
    if (!wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(30))) {
      abort_fuse_connection(connection);
      for (pid_t p : serving_processes(mnt_)) kill(p, SIGKILL);
    }
    wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(10));
    drive_.reset();
  }

  void start_drive(jex::sim::DriveSpec spec = {}) {
    jex::sim::VirtualDrive::Options o;
    o.spec = spec;
    o.block_node = true;
    drive_ = std::make_unique<jex::sim::VirtualDrive>(o);
  }

  std::string device() const { return root_.path().string() + drive_->block_device(); }

  // Mounts; the test fails (and stops) when the volume does not come up.
  void mount_volume(const std::vector<std::string>& opts = {}, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {"mount.jexudf", device(), mnt_};
    if (!opts.empty()) {
      std::string joined;
      for (const auto& o : opts) joined += (joined.empty() ? "" : ",") + o;
      argv.push_back("-o");
      argv.push_back(joined);
    }
    const ProgramRun r = run_program(JEX_MOUNT_PROGRAM, argv, std::chrono::seconds(120), extra_env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(mounted_at(mnt_)) << r.err;
  }

  // A file's last release reaches the mount after close() returned, so a
  // busy answer is retried for a while.
  int umount_retrying() {
    int status = -1;
    wait_until(
        [&] {
          status = run_program("/bin/umount", {"umount", mnt_}, std::chrono::seconds(60)).status;
          return status == 0 || !mounted_at(mnt_);
        },
        std::chrono::seconds(30));
    return mounted_at(mnt_) ? status : 0;
  }

  // Unmounts and waits for the mount process to end.
  void unmount_volume() {
    ASSERT_EQ(umount_retrying(), 0);
    ASSERT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(60)));
  }

  void remount() {
    unmount_volume();
    mount_volume();
  }

  std::string log() const {
    std::string all;
    const fs::path dir = root_.path() / "var/log/qorv/jexudf";
    if (!fs::exists(dir)) return all;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) all += read_file(f);
    return all;
  }

  // Waits until the log holds `text`; true when it does.
  bool log_has(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }

  std::string at(const std::string& name) const { return mnt_ + "/" + name; }
};

}  // namespace ua_e2e
