// mount.jexudf end to end: the real program over the virtual drive's loop
// block node, mounted through /dev/fuse, used with ordinary programs and
// unmounted with umount.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jex/testing/forked_child.h"
#include "real_mount.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "Usage: mount.jexudf /dev/sdN mountpoint [-o OPTION]\n";

using jex::testing::mounted_at;
using jex::testing::ProgramRun;
using jex::testing::read_file;
using jex::testing::run_program;
using jex::testing::serving_processes;
using jex::testing::wait_until;

bool has_option(const std::string& opts, const std::string& o) {
  return ("," + opts + ",").find("," + o + ",") != std::string::npos;
}

class MountProgram : public jex::testing::RealMount {
 protected:
  // The block node only where it can be made: the refusals need no kernel.
  void start_drive(jex::sim::DriveSpec spec = {}) { RealMount::start_drive(spec, geteuid() == 0); }

  ProgramRun mount(const std::vector<std::string>& extra = {}, const std::string& argv0 = "mount.jexudf") {
    return run_mount(extra, argv0);
  }

  void write_utility_setting(const std::string& line) {
    const fs::path f = root_ / "/etc/qorv/jexudf/jexudf-utility.conf";
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::app) << line << "\n";
  }
};

// ---- Refusals before and right after the fork: no mount needed. ----

// What the caller of the program sees: mount(8)'s exit statuses (0 done, 1
// usage, 32 mount failure) and the cause on standard error.
TEST_F(MountProgram, ExitStatusAndCauseOfEachRefusal) {
  start_drive();
  const std::string dev = device();
  const std::string file = root_.path().string() + "/plain-file";
  std::ofstream(file) << "";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
    std::string out = "";
    std::string argv0 = "mount.jexudf";
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, "", kUsage},
      {"help beside a device", {dev, mnt_, "-h"}, 0, "", kUsage},
      {"no arguments", {}, 1, kUsage},
      {"no mount point", {dev}, 1, kUsage},
      {"device outside /dev", {"sda", mnt_}, 1, "devicename sda is invalid\n"},
      {"third word", {dev, mnt_, "extra"}, 1, "mount.jexudf: invalid argument 'extra'\n"},
      {"missing device", {root_.path().string() + "/dev/sdzz", mnt_}, 32, "it has no SCSI generic node"},
      // A partition has no SCSI generic node.
      {"partition", {dev + "1", mnt_}, 32, "it has no SCSI generic node"},
      {"missing mount point", {dev, "/nonexistent-e2e-mnt"}, 32,
       "mount.jexudf: bad mount point '/nonexistent-e2e-mnt': No such file or directory\n"},
      {"mount point is a file", {dev, file}, 32,
       "mount.jexudf: bad mount point '" + file + "': Not a directory\n"},
      // Any program name will do.
      {"other program name", {dev, file}, 32, "bad mount point", "", "mount.other"},
  };
  for (const Case& c : cases) {
    ProgramRun r = mount(c.args, c.argv0);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
    }
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << ": " << r.out;
    EXPECT_FALSE(mounted_at(mnt_));
  }
  EXPECT_EQ(log().find("Multiple Mount"), std::string::npos);

  // Started under another program: still the mount program's own checks.
  std::vector<std::vector<std::string>> wrappers = {{"/usr/bin/timeout", "timeout", "60"}};
  if (access("/usr/bin/strace", X_OK) == 0) wrappers.push_back({"/usr/bin/strace", "strace", "-f", "-o", "/dev/null"});
  for (const auto& w : wrappers) {
    std::vector<std::string> argv(w.begin() + 1, w.end());
    argv.insert(argv.end(), {JEX_MOUNT_PROGRAM, dev, file});
    std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at exit stops the threads with ptrace, which the tracer
    // already holds: under strace it can only fail, with its own exit status.
    if (w[1] == "strace") {
      const char* o = std::getenv("ASAN_OPTIONS");
      env.push_back("ASAN_OPTIONS=" + (o != nullptr && *o != '\0' ? std::string(o) + ":" : "") + "detect_leaks=0");
    }
#endif
    ProgramRun r = run_program(w[0], argv, std::chrono::seconds(120), env);
    EXPECT_EQ(r.status, 32) << w[1] << ": " << r.err;
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << w[1] << ": " << r.err;
  }
  EXPECT_EQ(log().find("Multiple Mount"), std::string::npos);
}

