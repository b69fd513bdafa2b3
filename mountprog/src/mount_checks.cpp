// Duplicate-mount checks and mount-point diagnostics.
#define FUSE_USE_VERSION 29
#include "mount_checks.h"

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jex/platform/paths.h"
#include "mount_log.h"
#include "mount_options.h"

using namespace jexmount;

int already_mount_check(const char* device) {
  if (device == nullptr) return 0;
  FILE* f = setmntent("/etc/mtab", "r");
  if (f == nullptr) return 0;
  int found = 0;
  struct mntent ent;
  char buf[8192];
  while (getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
    if (ent.mnt_fsname != nullptr && std::strcmp(ent.mnt_fsname, device) == 0) {
      found = 1;
      break;
    }
  }
  endmntent(f);
  return found;
}

namespace {

// The words of a process's command line; empty for kernel threads, zombies,
// processes that are ending and vanished ones.
std::vector<std::string> command_words(const std::string& pid) {
  // Plain reads: a process may end while it is read (ESRCH), which ends
  // the text, never the program.
  std::string raw;
  const std::string path = "/proc/" + pid + "/cmdline";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::vector<std::string> words;
  size_t at = 0;
  while (at < raw.size()) {
    size_t nul = raw.find('\0', at);
    if (nul == std::string::npos) nul = raw.size();
    words.push_back(raw.substr(at, nul - at));
    at = nul + 1;
  }
  return words;
}

// The name of the program a process runs ("" when it cannot be told): a
// program started under timeout, strace or a shell is told by what it runs,
// never by the words of its command line.
std::string program_name(const std::string& pid) {
  char target[PATH_MAX];
  const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string exe(target, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";  // the program was replaced meanwhile
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return exe.substr(exe.rfind('/') + 1);
}

// A process that is ending: killed (SIGKILL pending for the whole process)
// or already exiting. One that hangs so on a connection nobody serves any
// more serves no mount, and must not keep the next mount out.
bool ending(const std::string& pid) {
  std::string stat;
  {
    char buf[1024];
    const int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return true;
    stat.assign(buf, static_cast<size_t>(n));
  }
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return true;
  // After the name: state ppid pgrp session tty_nr tpgid flags.
  char state = 0;
  unsigned long flags = 0;
  if (std::sscanf(stat.c_str() + paren + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return true;
  constexpr unsigned long kExiting = 0x4;
  if (state == 'Z' || state == 'X' || (flags & kExiting) != 0) return true;
  FILE* f = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (f == nullptr) return true;
  bool killed = false;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long mask = 0;
    if (std::sscanf(line, "ShdPnd: %llx", &mask) == 1 && (mask & (1ULL << (SIGKILL - 1))) != 0) killed = true;
  }
  std::fclose(f);
  return killed;
}

// What a device word names, for comparing two of them: a device node by the
// device it stands for, another file by its inode, a missing one by its path.
// A relative word is taken in `cwd`, the folder of the process that gave it.
std::string device_key(const std::string& word, const std::string& cwd) {
  std::string path = word;
  if (!path.empty() && path[0] != '/') path = cwd + "/" + path;
  path = jex::platform::host_path(jex::platform::system_path(path));
  struct stat st;
  char key[96];
  if (stat(path.c_str(), &st) != 0) return "path:" + path;
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
    std::snprintf(key, sizeof key, "node:%c:%u:%u", S_ISBLK(st.st_mode) ? 'b' : 'c', major(st.st_rdev),
                  minor(st.st_rdev));
  else
    std::snprintf(key, sizeof key, "file:%lu:%lu", static_cast<unsigned long>(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
  return key;
}

}  // namespace

int already_mount_check2(int argc, char** argv, pid_t* other) {
  const CommandLine mine = scan_command_line(argc, argv);
  // Without a device there is nothing to compare; the option parser says
  // what is wrong with the command line.
  if (mine.device == nullptr) return 0;
  char cwd[PATH_MAX];
  const std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  const std::string key = device_key(mine.device, here);
  const std::string self = std::to_string(getpid());
  const std::string program = program_name("self");
  if (program.empty()) return 0;

  std::vector<std::string> lines;
  pid_t first = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string pid = e->d_name;
    if (pid == self || program_name(pid) != program || ending(pid)) continue;
    std::vector<std::string> words = command_words(pid);
    if (words.empty()) continue;
    std::vector<char*> v;
    for (std::string& w : words) v.push_back(w.data());
    const CommandLine theirs = scan_command_line(static_cast<int>(v.size()), v.data());
    if (theirs.device == nullptr) continue;
    char dir[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + pid + "/cwd").c_str(), dir, sizeof dir - 1);
    const std::string their_cwd = n > 0 ? std::string(dir, static_cast<size_t>(n)) : "/";
    if (device_key(theirs.device, their_cwd) != key) continue;
    std::string text = pid;
    for (const std::string& w : words) text += " " + w;
    lines.push_back(text);
    if (first == 0) first = static_cast<pid_t>(std::stol(pid));
  }
  closedir(d);
  if (lines.empty()) return 0;
  MLOG(kErr, "ps_cnt: %d", static_cast<int>(lines.size()) + 1);
  for (const std::string& l : lines) MLOG(kErr, "Prosses : %s", l.c_str());
  if (other != nullptr) *other = first;
  return 1;
}

namespace {

constexpr long kFusectlMagic = 0x65735543;

// True once `path` is gone, waiting up to `limit_ms`.
bool gone_within(const std::string& path, int limit_ms) {
  for (int waited = 0;; waited += 100) {
    if (access(path.c_str(), F_OK) != 0) return true;
    if (waited >= limit_ms) return false;
    usleep(100 * 1000);
  }
}

}  // namespace

int abort_dead_connection(const char* device, std::string& cause) {
  struct stat st;
  if (device == nullptr || stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  // A mount of a block device names its connection after the device number
  // as the kernel encodes it.
  const unsigned id = (major(st.st_rdev) << 20) | minor(st.st_rdev);
  const std::string dir = jex::platform::host_path("/sys/fs/fuse/connections");
  bool mounted_here = false;
  struct statfs sf;
  if (statfs(dir.c_str(), &sf) != 0 || sf.f_type != kFusectlMagic) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (mount("fusectl", dir.c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      MLOG(kWarn, "fusectl mount failed. err=%d", errno);
      return 0;
    }
    mounted_here = true;
  }
  int result = 0;
  const std::string conn = dir + "/" + std::to_string(id);
  if (access(conn.c_str(), F_OK) == 0) {
    MLOG(kErr, "fuse connection %u of %s has no mount program: abort", id, device);
    const int fd = open((conn + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "1", 1) != 1) MLOG(kErr, "fuse connection %u abort failed. err=%d", id, errno);
    if (fd >= 0) close(fd);
    // The superblock goes with the last file or process that holds it; the
    // aborted connection lets them all end at once.
    if (gone_within(conn, 5000)) {
      MLOG(kWarn, "fuse connection %u is gone", id);
    } else {
      MLOG(kErr, "fuse connection %u is still held", id);
      cause = std::string("A previous mount of ") + device + " lost its mount program and is still held by open " +
              "files (FUSE connection " + std::to_string(id) + ", now aborted). Close them and mount again.";
      result = -1;
    }
  }
  if (mounted_here) umount2(dir.c_str(), MNT_DETACH);
  return result;
}

std::string check_mount_point(struct fuse_args* args) {
  char* mountpoint = nullptr;
  int multithreaded = 0, foreground = 0;
  struct fuse_args copy = FUSE_ARGS_INIT(0, nullptr);
  for (int i = 0; args != nullptr && i < args->argc; ++i) fuse_opt_add_arg(&copy, args->argv[i]);
  std::string reason = "FUSE could not mount the volume.";
  if (fuse_parse_cmdline(&copy, &mountpoint, &multithreaded, &foreground) != 0 || mountpoint == nullptr) {
    MLOG(kErr, "check_mount_point missing mountpoint parameter");
    fuse_opt_free_args(&copy);
    std::free(mountpoint);
    return reason;
  }
  MLOG(kDebg, "check_mount_point mountpoint: %s", mountpoint);
  struct stat st;
  if (stat(mountpoint, &st) != 0) {
    MLOG(kErr, "check_mount_point failed to access mountpoint %s: %s", mountpoint, std::strerror(errno));
    reason = std::string("The mount point cannot be reached: ") + std::strerror(errno) + ".";
  } else if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(mountpoint);
    if (d == nullptr) {
      MLOG(kErr, "check_mount_point open mountpoint for reading: %s", std::strerror(errno));
    } else {
      bool empty = true;
      while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          empty = false;
          break;
        }
      }
      closedir(d);
      if (!empty) {
        MLOGC(kErr, kOperatorEvent, "Cannot be mounted because a folder or file exists under the mount point.");
        MLOGC(kErr, kOperatorEvent, "Mount point is %s", mountpoint);
        reason = "Cannot be mounted because a folder or file exists under the mount point.";
      }
    }
  } else if (st.st_size != 0) {
    MLOGC(kErr, kOperatorEvent, "Cannot be mounted because a folder or file exists under the mount point.");
    MLOGC(kErr, kOperatorEvent, "Mount point is %s", mountpoint);
    reason = "Cannot be mounted because a folder or file exists under the mount point.";
  }
  std::free(mountpoint);
  fuse_opt_free_args(&copy);
  return reason;
}
