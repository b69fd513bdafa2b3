/*
 * Runs the mount program as a child process over a simulated drive, checks through /proc that the
 * volume is mounted and served, and takes it all down again. Nothing about the mount is cached:
 * each step asks /proc/mounts and the process list anew, so teardown works from whatever state a
 * test left. A test calls start_drive first, because device() and with it mount_volume use drive_.
 * The waiting steps poll with a limit, since unmounting and the end of the serving process happen
 * at different moments.
 */
#include "real_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "jex/testing/eventually.h"

extern char** environ;

namespace jex::testing {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Spawns the program, reads both pipes until each reaches end of file or the limit passes, then
// reaps the child. Status -1 also stands for a failed pipe or spawn and for a program ended by a
// signal.
ProgramRun run_program(const std::string& exe, const std::vector<std::string>& argv, seconds limit,
                       const std::vector<std::string>& extra_env) {
  int out[2], err[2];
  ProgramRun r;
  // Close-on-exec: only the dup2'd copies reach the program, so a daemon it
  // leaves behind holds neither pipe open.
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
  // The first of two entries of one name is the one a program reads.
  std::vector<char*> env;
  for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copies of the write ends must go, or the reads below would never see end of file
  // and each run would last until the limit.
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
    // Both pipes are served in one loop, so a program that fills one of them is not left blocked
    // while the other is being read.
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        // poll skips negative descriptors, and the cleanup after the loop sees that this one is
        // already closed.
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

// A read that fails midway still returns what came before it. The error is written only on
// failure, so the caller has to set it beforehand.
std::string read_file(const fs::path& p, bool* exists, int* error) {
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

bool write_file(const fs::path& p, const std::string& data) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(o);
}

// Forgets the descriptor even when close fails, so the destructor cannot close a number that may
// since belong to another file.
int Fd::close_now() {
  const int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes everywhere, and a
// shorter pattern is the beginning of a longer one.
std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(gen() & 0xFF);
  return s;
}

bool wait_until(const std::function<bool()>& cond, seconds limit) {
  return jex::testing::eventually(cond, limit, std::chrono::milliseconds(100));
}

bool mounted_at(const std::string& mnt, std::string* options, std::string* type) {
  std::ifstream in("/proc/mounts");
  std::string src, dir, fstype, opts, rest;
  while (in >> src >> dir >> fstype >> opts) {
    std::getline(in, rest);
    if (dir == mnt) {
      if (options != nullptr) *options = opts;
      if (type != nullptr) *type = fstype;
      return true;
    }
  }
  return false;
}

namespace {

// The state letter of a /proc/<pid>[/task/<tid>]/stat text, or 0.
char state_of(const std::string& stat) {
  // The command name stands in parentheses and may contain spaces and parentheses itself, so only
  // the last one ends it: in "12 (a) b) S 1" the state is S, two places after it.
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || stat.size() <= close_paren + 2) return 0;
  return stat[close_paren + 2];
}

}  // namespace

std::vector<pid_t> serving_processes(const std::string& mnt) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string dir = "/proc/" + name;
    std::string cmd = read_file(dir + "/cmdline");
    if (cmd.find("mount.jexudf") == std::string::npos) continue;
    // Arguments in cmdline are separated by NUL; as spaces they let the search require that mnt
    // begins an argument.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(" " + mnt) == std::string::npos) continue;
    if (state_of(read_file(dir + "/stat")) == 'Z') continue;
    pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  closedir(d);
  return pids;
}

// Looks at each thread, not just the leader. State 0 means the thread went away between the
// listing and the read, and a pid that is gone lists no threads at all, which gives false.
bool process_alive(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    const char state = state_of(read_file(t.path() / "stat"));
    if (state != 0 && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// The kill comes first and the forced unmount second, as a killed process can stay stuck in a
// request to the mount until the connection is aborted. With no pids the wait ends at once.
bool end_processes(const std::vector<pid_t>& pids, const std::string& mnt) {
  for (pid_t p : pids) kill(p, SIGKILL);
  const auto gone = [&] { return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return process_alive(p); }); };
  if (mounted_at(mnt)) umount2(mnt.c_str(), MNT_FORCE);
  return wait_until(gone, seconds(60));
}

std::string read_log(const fs::path& root) {
  std::string all;
  const fs::path dir = root / "var/log/qorv/jexudf";
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) all += read_file(f);
  return all;
}

std::string mount_unavailable() {
  if (geteuid() != 0) return "needs root to mount through /dev/fuse";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
  return "";
}

RealMount::RealMount() {
  mnt_ = (root_.path() / "mnt").string();
  fs::create_directories(mnt_);
}

RealMount::~RealMount() { cleanup(); }

