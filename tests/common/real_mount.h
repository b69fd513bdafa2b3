// A real mount for end-to-end tests: mount.jexudf run as a program over the
// virtual drive's loop block node, mounted through /dev/fuse, and taken down
// again whatever happened in the test. Also the small process and /proc
// helpers such tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace jex::testing {

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs `exe` with exactly `argv` (argv[0] included) and collects both
// streams; a program still running after `limit` is killed and the run
// reports -1 with "(timed out)" added to err. `extra_env` ("NAME=value")
// goes before this process's environment, so a name set in both takes its
// value from `extra_env`.
ProgramRun run_program(const std::string& exe, const std::vector<std::string>& argv,
                       std::chrono::seconds limit = std::chrono::seconds(120),
                       const std::vector<std::string>& extra_env = {});

// The whole file; `exists` tells whether it could be opened, `error` the
// errno of a failed open or read. /proc files of processes that end
// meanwhile just end early.
std::string read_file(const std::filesystem::path& p, bool* exists = nullptr, int* error = nullptr);

// Writes `data` as the whole file; true when all of it went in.
bool write_file(const std::filesystem::path& p, const std::string& data);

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
  // Closes now; close()'s result (0 when nothing was open).
  int close_now();
  void reset(int fd = -1);

 private:
  int fd_;
};

// Deterministic bytes of a given size and seed.
std::string pattern(size_t size, uint32_t seed);

// Polls `cond` every 100 ms until it holds or `limit` passed.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit);

// Whether something is mounted at `mnt`, with its options and type.
bool mounted_at(const std::string& mnt, std::string* options = nullptr, std::string* type = nullptr);

// Processes of the mount program serving `mnt` (zombies excluded).
std::vector<pid_t> serving_processes(const std::string& mnt);

// A process with a thread that has not finished ending (a thread group whose
// leader is a zombie may still run).
bool process_alive(pid_t pid);

// Kills `pids` with SIGKILL, aborts the FUSE connection of `mnt` with
// `umount -f` and waits for them to end; true when they did.
bool end_processes(const std::vector<pid_t>& pids, const std::string& mnt);

// Every file of the system log folder under `root`, in name order.
std::string read_log(const std::filesystem::path& root);

// Why a real mount cannot be made here ("" when it can).
std::string mount_unavailable();

// When an unmount is tried again.
enum class UmountRetry {
  kWhileBusy,        // only while umount answers busy
  kUntilUnmounted,   // after any failure, until the mount is gone
};

// The fixture: a test root, a virtual drive and a mount point under it.
// Whatever happens in a test, nothing stays mounted or running and the drive
// goes last.
class RealMount : public ::testing::Test {
 protected:
  RealMount();
  ~RealMount() override;
  void TearDown() override { cleanup(); }

  // The drive with its loop block node (without it when `block_node` is
  // false, for the cases that never reach the kernel).
  void start_drive(jex::sim::DriveSpec spec = {}, bool block_node = true);
  // The device as the caller names it: the block node under the test root.
  std::string device() const;

  // mount.jexudf with `args` after argv[0] (and `extra_env` in its
  // environment).
  ProgramRun run_mount(const std::vector<std::string>& args, const std::string& argv0 = "mount.jexudf",
                       const std::vector<std::string>& extra_env = {}) const;

  // Mounts device() at mnt_, with "-o" and the `options` joined by commas
  // when there are any; the test fails (and stops) when the volume does not
  // come up with a process serving it.
  void mount_volume(const std::vector<std::string>& options = {}, const std::vector<std::string>& extra_env = {});
  // umount tried again until the mount is gone: 0 once nothing is mounted,
  // else umount's last status.
  int umount_until_gone(std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Unmounts; the test fails (and stops) unless the mount went and its
  // process ended.
  void unmount_volume();
  // The same cartridge unmounted and mounted again.
  void remount();

  // umount, tried again for up to `limit` as `retry` says (the release of a
  // file just closed reaches the mount after close() returned, and the agent
  // works on the volume for a moment after the mount). The last run.
  ProgramRun umount_retrying(std::chrono::seconds limit, UmountRetry retry) const;

  std::string log() const { return read_log(root_.path()); }
  // Waits until the log holds `text`; true when it does.
  bool log_has(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) const;
  std::string at(const std::string& name) const { return mnt_ + "/" + name; }
  // The data of a file that leaves the disc being written with just the
  // room it keeps free (and `extra` sectors more), from the figures the
  // user agent goes by: the flush at the file's close, which writes metadata
  // after it, finds the disc short and moves writing on.
  std::string filling_data(uint32_t seed, uint32_t extra = 0) const;

  // Takes everything down: a served mount is unmounted (tried for a while),
  // remaining mount processes are killed and their connection aborted, what
  // is still mounted is detached, and the drive is stopped.
  void cleanup();

  jex::testing::TempRoot root_;
  std::unique_ptr<jex::sim::VirtualDrive> drive_;
  std::string mnt_;
};

// A RealMount for fixtures whose every case mounts: each case is skipped,
// with the reason, where no mount can be made.
class RealMountTest : public RealMount {
 protected:
  void SetUp() override {
    if (const std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace jex::testing
