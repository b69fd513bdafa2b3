// A real mount of the virtual drive that a test may crash: mount.jexudf run
// as a program over the drive's loop block node with its user agent, killed
// with SIGKILL while it works, and mounted again over the same discs. The
// cases need root and /dev/fuse and say so when they skip. Whatever happens
// in a test, the fixture leaves no mount, no mount process and no drive.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "real_mount.h"

namespace ua_crash {

namespace fs = std::filesystem;
using std::chrono::seconds;
using jex::testing::end_processes;
using jex::testing::mounted_at;
using jex::testing::pattern;
using jex::testing::ProgramRun;
using jex::testing::read_file;
using jex::testing::run_program;
using jex::testing::serving_processes;
using jex::testing::wait_until;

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
  // The writing thread's id (0 before it started).
  pid_t tid() const { return tid_.load(); }
  bool opened() const { return opened_.load(); }
  bool done() const { return done_.load(); }
  int error() const { return error_.load(); }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    tid_ = gettid();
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
  std::atomic<pid_t> tid_{0};
};

constexpr const char* kFlushEnd = "Metadata and Descriptor Flush End result=0";

class CrashMount : public jex::testing::RealMountTest {
 protected:
  // The crash: the mount program is killed outright, and the dead FUSE
  // mount is taken off the mount point as an administrator does after a
  // crash: `umount -f` (which aborts the FUSE connection), then a lazy
  // unmount.
  void kill_mount() {
    const std::vector<pid_t> pids = serving_processes(mnt_);
    ASSERT_FALSE(pids.empty()) << "no mount process to kill";
    EXPECT_TRUE(end_processes(pids, mnt_)) << "the mount program did not end after SIGKILL and umount -f";
    ASSERT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, seconds(30)));
    while (mounted_at(mnt_) && umount2(mnt_.c_str(), MNT_DETACH) == 0) {
    }
    ASSERT_FALSE(mounted_at(mnt_));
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

  // Waits until a flush moved writing on to the next disc and ended. The
  // sync inside the close that left the disc short stays on that disc; the
  // flush run once the close is done moves on.
  void wait_for_next_disc() {
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string l = log();
          const size_t changed = l.find("Disc Change for WRITE_NEXT_TRACK");
          return changed != std::string::npos &&
                 l.find("Metadata and Descriptor Flush End", changed) != std::string::npos;
        },
        seconds(60)))
        << "writing never went on to the next disc";
  }

  // The metadata cache's folder on a tmpfs of `size` (as "4m"), so that a
  // test can fill it; taken off again when the guard goes. `error` says why
  // there is none.
  struct SmallCacheFolder {
    fs::path path;
    std::string error;
    SmallCacheFolder(fs::path p, const std::string& size) : path(std::move(p)) {
      fs::create_directories(path);
      if (mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) error = std::strerror(errno);
    }
    ~SmallCacheFolder() {
      if (error.empty()) umount2(path.c_str(), MNT_DETACH);
    }
  };
  fs::path cache_folder() const { return root_.path() / "opt/qorv/jexudf/FsCacheFile"; }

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

};

}  // namespace ua_crash