void RealMount::start_drive(jex::sim::DriveSpec spec, bool block_node) {
  jex::sim::VirtualDrive::Options o;
  o.spec = spec;
  o.block_node = block_node;
  drive_ = std::make_unique<jex::sim::VirtualDrive>(o);
}

std::string RealMount::device() const { return root_.path().string() + drive_->block_device(); }

ProgramRun RealMount::run_mount(const std::vector<std::string>& args, const std::string& argv0,
                                const std::vector<std::string>& extra_env) const {
  std::vector<std::string> argv = {argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(JEX_MOUNT_PROGRAM, argv, seconds(120), extra_env);
}

void RealMount::mount_volume(const std::vector<std::string>& options, const std::vector<std::string>& extra_env) {
  std::vector<std::string> args = {device(), mnt_};
  if (!options.empty()) {
    std::string joined;
    for (const auto& o : options) joined += (joined.empty() ? "" : ",") + o;
    args.push_back("-o");
    args.push_back(joined);
  }
  const ProgramRun r = run_mount(args, "mount.jexudf", extra_env);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(mounted_at(mnt_)) << r.err;
  ASSERT_FALSE(serving_processes(mnt_).empty());
}

// The mount table decides, not umount's exit status: a last run that failed because the mount had
// already gone counts as 0.
int RealMount::umount_until_gone(seconds limit) const {
  const int status = umount_retrying(limit, UmountRetry::kUntilUnmounted).status;
  return mounted_at(mnt_) ? status : 0;
}

void RealMount::unmount_volume() {
  ASSERT_EQ(umount_until_gone(), 0);
  ASSERT_TRUE(wait_until([&] { return serving_processes(mnt_).empty(); }, seconds(60)));
}

// Sizes the file from the track and policy figures read through the control file. With 1000
// blocks, nwa 200, a margin of 50 and extra 10, 740 sectors remain, and 740 * 2048 - 2041 =
// 1513479 bytes puts 7 bytes in the last one. With no room left it falls back to one sector, 7
// bytes. The comparison comes before the subtraction because the numbers are unsigned.
std::string RealMount::filling_data(uint32_t seed, uint32_t extra) const {
  constexpr unsigned long kTrackInformation = 0xC0107016, kWritePolicy = 0x80207051;
  struct {
    uint32_t max_tracks, track, nwa, blocks;
  } track{};
  uint32_t policy[8] = {};  // the disc-full margin is the fourth
  const int ctl = open(at("$$").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(ctl, 0) << std::strerror(errno);
  EXPECT_EQ(ioctl(ctl, kTrackInformation, &track), 0) << std::strerror(errno);
  EXPECT_EQ(ioctl(ctl, kWritePolicy, policy), 0) << std::strerror(errno);
  close(ctl);
  const uint64_t keep = uint64_t{policy[3]} + extra;
  const uint64_t sectors = track.blocks > track.nwa + keep ? track.blocks - track.nwa - keep : 1;
  // The last sector only partly used.
  return pattern(static_cast<size_t>(sectors * 2048 - 2041), seed);
}

// A failed ASSERT only leaves the function it is in, so each step is wrapped to keep a failed
// unmount from being followed by a mount.
void RealMount::remount() {
  ASSERT_NO_FATAL_FAILURE(unmount_volume());
  ASSERT_NO_FATAL_FAILURE(mount_volume());
}

bool RealMount::log_has(const std::string& text, seconds limit) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
}

// The lambda returns true to stop trying, which is not the same as success: with kWhileBusy an
// error other than busy stops at once, and the caller must look at the returned status.
ProgramRun RealMount::umount_retrying(seconds limit, UmountRetry retry) const {
  ProgramRun u;
  wait_until(
      [&] {
        u = run_program("/bin/umount", {"umount", mnt_}, seconds(120));
        if (u.status == 0) return true;
        if (retry == UmountRetry::kWhileBusy) return u.err.find("busy") == std::string::npos;
        return !mounted_at(mnt_);
      },
      limit);
  return u;
}

// Runs from TearDown and again from the destructor, so it must do no harm when nothing is left.
// The order goes from gentle to forced: unmount while a process serves the mount, kill what
// remains, then detach. The loop takes off mounts stacked on the same point one by one and ends
// when a detach fails. The drive goes last because the mount sits on its block node.
void RealMount::cleanup() {
  if (!mnt_.empty()) {
    if (mounted_at(mnt_) && !serving_processes(mnt_).empty())
      umount_retrying(seconds(20), UmountRetry::kUntilUnmounted);
    const std::vector<pid_t> pids = serving_processes(mnt_);
    if (!pids.empty()) end_processes(pids, mnt_);
    while (mounted_at(mnt_) && umount2(mnt_.c_str(), MNT_DETACH) == 0) {
    }
  }
  drive_.reset();
}

}  // namespace jex::testing