TEST_F(MountProgram, SecondMountProcessForTheDeviceIsRefused) {
  // No cartridge: the first mount process waits for the drive to become
  // ready long enough for the second to meet it.
  jex::sim::DriveSpec spec;
  spec.cartridge = false;
  start_drive(spec);
  const std::string dev = device();
  // Another program whose command line names the program and the device is
  // no mount process.
  pid_t holder = -1;
  std::vector<std::string> words = {"perl", "-e", "sleep 60", "mount.jexudf", dev, mnt_};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&holder, "/usr/bin/perl", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(holder) + "/cmdline").find(dev) != std::string::npos; },
                         std::chrono::seconds(10)));
  const std::string file = root_.path().string() + "/plain-file";
  std::ofstream(file) << "";
  ProgramRun past = mount({dev, file});
  jex::testing::killChild(holder);
  EXPECT_EQ(past.status, 32);
  EXPECT_NE(past.err.find("Not a directory"), std::string::npos) << past.err;

  // A real first mount process.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> first_words = {"mount.jexudf", dev, mnt_};
  std::vector<char*> first_argv;
  for (auto& w : first_words) first_argv.push_back(w.data());
  first_argv.push_back(nullptr);
  pid_t first = -1;
  ASSERT_EQ(posix_spawn(&first, JEX_MOUNT_PROGRAM, &fa, &attr, first_argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The starting process and the one that waits for the drive.
  const bool both = wait_until([&] { return serving_processes(mnt_).size() == 2; }, std::chrono::seconds(20));
  ProgramRun r = mount({dev, mnt_});
  kill(-first, SIGKILL);
  (void)jex::testing::reapChild(first, std::chrono::seconds(5));
  ASSERT_TRUE(both);
  EXPECT_EQ(r.status, 32);
  EXPECT_NE(r.err.find("ERROR : Mounting the volume failed. " + dev + " is being mounted or served by another mount process"),
            std::string::npos)
      << r.err;
  const std::string l = log();
  EXPECT_NE(l.find("ps_cnt: 3"), std::string::npos) << l;
  EXPECT_NE(l.find("Prosses : "), std::string::npos);
  EXPECT_NE(l.find("Multiple Mount"), std::string::npos);
}

// ---- Cases that reach the kernel: root and /dev/fuse. ----

class MountE2E : public MountProgram {
 protected:
  void SetUp() override {
    if (const std::string why = jex::testing::mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // A mount attempt; whatever its outcome, either the volume is mounted and
  // served, or nothing is mounted, no server is left and the starting
  // process said why.
  ProgramRun attempt(const std::vector<std::string>& opts = {}) {
    std::vector<std::string> args = {device(), mnt_};
    if (!opts.empty()) {
      args.push_back("-o");
      std::string joined;
      for (const auto& o : opts) joined += (joined.empty() ? "" : ",") + o;
      args.push_back(joined);
    }
    ProgramRun r = mount(args);
    if (r.status != 0) {
      EXPECT_NE(r.err.find("ERROR : Mounting the volume failed."), std::string::npos) << r.err;
      EXPECT_FALSE(mounted_at(mnt_));
      EXPECT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(30)));
    } else {
      EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
      EXPECT_TRUE(mounted_at(mnt_));
    }
    return r;
  }

  bool unmount() {
    // The user agent works on the volume for a moment after the mount and
    // after a last close; umount answers busy until it is done.
    const ProgramRun u = umount_retrying(std::chrono::seconds(60), jex::testing::UmountRetry::kWhileBusy);
    EXPECT_EQ(u.status, 0) << u.err;
    return wait_until([&] { return serving_processes(mnt_).empty(); }, std::chrono::seconds(60));
  }

};

// The attempt mounted the volume.
#define ASSERT_MOUNTED(run)                                                                 \
  do {                                                                                      \
    ASSERT_EQ((run).status, 0) << (run).err;                                               \
    ASSERT_TRUE(mounted_at(mnt_));                                                          \
  } while (0)

TEST_F(MountE2E, DeviceAlreadyInTheMountTable) {
  start_drive();
  const std::string other = (root_.path() / "other").string();
  fs::create_directories(other);
  ASSERT_EQ(::mount(device().c_str(), other.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  ProgramRun r = mount({device(), mnt_});
  umount2(other.c_str(), 0);
  EXPECT_EQ(r.status, 32);
  EXPECT_EQ(r.err, "ERROR : Mounting the volume failed. " + device() + " is already mounted.\n");
  EXPECT_FALSE(mounted_at(mnt_));
  const std::string l = log();
  EXPECT_NE(l.find("fuse::main failed. ret=-1"), std::string::npos);
  EXPECT_NE(l.find("fuse::main " + drive_->block_device() + " already mounted."), std::string::npos) << l;
}

TEST_F(MountE2E, PremountFailureText) {
  start_drive();
  drive_->inject_vanish(1);
  ProgramRun r = mount({device(), mnt_});
  EXPECT_EQ(r.status, 32);
  EXPECT_NE(r.err.find("ERROR : Mounting the volume failed. It is impossible to access the media.\n"
                       "mount.jexudf: " + device() + ": the drive could not be prepared"),
            std::string::npos)
      << r.err;
  EXPECT_NE(log().find("fuse::premount failed. ret="), std::string::npos);
  EXPECT_FALSE(mounted_at(mnt_));
}

TEST_F(MountE2E, NonEmptyMountPointIsRefusedAndReported) {
  start_drive();
  std::ofstream(mnt_ + "/occupied") << "x";
  ProgramRun r = attempt();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Cannot be mounted because a folder or file exists under the mount point."), std::string::npos)
      << r.err;
  const std::string l = log();
  EXPECT_NE(l.find("Cannot be mounted because a folder or file exists under the mount point."), std::string::npos);
  EXPECT_NE(l.find("Mount point is " + mnt_), std::string::npos);
}

TEST_F(MountE2E, FailedVolumeMountEndsTheSession) {
  // The drive answers as a maker's the core does not serve: the preparation
  // before FUSE passes, the core's volume mount after it refuses. The
  // session ends, nothing stays mounted and the starting process says why
  // (attempt() checks the mount table and the servers).
  jex::sim::DriveSpec spec;
  spec.vendor = "OTHERCO";
  start_drive(spec);
  ProgramRun r = attempt();
  EXPECT_EQ(r.status, 32) << r.err;
  EXPECT_NE(r.err.find("The volume could not be mounted"), std::string::npos) << r.err;
  const std::string l = log();
  EXPECT_EQ(l.find("fuse::premount failed"), std::string::npos) << l;
  EXPECT_NE(l.find("fuse_main+++"), std::string::npos) << l;
  EXPECT_NE(l.find("unsupport Vendor ID"), std::string::npos) << l;
  EXPECT_NE(l.find("mount failed 95"), std::string::npos) << l;
}

TEST_F(MountE2E, ControlFileFifoAndVersionLine) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  struct stat st;
  ASSERT_EQ(stat((mnt_ + "/$$").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 0100666u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(stat((mnt_ + "/nosuch/$$").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(mkfifo((mnt_ + "/fifo").c_str(), 0644), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(log().find("mount.jexudf version[5.53.0d008]"), std::string::npos);
  EXPECT_TRUE(unmount());
}

TEST_F(MountE2E, ChmodSetsAndClearsTheReadOnlyFlag) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  const std::string d = mnt_ + "/folder";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(chmod(d.c_str(), 0555), 0) << std::strerror(errno);
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(chmod(d.c_str(), 0777), 0) << std::strerror(errno);
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0222, 0u);
  EXPECT_TRUE(unmount());
}

TEST_F(MountE2E, FullFsyncIsBusyBesideAWriter) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  // Descriptors close on every way out, so no file of the mount stays open.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) close(fd);
    }
  };
  {
    Fd y{open((mnt_ + "/y").c_str(), O_CREAT | O_WRONLY, 0644)};
    ASSERT_GE(y.fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(y.fd, "why", 3), 3);
  }
  Fd writer{open((mnt_ + "/x").c_str(), O_CREAT | O_WRONLY, 0644)};
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  {
    Fd other{open((mnt_ + "/y").c_str(), O_RDONLY)};
    ASSERT_GE(other.fd, 0) << std::strerror(errno);
    // "/x" is open for writing; fdatasync follows fsync's rule.
    EXPECT_EQ(fsync(other.fd), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(fdatasync(other.fd), -1);
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_EQ(close(writer.fd), 0);
  writer.fd = -1;
}

// Seconds of a path's access and modification times; -1 when stat fails.
std::pair<time_t, time_t> times_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {-1, -1};
  return {st.st_atim.tv_sec, st.st_mtim.tv_sec};
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(MountE2E, OneTimeAloneAndModesOfCopiesReachTheVolume) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  const std::string f = mnt_ + "/f";
  ASSERT_TRUE(jex::testing::write_file(f, "times"));
  const time_t a0 = 1000000000, m0 = 1100000000;  // 2001-09-09, 2004-11-09
  const struct timespec both[2] = {{a0, 0}, {m0, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), both, 0), 0) << std::strerror(errno);
  ASSERT_EQ(times_of(f), std::make_pair(a0, m0));

  // Each case changes the times it names and must leave the other as it was.
  struct TimeCase {
    const char* what;
    std::function<int()> run;
    bool atime_changes, mtime_changes;
    time_t expect;  // the changed time, or kAboutNow
  };
  constexpr time_t kAboutNow = -1;
  const time_t feb3 = 981158400;  // 2001-02-03 00:00 UTC
  const time_t mar4 = 1015200000;  // 2002-03-04 00:00 UTC
  const std::vector<std::string> utc = {"TZ=UTC"};
  const std::vector<TimeCase> cases = {
      {"touch -m -d", [&] { return run_program("/usr/bin/touch", {"touch", "-m", "-d", "2001-02-03", f},
                                               std::chrono::seconds(30), utc).status; },
       false, true, feb3},
      {"touch -a -d", [&] { return run_program("/usr/bin/touch", {"touch", "-a", "-d", "2002-03-04", f},
                                               std::chrono::seconds(30), utc).status; },
       true, false, mar4},
      {"UTIME_OMIT access, given modification", [&] {
         const struct timespec ts[2] = {{0, UTIME_OMIT}, {m0, 0}};
         return utimensat(AT_FDCWD, f.c_str(), ts, 0);
       },
       false, true, m0},
      {"UTIME_NOW access, UTIME_OMIT modification", [&] {
         const struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         return utimensat(AT_FDCWD, f.c_str(), ts, 0);
       },
       true, false, kAboutNow},
      // The epoch is a time like any other, not "now".
      {"touch -m -d @0", [&] { return run_program("/usr/bin/touch", {"touch", "-m", "-d", "@0", f},
                                                  std::chrono::seconds(30), utc).status; },
       false, true, 0},
      {"access and modification at 0 s 0 ns", [&] {
         const struct timespec ts[2] = {{0, 0}, {0, 0}};
         return utimensat(AT_FDCWD, f.c_str(), ts, 0);
       },
       true, true, 0},
  };
  for (const TimeCase& c : cases) {
    const auto before = times_of(f);
    ASSERT_EQ(c.run(), 0) << c.what;
    const time_t now = time(nullptr);
    const auto after = times_of(f);
    const time_t changed = c.atime_changes ? after.first : after.second;
    if (c.expect != kAboutNow) {
      EXPECT_EQ(changed, c.expect) << c.what;
      if (c.atime_changes && c.mtime_changes) EXPECT_EQ(after.second, c.expect) << c.what;
    } else {
      EXPECT_LE(std::llabs(static_cast<long long>(changed - now)), 5) << c.what;
    }
    if (!c.atime_changes) EXPECT_EQ(after.first, before.first) << c.what;
    if (!c.mtime_changes) EXPECT_EQ(after.second, before.second) << c.what;
  }
  const auto kept = times_of(f);

  // cp -a and tar x set the mode and the times while the file is still open
  // for writing.
  const fs::path src = root_.path() / "src";
  fs::create_directories(src / "tree");
  ASSERT_TRUE(jex::testing::write_file(src / "m640", "mode 0640"));
  ASSERT_EQ(::chmod((src / "m640").c_str(), 0640), 0);
  const time_t old = 1262304000;  // 2010-01-01
  const struct timespec old_times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (src / "m640").c_str(), old_times, 0), 0);
  for (const char* name : {"one", "two"}) {
    ASSERT_TRUE(jex::testing::write_file(src / "tree" / name, name));
    ASSERT_EQ(utimensat(AT_FDCWD, (src / "tree" / name).c_str(), old_times, 0), 0);
  }
  ASSERT_EQ(utimensat(AT_FDCWD, (src / "tree").c_str(), old_times, 0), 0);
  const std::string tarball = (root_.path() / "tree.tar").string();
  ASSERT_EQ(run_program("/bin/tar", {"tar", "cf", tarball, "-C", src.string(), "tree"}).status, 0);

  ProgramRun cp = run_program("/bin/cp", {"cp", "-a", (src / "m640").string(), mnt_ + "/m640"});
  ASSERT_EQ(cp.status, 0) << cp.err;
  ProgramRun tar = run_program("/bin/tar", {"tar", "xf", tarball, "-C", mnt_});
  ASSERT_EQ(tar.status, 0) << tar.err;
  // The reference: the same mode set on a closed file (the volume keeps read
  // permission for everyone).
  ASSERT_TRUE(jex::testing::write_file(mnt_ + "/ref", "ref"));
  ASSERT_EQ(::chmod((mnt_ + "/ref").c_str(), 0640), 0);
  const mode_t expect_mode = mode_of(mnt_ + "/ref");
  EXPECT_EQ(expect_mode & 0222, 0200u);

  ASSERT_TRUE(unmount());
  ProgramRun again = attempt();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(mode_of(mnt_ + "/m640"), expect_mode);
  EXPECT_EQ(times_of(mnt_ + "/m640").second, old);
  for (const char* name : {"tree/one", "tree/two"}) EXPECT_EQ(times_of(mnt_ + "/" + name).second, old) << name;
  EXPECT_EQ(times_of(f), kept);
  EXPECT_TRUE(unmount());
}

