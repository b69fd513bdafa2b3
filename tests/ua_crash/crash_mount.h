// A real mount of the virtual drive that a test may crash: mount.jexudf run
// as a program over the drive's loop block node with its user agent, killed
// with SIGKILL while it works, and mounted again over the same discs. The
// cases need root and /dev/fuse and say so when they skip. Whatever happens
// in a test, the fixture leaves no mount, no mount process and no drive.
#pragma once

#include <dirent.h>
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

extern char** environ;

namespace ua_crash {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs `exe` with `argv` and collects both streams; a program still running
// after `limit` is killed and the run reports -1.
inline ProgramRun run_program(const std::string& exe, const std::vector<std::string>& argv,
                              seconds limit = seconds(120)) {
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
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ);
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

// The whole file, or nullopt-like "missing" reported through `exists`.
inline std::string read_file(const fs::path& p, bool* exists = nullptr, int* error = nullptr) {
  std::string out;
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (exists != nullptr) *exists = fd >= 0;
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return out;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0 && error != nullptr) *error = errno;
  close(fd);
  return out;
}

// Deterministic bytes of a given size and seed.
inline std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(gen() & 0xFF);
  return s;
}

inline bool wait_until(const std::function<bool()>& cond, seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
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

// Writes `data` to `path` in 64 KiB pieces on its own thread until all is
// written, a write fails or it is told to stop; `written` counts the bytes
// the file system took. The file stays open until the thread ends.
class BackgroundWriter {
 public:
  BackgroundWriter(std::string path, std::string data) : path_(std::move(path)), data_(std::move(data)) {
    thread_ = std::thread([this] { run(); });
  }
  ~BackgroundWriter() { join(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  size_t written() const { return written_.load(); }
  bool opened() const { return opened_.load(); }
  bool done() const { return done_.load(); }
  int error() const { return error_.load(); }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      error_ = errno;
      done_ = true;
      return;
    }
    opened_ = true;
    size_t at = 0;
    while (!stop_ && at < data_.size()) {
      const size_t n = std::min<size_t>(65536, data_.size() - at);
      const ssize_t w = write(fd, data_.data() + at, n);
      if (w <= 0) {
        error_ = w < 0 ? errno : EIO;
        break;
      }
      at += static_cast<size_t>(w);
      written_ = at;
    }
    // Held open until told to stop: the file is being written when the
    // mount goes away.
    while (!stop_ && error_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(fd);
    done_ = true;
  }

  std::string path_, data_;
  std::thread thread_;
  std::atomic<size_t> written_{0};
  std::atomic<bool> opened_{false}, done_{false}, stop_{false};
  std::atomic<int> error_{0};
};

constexpr const char* kFlushEnd = "Metadata and Descriptor Flush End result=0";

class CrashMount : public ::testing::Test {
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
  void TearDown() override { cleanup(); }
  ~CrashMount() override { cleanup(); }

  void cleanup() {
    if (!mnt_.empty()) {
      if (mounted_at(mnt_) && !serving_processes(mnt_).empty()) umount_retrying(seconds(20));
      const std::vector<pid_t> pids = serving_processes(mnt_);
      if (!pids.empty()) end_processes(pids, mnt_);
      while (mounted_at(mnt_) && umount2(mnt_.c_str(), MNT_DETACH) == 0) {
      }
    }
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
  void mount_volume() {
    const ProgramRun r = run_program(JEX_MOUNT_PROGRAM, {"mount.jexudf", device(), mnt_});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(mounted_at(mnt_)) << r.err;
    ASSERT_FALSE(serving_processes(mnt_).empty());
  }

  // The crash: the mount program is killed outright, and the dead FUSE
  // mount is taken off the mount point as an administrator does after a
  // crash: `umount -f` (which aborts the FUSE connection), then a lazy
  // unmount. A killed mount program whose agent held files of its own volume
  // open ends only when its connection is aborted: its last thread waits in
  // the kernel for the flush of those files.
  void kill_mount() {
    const std::vector<pid_t> pids = serving_processes(mnt_);
    ASSERT_FALSE(pids.empty()) << "no mount process to kill";
    EXPECT_TRUE(end_processes(pids, mnt_)) << "the mount program did not end after SIGKILL and umount -f";
    ASSERT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, seconds(30)));
    while (mounted_at(mnt_) && umount2(mnt_.c_str(), MNT_DETACH) == 0) {
    }
    ASSERT_FALSE(mounted_at(mnt_));
  }

  // Kills the processes serving `mnt`, aborts the mount's FUSE connection
  // and waits for them to end; true when they did.
  static bool end_processes(const std::vector<pid_t>& pids, const std::string& mnt) {
    for (pid_t p : pids) kill(p, SIGKILL);
    const auto gone = [&] { return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return process_alive(p); }); };
    if (mounted_at(mnt)) umount2(mnt.c_str(), MNT_FORCE);
    return wait_until(gone, seconds(60));
  }

  // A process with a thread that has not finished ending (a thread group
  // whose leader is a zombie may still run).
  static bool process_alive(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      const std::string stat = read_file(t.path() / "stat");
      const size_t close_paren = stat.rfind(')');
      if (close_paren == std::string::npos || stat.size() <= close_paren + 2) continue;
      const char state = stat[close_paren + 2];
      if (state != 'Z' && state != 'X') return true;
    }
    return false;
  }

  // A file's last release reaches the mount after close() returned, so a
  // busy answer is retried for a while.
  int umount_retrying(seconds limit = seconds(60)) {
    int status = -1;
    wait_until(
        [&] {
          status = run_program("/bin/umount", {"umount", mnt_}, seconds(60)).status;
          return status == 0 || !mounted_at(mnt_);
        },
        limit);
    return mounted_at(mnt_) ? status : 0;
  }

  void unmount_volume() {
    ASSERT_EQ(umount_retrying(), 0);
    ASSERT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, seconds(60)));
  }

  std::string log() const {
    std::string all;
    const fs::path dir = root_.path() / "var/log/qorv/jexudf";
    std::error_code ec;
    if (!fs::exists(dir, ec)) return all;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) all += read_file(f);
    return all;
  }

  // Writes a whole file through the mount and closes it; then waits until
  // the agent logged the file's close, so that the release has been served.
  void write_closed(const std::string& name, const std::string& data) {
    const size_t before = close_records(data.size());
    const int fd = open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t w = write(fd, data.data() + done, std::min<size_t>(1u << 20, data.size() - done));
      ASSERT_GT(w, 0) << name << ": " << std::strerror(errno);
      done += static_cast<size_t>(w);
    }
    ASSERT_EQ(close(fd), 0) << name << ": " << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return close_records(data.size()) > before; }, seconds(60)))
        << name << ": the agent never logged the close";
  }

  // A full fsync through a descriptor opened for reading.
  void fsync_file(const std::string& name) {
    const int fd = open(at(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    const int r = fsync(fd);
    const int e = errno;
    close(fd);
    ASSERT_EQ(r, 0) << name << ": " << std::strerror(e);
  }

  // Waits for a metadata flush that ended well after the last file close
  // the agent logged: the volume's own timed flush.
  void wait_for_timed_flush() {
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string l = log();
          const size_t closed = l.rfind("Closing the file finished.");
          return closed != std::string::npos && l.find(kFlushEnd, closed) != std::string::npos;
        },
        seconds(90)))
        << "no metadata flush after the last close";
  }

  // The agent's records of finished closes of files of `size` bytes.
  size_t close_records(size_t size) const {
    const std::string l = log();
    const std::string size_text = " Size: " + std::to_string(size) + " FsSync: ";
    size_t n = 0;
    for (size_t at = l.find("Closing the file finished."); at != std::string::npos;
         at = l.find("Closing the file finished.", at + 1)) {
      const size_t end = l.find('\n', at);
      if (l.substr(at, end == std::string::npos ? std::string::npos : end - at).find(size_text) != std::string::npos)
        ++n;
    }
    return n;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  std::string at(const std::string& name) const { return mnt_ + "/" + name; }
};

}  // namespace ua_crash