// Discs just larger than the medium's fixed reserve: 1595968 sectors of
// track, 49714 clusters after the end of the track, against a reserve of
// 49152 clusters for every disc but the last.
TEST_F(MountE2E, StatfsAndTerminalQueriesAnswerWhatTheVolumeIs) {
  jex::sim::DriveSpec spec;
  spec.product = "QRS-K850U";
  spec.medium_type = 0xF1;
  spec.capacity = 1596096;
  start_drive(spec);
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  struct statvfs sv {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &sv), 0) << std::strerror(errno);
  EXPECT_EQ(sv.f_namemax, 127u);
  const double total = static_cast<double>(sv.f_blocks) * sv.f_frsize;
  const double raw = static_cast<double>(spec.capacity) * 2048 * 11;
  // Every disc but the last is held to an eighth of itself: not a disc's
  // worth of room for the whole cartridge.
  EXPECT_GT(total, raw / 2) << total;
  EXPECT_LT(total, raw);
  EXPECT_LE(sv.f_bfree, sv.f_blocks);
  EXPECT_LE(sv.f_bavail, sv.f_bfree);
  // The limit it names is the one creation applies.
  EXPECT_TRUE(jex::testing::write_file(mnt_ + "/" + std::string(127, 'n'), "x"));
  EXPECT_EQ(::open((mnt_ + "/" + std::string(128, 'n')).c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // isatty() on a file of the volume, by root and by another user: not a
  // terminal, and nothing for the log.
  const std::string f = mnt_ + "/tty";
  ASSERT_TRUE(jex::testing::write_file(f, "not a terminal"));
  ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
  for (bool other : {false, true}) {
    const char* name = f.c_str();
    const int st = jex::testing::runInChild([other, name] {
      if (other && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
      const int fd = ::open(name, O_RDONLY);
      if (fd < 0) return 11;
      errno = 0;
      if (isatty(fd) != 0) return 12;
      return errno == ENOTTY ? 0 : 13;
    });
    EXPECT_EQ(st, 0) << "other user " << other;
  }
  const std::string l = log();
  EXPECT_EQ(l.find("unknown command 00005401"), std::string::npos);
  EXPECT_EQ(l.find("control code 0x5401"), std::string::npos);
  EXPECT_TRUE(unmount());
}

// A drive and medium with read-ahead, on discs so small that a file's
// appended part goes to the next disc: the file is read extent by extent,
// and the read-ahead must go on past the end of the first extent (the old
// size of the file) instead of emptying itself and reading again.
TEST_F(MountE2E, ReadAheadGoesOnPastTheOldSizeOfAnAppendedFile) {
  jex::sim::DriveSpec spec;
  spec.product = "QRS-K850U";
  spec.medium_type = 0xF1;
  spec.capacity = 131072;
  start_drive(spec);
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  // The head fills the first disc up to the room it keeps free.
  const std::string head = filling_data(7), tail = jex::testing::pattern(8u << 20, 8);
  const std::string f = mnt_ + "/appended";
  ASSERT_TRUE(jex::testing::write_file(f, head));
  {
    std::ofstream out(f, std::ios::binary | std::ios::app);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    out.close();
    ASSERT_TRUE(out.good());
  }
  // The release of the appending close reaches the mount after close().
  ASSERT_TRUE(wait_until([&] { return fs::file_size(f) == head.size() + tail.size(); }, std::chrono::seconds(30)));
  ASSERT_NE(drive_->disc_state(1), "blank") << "the appended part stayed on the first disc";
  const std::string back = read_file(f);
  EXPECT_EQ(back.size(), head.size() + tail.size());
  EXPECT_TRUE(back == head + tail);
  // Reads that cross the old size, and one that starts past it.
  const std::string whole = head + tail;
  for (off_t at : {static_cast<off_t>(head.size()) - 4096, static_cast<off_t>(head.size()) - 65536,
                   static_cast<off_t>(head.size()) + 4096}) {
    jex::testing::Fd fd(::open(f.c_str(), O_RDONLY | O_DIRECT));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    void* mem = nullptr;
    ASSERT_EQ(posix_memalign(&mem, 4096, 128u << 10), 0);
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char*>(mem), &free);
    ASSERT_EQ(pread(fd.get(), buf.get(), 128u << 10, at), static_cast<ssize_t>(128u << 10)) << at;
    EXPECT_TRUE(std::string(buf.get(), 128u << 10) == whole.substr(static_cast<size_t>(at), 128u << 10)) << at;
  }
  EXPECT_EQ(log().find("retry_read warn"), std::string::npos);
  EXPECT_TRUE(unmount());
}

// The size of a file that already holds data changes by every usual way of
// truncating it; a size beyond its blocks is refused as invalid, not as an
// I/O error.
TEST_F(MountE2E, TruncatingAnExistingFile) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  const std::string f = mnt_ + "/t";
  struct Case {
    const char* what;
    std::function<int()> run;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"truncate(2)", [&] { return ::truncate(f.c_str(), 3); }, "hel"},
      {"O_TRUNC and a write", [&] {
         jex::testing::Fd fd(::open(f.c_str(), O_WRONLY | O_TRUNC));
         if (!fd.ok() || ::write(fd.get(), "new", 3) != 3) return -1;
         return fd.close_now();
       },
       "new"},
      {"ftruncate before a write", [&] {
         jex::testing::Fd fd(::open(f.c_str(), O_WRONLY));
         if (!fd.ok() || ::ftruncate(fd.get(), 2) != 0) return -1;
         return fd.close_now();
       },
       "he"},
      {"truncate -s 1", [&] { return run_program("/usr/bin/truncate", {"truncate", "-s", "1", f}).status; }, "h"},
      {"shell redirection", [&] { return run_program("/bin/sh", {"sh", "-c", "echo again > " + f}).status; },
       "again\n"},
  };
  for (const Case& c : cases) {
    // The release of the last writer's close reaches the mount after
    // close(): until then the file is still open for writing.
    ASSERT_TRUE(wait_until([&] { return jex::testing::write_file(f, "hello world\n"); }, std::chrono::seconds(10)))
        << c.what;
    ASSERT_TRUE(wait_until([&] { return read_file(f) == "hello world\n"; }, std::chrono::seconds(10))) << c.what;
    // Each way is tried again while the last writer's release is pending.
    EXPECT_TRUE(wait_until([&] { return c.run() == 0; }, std::chrono::seconds(10)))
        << c.what << ": " << std::strerror(errno);
    EXPECT_TRUE(wait_until([&] { return read_file(f) == c.expect; }, std::chrono::seconds(10)))
        << c.what << ": " << read_file(f);
  }
  {
    jex::testing::Fd fd;
    ASSERT_TRUE(wait_until([&] { fd.reset(::open(f.c_str(), O_WRONLY)); return fd.ok(); }, std::chrono::seconds(10)));
    EXPECT_EQ(::ftruncate(fd.get(), 100), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(::truncate(f.c_str(), 100), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_TRUE(unmount());
  ProgramRun again = attempt();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(f), "again\n");
  EXPECT_TRUE(unmount());
}

// One file is written at a time: another program that would write another
// file meanwhile hears that the volume is busy, and no empty file is left.
TEST_F(MountE2E, SecondWriterHearsTheVolumeIsBusy) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  ASSERT_TRUE(jex::testing::write_file(mnt_ + "/older", "older"));
  jex::testing::Fd writer(::open((mnt_ + "/first").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_TRUE(writer.ok()) << std::strerror(errno);
  ASSERT_EQ(::write(writer.get(), "first", 5), 5);
  const std::string second = mnt_ + "/second", older = mnt_ + "/older";
  const int st = jex::testing::runInChild([&second, &older] {
    const int created = ::open(second.c_str(), O_CREAT | O_WRONLY, 0644);
    if (created >= 0 || errno != EBUSY) return 10;
    const int appended = ::open(older.c_str(), O_WRONLY | O_APPEND);
    if (appended >= 0 || errno != EBUSY) return 11;
    const int reader = ::open(older.c_str(), O_RDONLY);
    if (reader < 0) return 12;
    ::close(reader);
    return 0;
  });
  EXPECT_EQ(st, 0);
  EXPECT_FALSE(fs::exists(mnt_ + "/second"));
  EXPECT_TRUE(log_has("the volume is busy writing another file"));
  ASSERT_EQ(writer.close_now(), 0);
  // Once the first is closed the second may be written.
  EXPECT_TRUE(wait_until([&] { return jex::testing::write_file(mnt_ + "/second", "second"); },
                         std::chrono::seconds(10)));
  EXPECT_EQ(read_file(mnt_ + "/second"), "second");
  EXPECT_TRUE(unmount());
}

// Two writers that make files one after another race for the one writing
// slot: a create that loses hears the volume is busy, leaves no file, and
// the same name can be created at once when the slot is free again (no
// stale name in the kernel answering ENOENT).
TEST_F(MountE2E, RacingCreatesAreBusyAndLeaveNothing) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  std::atomic<bool> stop{false};
  struct Result {
    std::set<std::string> closed;
    std::string error;
    int busy = 0;
  };
  Result results[2];
  const auto writer = [&](int w) {
    Result& me = results[w];
    for (int i = 0; !stop && me.error.empty(); ++i) {
      const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
      int fd;
      while ((fd = ::open((mnt_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) < 0) {
        if (errno != EBUSY) {
          me.error = name + " open: " + std::strerror(errno);
          break;
        }
        ++me.busy;
        if (stop) break;
      }
      if (fd < 0) break;
      jex::testing::Fd file(fd);
      if (::write(fd, name.data(), name.size()) != static_cast<ssize_t>(name.size()) || file.close_now() != 0)
        me.error = name + " write or close: " + std::strerror(errno);
      else
        me.closed.insert(name);
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(results[0].error, "");
  EXPECT_EQ(results[1].error, "");
  std::printf("%zu + %zu files closed, %d + %d busy answers\n", results[0].closed.size(),
              results[1].closed.size(), results[0].busy, results[1].busy);
  // Nothing but the closed files, each whole.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(mnt_)) {
    const std::string n = e.path().filename().string();
    if (n[0] != 'w') continue;
    names.insert(n);
    EXPECT_EQ(read_file(e.path().string()), n);
  }
  std::set<std::string> closed = results[0].closed;
  closed.insert(results[1].closed.begin(), results[1].closed.end());
  EXPECT_EQ(names, closed);
  EXPECT_EQ(log().find("API call was denied because volume is corrupt"), std::string::npos);
  EXPECT_TRUE(unmount());
}

// A file made by mknod(2) with no open after it holds the writing slot no
// longer once its maker is gone, removes it, or goes on to another file:
// the next writer is not kept out.
TEST_F(MountE2E, ACreateWithoutItsOpenKeepsNoWriterOut) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  // A forked child allocates nothing (a drive thread may hold an allocator
  // lock at the fork): its paths are made beforehand, its steps are system calls.
  const auto in_child = [&](const std::function<bool()>& step) {
    return jex::testing::runInChild([&] { return step() ? 0 : 1; }) == 0;
  };
  const auto at = [&](const char* name) { return mnt_ + "/" + name; };
  const auto make = [&](const std::string& p) { return ::mknod(p.c_str(), S_IFREG | 0644, 0) == 0; };
  // The file holds `text`.
  const auto write = [&](const std::string& p, const char* text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const ssize_t n = static_cast<ssize_t>(std::strlen(text));
    const bool written = ::write(fd, text, static_cast<size_t>(n)) == n;
    ::close(fd);
    return written;
  };
  const std::string gone = at("gone"), afterRemoved = at("after_removed"), byAnother = at("by_another");
  // Made by a process that then ended.
  EXPECT_TRUE(in_child([&] { return make(gone); }));
  EXPECT_TRUE(write(at("after_gone"), "after_gone")) << std::strerror(errno);
  // Made and removed.
  ASSERT_TRUE(make(at("removed"))) << std::strerror(errno);
  ASSERT_EQ(::unlink(at("removed").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(in_child([&] { return write(afterRemoved, "after_removed"); }));
  // Made, then its maker writes another file.
  ASSERT_TRUE(make(at("left"))) << std::strerror(errno);
  EXPECT_TRUE(write(at("after_left"), "after_left")) << std::strerror(errno);
  EXPECT_TRUE(in_child([&] { return write(byAnother, "by_another"); }));
  for (const char* name : {"after_gone", "after_removed", "after_left", "by_another"})
    EXPECT_EQ(read_file(mnt_ + "/" + name), name);
  EXPECT_EQ(read_file(mnt_ + "/gone"), "");
  EXPECT_FALSE(fs::exists(mnt_ + "/removed"));
  EXPECT_TRUE(unmount());
}

// A file's release reaches the file system some time after its writer's
// close() has returned (a loaded machine, or another process still holding
// the descriptor). A program that removes or renames the file it has just
// closed, as a copy removes it after a failed write before writing it again,
// is not refused meanwhile; the old name is free for a new file at once, and
// once the release has come the volume is the writer's no more: a sync
// answers, and nothing kept aside for the release is left.
TEST_F(MountE2E, AFileIsRemovedOrRenamedRightAfterItsWritersCloseBeforeItsRelease) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  enum Step { kRemove, kRemoveAndWriteAgain, kRename, kRenameFolder };
  struct Case {
    const char* name;
    const char* data;  // written before the close; empty: nothing
    Step step;
  };
  const std::vector<Case> cases = {{"empty_removed", "", kRemove},
                                   {"empty_written_again", "", kRemoveAndWriteAgain},
                                   {"full_written_again", "first try", kRemoveAndWriteAgain},
                                   {"empty_renamed", "", kRename},
                                   {"full_renamed", "first try", kRename},
                                   {"folder_renamed", "first try", kRenameFolder}};
  // Read and synced after each case: it is there from the start.
  ASSERT_TRUE(jex::testing::write_file(mnt_ + "/kept", "kept"));
  std::map<std::string, std::string> expected = {{"kept", "kept"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = mnt_ + "/" + c.name, moved = at + ".moved";
    if (c.step == kRenameFolder) {
      ASSERT_EQ(::mkdir(at.c_str(), 0755), 0) << std::strerror(errno);
    }
    const std::string path = c.step == kRenameFolder ? at + "/f" : at;
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0444);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const ssize_t n = static_cast<ssize_t>(std::strlen(c.data));
    if (n > 0) {
      ASSERT_EQ(::write(fd, c.data, static_cast<size_t>(n)), n);
    }
    // The holder keeps the open file, so its release comes only when the
    // holder ends: the window every release has, made as long as needed.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0) << std::strerror(errno);
    if (holder == 0) {
      for (;;) ::pause();
    }
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    if (c.step == kRename || c.step == kRenameFolder) {
      EXPECT_EQ(::rename(at.c_str(), moved.c_str()), 0) << std::strerror(errno);
      expected[std::string(c.name) + (c.step == kRename ? ".moved" : ".moved/f")] = c.data;
    } else {
      EXPECT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
    }
    EXPECT_FALSE(fs::exists(path));
    if (c.step == kRemoveAndWriteAgain) {
      // Not held up by the release still due: the closed file was closed
      // by its writer's close() (a wait for it lasted 30 s).
      const auto began = std::chrono::steady_clock::now();
      EXPECT_TRUE(jex::testing::write_file(path, "second try")) << std::strerror(errno);
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15))
          << "the new file waited for the release of the one closed before it";
      expected[c.name] = "second try";
    }
    jex::testing::killChild(holder);
    // The release has come or is on its way: a sync waits for it, then
    // finds no writer holding the volume.
    jex::testing::Fd reader(::open((mnt_ + "/kept").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.ok()) << std::strerror(errno);
    EXPECT_EQ(::fsync(reader.get()), 0) << std::strerror(errno);
  }
  const auto names = [&] {
    std::set<std::string> seen;
    for (const auto& e : fs::directory_iterator(mnt_)) seen.insert(e.path().filename().string());
    return seen;
  };
  std::set<std::string> want;
  for (const auto& [name, data] : expected) want.insert(name.substr(0, name.find('/')));
  EXPECT_TRUE(wait_until([&] { return names() == want; }, std::chrono::seconds(10)));
  ASSERT_TRUE(unmount());
  ProgramRun again = attempt();
  ASSERT_MOUNTED(again);
  EXPECT_EQ(names(), want);
  for (const auto& [name, data] : expected) EXPECT_EQ(read_file(mnt_ + "/" + name), data) << name;
  EXPECT_TRUE(unmount());
}

struct ReadOnlyCase {
  const char* what;
  bool protect_tab;
  const char* setting;    // a line of the tools' settings file, or null
  const char* drive_set;  // a drive setting "key value", or null
  bool read_only;
  const char* reason;     // the reason the caller is told, or null for a writable mount
  const char* product = nullptr;     // the drive model, when not the default
  const char* disc_state = nullptr;  // the loaded disc's state for the second mount
};

class MountReadOnly : public MountE2E, public ::testing::WithParamInterface<ReadOnlyCase> {};

// Whatever decides it, before FUSE mounts or in the core's volume mount, a
// volume that cannot be written is mounted read-only and the caller is told
// why.
TEST_P(MountReadOnly, MountsReadOnlyWithNoatimeWhenTheMediumOrSettingsSaySo) {
  const ReadOnlyCase& c = GetParam();
  jex::sim::DriveSpec spec;
  if (c.product) spec.product = c.product;
  start_drive(spec);
  // A first mount makes the volume; the condition applies to the next one.
  ProgramRun first = attempt();
  ASSERT_MOUNTED(first);
  ASSERT_TRUE(unmount());
  if (c.protect_tab) drive_->set_write_protect_tab(true);
  if (c.drive_set) {
    std::string kv = c.drive_set;
    drive_->set(kv.substr(0, kv.find(' ')), kv.substr(kv.find(' ') + 1));
  }
  if (c.setting) write_utility_setting(c.setting);
  if (c.disc_state) drive_->set_disc_state(drive_->loaded_slot(), c.disc_state);
  ProgramRun r = attempt();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string opts, type;
  ASSERT_TRUE(mounted_at(mnt_, &opts, &type));
  EXPECT_EQ(type, "fuseblk");
  EXPECT_EQ(has_option(opts, "ro"), c.read_only) << opts;
  EXPECT_EQ(has_option(opts, "noatime"), c.read_only) << opts;
  // Made read-only late or not, no restriction of the mount is lost.
  for (const char* o : {"nosuid", "nodev", "noexec"}) EXPECT_TRUE(has_option(opts, o)) << o << ": " << opts;
  if (c.reason) {
    EXPECT_NE(r.err.find("mount.jexudf: " + mnt_ + " is mounted read-only: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  const int rc = ::mkdir((mnt_ + "/newdir").c_str(), 0755);
  if (c.read_only) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EROFS);
  } else {
    EXPECT_EQ(rc, 0) << std::strerror(errno);
  }
  EXPECT_TRUE(unmount());
}

INSTANTIATE_TEST_SUITE_P(
    Media, MountReadOnly,
    ::testing::Values(
        ReadOnlyCase{"writable", false, nullptr, nullptr, false, nullptr},
        ReadOnlyCase{"protected", true, nullptr, nullptr, true, "the cartridge is write-protected"},
        ReadOnlyCase{"write unsupported", false, nullptr, "write-unsupported 1", true,
                     "the drive cannot record this medium"},
        ReadOnlyCase{"recording inhibited", false, "Rec Inhibit=1", nullptr, true,
                     "recording is inhibited by the \"Rec Inhibit\" setting"},
        // Not read-only for FUSE at first, but the driver inhibits recording
        // for any value other than 0 and the core ends the mount read-only.
        ReadOnlyCase{"inhibit value 2", false, "Rec Inhibit=2", nullptr, true,
                     "recording is inhibited by the user's settings"},
        // Decided by the core's volume mount, after FUSE mounted.
        ReadOnlyCase{"finalized disc", false, nullptr, nullptr, true, "the volume is finalized", nullptr,
                     "finalized"},
        ReadOnlyCase{"first-generation medium in a third-generation drive", false, nullptr, nullptr, true,
                     "the drive cannot record this medium", "QRS-K850U"}));

TEST_F(MountE2E, FinalizedVolumeMountsReadOnly) {
  start_drive();
  ProgramRun first = attempt();
  ASSERT_MOUNTED(first);
  ASSERT_TRUE(unmount());
  // The drive reports the disc finalized; its integrity descriptor does not
  // say so, so only the core's volume mount finds it, and the volume refuses
  // every change.
  drive_->set_disc_state(drive_->loaded_slot(), "finalized");
  ProgramRun r = attempt();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(mounted_at(mnt_));
  EXPECT_EQ(mkdir((mnt_ + "/later").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_TRUE(unmount());
}

TEST_F(MountE2E, UmountEndsTheProcessAndKeepsTheCartridge) {
  start_drive();
  ProgramRun r = attempt({"nozorm"});
  ASSERT_MOUNTED(r);
  ASSERT_EQ(serving_processes(mnt_).size(), 1u);
  drive_->clear_command_log();
  EXPECT_TRUE(unmount());
  EXPECT_FALSE(mounted_at(mnt_));
  EXPECT_NE(log().find("fuse_main---. status=0"), std::string::npos);
  EXPECT_GE(drive_->loaded_slot(), 0);
  for (const auto& cdb : drive_->command_log()) {
    // START STOP UNIT with the load/eject bit would take the cartridge out.
    if (!cdb.empty() && cdb[0] == 0x1B) {
      EXPECT_EQ(cdb.size() > 4 ? (cdb[4] & 0x02) : 0, 0);
    }
  }
  // No agent link beside the mount point without the user agent.
  EXPECT_FALSE(fs::exists(root_.path() / ".#mnt"));
}

// The FUSE connection a mount of the block device `dev` makes, named as
// the kernel names it; "" when `dev` is no block device.
std::string fuse_connection_of(const std::string& dev) {
  struct stat st;
  if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
  return std::to_string((static_cast<unsigned>(major(st.st_rdev)) << 20) | minor(st.st_rdev));
}

// Any thread of `pid` waiting uninterruptibly.
bool in_d_state(pid_t pid) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string st = read_file(t.path() / "stat");
    const size_t paren = st.rfind(')');
    if (paren != std::string::npos && st.size() > paren + 2 && st[paren + 2] == 'D') return true;
  }
  return false;
}

// A mount program killed while a file of its volume is open for writing,
// and its mount point detached: the next mount of the device finds the
// connection nobody serves, aborts it and says so instead of hanging on it;
// once the file is closed the device mounts again.
TEST_F(MountE2E, NextMountAbortsTheConnectionOfAKilledMountProgram) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  jex::testing::Fd held(open((mnt_ + "/held").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_TRUE(held.ok()) << std::strerror(errno);
  ASSERT_EQ(write(held.get(), "data", 4), 4);
  const std::vector<pid_t> killed = serving_processes(mnt_);
  ASSERT_FALSE(killed.empty());
  for (pid_t p : killed) kill(p, SIGKILL);
  ASSERT_EQ(umount2(mnt_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  const std::string conn = fuse_connection_of(device());

  // A mount that hangs is let go by aborting the connection from here, so
  // that nothing is left waiting on it.
  auto pending = std::async(std::launch::async, [&] {
    return run_program(JEX_MOUNT_PROGRAM, {"mount.jexudf", device(), mnt_}, std::chrono::seconds(60));
  });
  const bool hung = pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
  if (hung && !conn.empty()) {
    const fs::path fusectl = root_.path() / "fusectl";
    fs::create_directories(fusectl);
    if (::mount("fusectl", fusectl.c_str(), "fusectl", 0, nullptr) == 0) {
      jex::testing::write_file(fusectl / conn / "abort", "1");
      umount2(fusectl.c_str(), MNT_DETACH);
    }
  }
  ProgramRun next = pending.get();
  ASSERT_FALSE(hung) << "the next mount hung: " << next.err;
  EXPECT_EQ(next.status, 32);
  EXPECT_NE(next.err.find("ERROR : Mounting the volume failed. A previous mount of " + device()), std::string::npos)
      << next.err;
  EXPECT_FALSE(mounted_at(mnt_));
  for (pid_t p : killed) {
    EXPECT_TRUE(wait_until([&] { return !in_d_state(p); }, std::chrono::seconds(10))) << p;
    EXPECT_TRUE(wait_until([&] { return !jex::testing::process_alive(p); }, std::chrono::seconds(10))) << p;
  }
  EXPECT_NE(log().find("has no mount program: abort"), std::string::npos);

  // The file's close ends the old connection; the device mounts again.
  held.close_now();
  ProgramRun again = attempt();
  EXPECT_EQ(again.status, 0) << again.err;
  if (again.status == 0) {
    EXPECT_TRUE(unmount());
  }
}

// The folder count udfinfo reads from the loaded disc's exported image; -1
// when it cannot be read.
long exported_folder_count(jex::sim::VirtualDrive& drive, const fs::path& dir) {
  const fs::path image = dir / "exported.img";
  drive.export_slot(drive.loaded_slot(), image);
  ProgramRun r = run_program("/usr/bin/udfinfo", {"udfinfo", image.string()});
  fs::remove(image);
  const size_t at = r.out.find("numdirs=");
  if (r.status != 0 || at == std::string::npos) return -1;
  return std::stol(r.out.substr(at + 8));
}

TEST_F(MountE2E, FoldersSurviveUnmountAndANewMount) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  ASSERT_TRUE(unmount());
  const bool have_udfinfo = access("/usr/bin/udfinfo", X_OK) == 0;
  const long before = have_udfinfo ? exported_folder_count(*drive_, root_.path()) : -1;

  ProgramRun second = attempt();
  ASSERT_EQ(second.status, 0) << second.err;
  const std::set<std::string> made = {"alpha", "beta", "gamma"};
  for (const auto& d : made) ASSERT_EQ(::mkdir((mnt_ + "/" + d).c_str(), 0755), 0) << std::strerror(errno);
  ProgramRun ls = run_program("/bin/ls", {"ls", mnt_});
  for (const auto& d : made) EXPECT_NE(ls.out.find(d), std::string::npos) << ls.out;
  ASSERT_TRUE(unmount());
  if (have_udfinfo) {
    EXPECT_GE(before, 1);
    EXPECT_EQ(exported_folder_count(*drive_, root_.path()), before + static_cast<long>(made.size()));
  } else {
    std::printf("udfinfo is missing: the exported image is not checked\n");
  }

  ProgramRun again = attempt();
  ASSERT_EQ(again.status, 0) << again.err;
  std::set<std::string> seen;
  for (const auto& e : fs::directory_iterator(mnt_)) seen.insert(e.path().filename());
  for (const auto& d : made) EXPECT_TRUE(seen.count(d)) << d;
  EXPECT_TRUE(unmount());
}

// Renames, folder removals and symbolic links through the mount: each
// answer, then the volume as the next mount finds it.
TEST_F(MountE2E, RenamesRemovalsAndLinksSurviveANewMount) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  const auto at = [&](const std::string& p) { return mnt_ + "/" + p; };
  for (const char* d : {"a", "b", "a/sub", "empty", "full"})
    ASSERT_EQ(::mkdir(at(d).c_str(), 0755), 0) << d << ": " << std::strerror(errno);
  // One file is written at a time: each write waits for the last close.
  for (const char* f : {"a/one", "a/two", "a/old", "a/mv", "b/mv", "a/sub/in", "full/f"})
    ASSERT_TRUE(wait_until([&] { return jex::testing::write_file(at(f), f); }, std::chrono::seconds(10))) << f;
  const std::string target = "../b/sub/in";
  struct Case {
    const char* what;
    std::function<int()> run;
    int err;  // 0: done
  };
  const std::vector<Case> cases = {
      {"rename in its folder", [&] { return ::rename(at("a/one").c_str(), at("a/first").c_str()); }, 0},
      {"rename into another folder", [&] { return ::rename(at("a/two").c_str(), at("b/two").c_str()); }, 0},
      {"rename over a file", [&] { return ::rename(at("a/first").c_str(), at("a/old").c_str()); }, 0},
      {"rename into another folder over a file", [&] { return ::rename(at("a/mv").c_str(), at("b/mv").c_str()); }, 0},
      {"rename of a folder", [&] { return ::rename(at("a/sub").c_str(), at("b/sub").c_str()); }, 0},
      {"rename of nothing", [&] { return ::rename(at("a/none").c_str(), at("a/other").c_str()); }, ENOENT},
      {"rename onto a control file", [&] { return ::rename(at("b/two").c_str(), at("b/$$").c_str()); }, EINVAL},
      {"rmdir of an empty folder", [&] { return ::rmdir(at("empty").c_str()); }, 0},
      {"rmdir of a folder with a file", [&] { return ::rmdir(at("full").c_str()); }, ENOTEMPTY},
      {"symlink", [&] { return ::symlink(target.c_str(), at("b/link").c_str()); }, 0},
  };
  for (const Case& c : cases) {
    int rc = 0, e = 0;
    // A file's last release may still be on its way: busy for a moment.
    wait_until([&] { rc = c.run(); e = errno; return rc == 0 || e != EBUSY; }, std::chrono::seconds(10));
    if (c.err == 0) {
      EXPECT_EQ(rc, 0) << c.what << ": " << std::strerror(e);
    } else {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(e, c.err) << c.what << ": " << std::strerror(e);
    }
  }
  // What the volume holds, now and after a new mount.
  const auto check = [&](const char* when) {
    const std::map<std::string, std::string> files = {
        {"a/old", "a/one"}, {"b/two", "a/two"}, {"b/mv", "a/mv"}, {"b/sub/in", "a/sub/in"}, {"full/f", "full/f"}};
    for (const auto& [f, text] : files) EXPECT_EQ(read_file(at(f)), text) << when << ": " << f;
    for (const char* gone : {"a/one", "a/two", "a/mv", "a/first", "a/sub", "empty", "a/other"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(at(gone)))) << when << ": " << gone;
    struct stat st {};
    ASSERT_EQ(::lstat(at("b/link").c_str(), &st), 0) << when << ": " << std::strerror(errno);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << when << ": " << std::oct << st.st_mode;
    char buf[256] = {};
    const ssize_t n = ::readlink(at("b/link").c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), target) << when;
    // The link resolves through the volume.
    EXPECT_EQ(read_file(at("b/link")), "a/sub/in") << when;
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(mnt_)) top.insert(e.path().filename());
    EXPECT_EQ(top, (std::set<std::string>{"a", "b", "full"})) << when;
  };
  check("mounted");
  ASSERT_TRUE(unmount());
  ProgramRun again = attempt();
  ASSERT_EQ(again.status, 0) << again.err;
  check("after a new mount");
  EXPECT_TRUE(unmount());
}

// A folder whose entries fill more than one block, made durable with a full
// fsync, then changed in its own entry alone (times, mode): the unmount's
// flush then writes nothing behind the folder's entry list. The next mount
// must list every entry and stay writable, on both media kinds.
class FolderEntryChange : public MountE2E, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(FolderEntryChange, KeepsEveryEntryOfAFolderOfSeveralBlocks) {
  jex::sim::DriveSpec spec;
  spec.medium_type = GetParam();
  start_drive(spec);
  struct Change {
    const char* folder;
    std::function<int(const std::string&)> run;
  };
  const std::vector<Change> changes = {
      {"touched", [](const std::string& d) {
         const struct timespec t[2] = {{1709210096, 0}, {1709210096, 0}};  // 2024-02-29 12:34:56
         return utimensat(AT_FDCWD, d.c_str(), t, 0);
       }},
      {"chmodded", [](const std::string& d) { return ::chmod(d.c_str(), 0700); }},
  };
  // Long names: 16 entries take more than one 2 KiB block.
  constexpr int kFiles = 16;
  const auto name_of = [](int i) { return std::string(110, 'n') + "-" + std::to_string(i); };
  std::map<std::string, std::set<std::string>> made;
  ProgramRun first = attempt();
  ASSERT_MOUNTED(first);
  for (const Change& c : changes) {
    const std::string dir = mnt_ + "/" + c.folder;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
    for (int i = 0; i < kFiles; ++i) {
      const std::string f = dir + "/" + name_of(i);
      ASSERT_TRUE(wait_until([&] { return jex::testing::write_file(f, f); }, std::chrono::seconds(10))) << f;
      made[c.folder].insert(name_of(i));
    }
    {
      // A full fsync through a reader: the volume is durable up to here.
      jex::testing::Fd reader(open((dir + "/" + name_of(0)).c_str(), O_RDONLY));
      ASSERT_TRUE(reader.ok()) << std::strerror(errno);
      int rc = 0;
      wait_until([&] { rc = fsync(reader.get()); return rc == 0 || errno != EBUSY; }, std::chrono::seconds(30));
      ASSERT_EQ(rc, 0) << std::strerror(errno);
    }
    ASSERT_EQ(c.run(dir), 0) << c.folder << ": " << std::strerror(errno);
    ASSERT_TRUE(unmount());
    ProgramRun again = attempt();
    ASSERT_EQ(again.status, 0) << again.err;
    std::string opts;
    ASSERT_TRUE(mounted_at(mnt_, &opts));
    EXPECT_TRUE(has_option(opts, "rw")) << c.folder << ": " << opts << "\n" << again.err;
    for (const auto& [folder, names] : made) {
      std::set<std::string> seen;
      for (const auto& e : fs::directory_iterator(mnt_ + "/" + folder)) seen.insert(e.path().filename());
      std::string missing;
      for (const auto& n : names)
        if (!seen.count(n)) missing += " ..." + n.substr(n.rfind('-'));
      EXPECT_TRUE(missing.empty()) << "after " << c.folder << ", in " << folder << " missing:" << missing;
      EXPECT_EQ(seen.size(), names.size()) << "after " << c.folder << ", in " << folder;
      const std::string last = mnt_ + "/" + folder + "/" + name_of(kFiles - 1);
      EXPECT_EQ(read_file(last), last) << folder;
    }
  }
  EXPECT_TRUE(unmount());
}

INSTANTIATE_TEST_SUITE_P(Media, FolderEntryChange, ::testing::Values(uint8_t{0xE1}, uint8_t{0xE2}),
                         [](const ::testing::TestParamInfo<uint8_t>& i) {
                           return i.param == 0xE1 ? std::string("WriteOnce") : std::string("Rewritable");
                         });

TEST_F(MountE2E, ControlCodesThatChangeThingsAreForRootOnly) {
  start_drive();
  ProgramRun r = attempt();
  ASSERT_MOUNTED(r);
  const std::string ctl = mnt_ + "/$$";
  // The other user must reach the mount point inside this test's root.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
  // A drive query: root may, another user may not.
  const unsigned long kMediumType = 0x800155D6ul;
  int fd = open(ctl.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  unsigned char type = 0;
  EXPECT_EQ(ioctl(fd, kMediumType, &type), 0) << std::strerror(errno);
  close(fd);
  const char* ctl_name = ctl.c_str();
  const int st = jex::testing::runInChild([ctl_name] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    int cfd = open(ctl_name, O_RDONLY);
    if (cfd < 0) return 11;
    unsigned char t = 0;
    if (ioctl(cfd, kMediumType, &t) != -1 || errno != EPERM) return 12;
    // Reformat and write protection likewise.
    unsigned int rec[2] = {0, 0};
    if (ioctl(cfd, 0x800455F3ul, rec) != -1 || errno != EPERM) return 13;
    return 0;
  });
  EXPECT_EQ(st, 0);
  EXPECT_NE(log().find("ioctl refused: drive command"), std::string::npos);
  EXPECT_TRUE(unmount());
}

}  // namespace
