// Duplicate-mount checks and mount-point diagnostics.
#define FUSE_USE_VERSION 29
#include "mount_checks.h"

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mount_log.h"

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

// The command line of a process as "ps ax" shows it: the arguments joined
// with blanks; empty for kernel threads, zombies and vanished processes.
std::string command_line(const char* pid) {
  // Plain reads: a process may end while it is read (ESRCH), which ends
  // the text, never the program.
  std::string raw;
  const std::string path = std::string("/proc/") + pid + "/cmdline";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return raw;
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

// The mount processes whose command line holds both words (each with a
// blank on either side), this one included. The process table is read
// directly: no shell, no ps.
std::vector<std::string> matching_processes(const std::string& a, const std::string& b) {
  std::vector<std::string> lines;
  DIR* d = opendir("/proc");
  if (d == nullptr) return lines;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmd = command_line(e->d_name);
    if (cmd.empty()) continue;
    const std::string padded = " " + cmd + " ";
    if (padded.find("jexudf") == std::string::npos) continue;
    // What the pipeline of the original left out: shells, sudo, grep.
    if (padded.find("sh -c") != std::string::npos || padded.find("sudo") != std::string::npos ||
        padded.find("grep") != std::string::npos)
      continue;
    if (padded.find(a) != std::string::npos && padded.find(b) != std::string::npos)
      lines.push_back(std::string(e->d_name) + " " + cmd);
  }
  closedir(d);
  return lines;
}

}  // namespace

int already_mount_check2(int argc, char** argv) {
  std::string a, b;
  for (int i = 0; i < argc && argv != nullptr && (a.empty() || b.empty()); ++i) {
    if (argv[i] == nullptr) continue;
    if (a.empty() && std::strstr(argv[i], "jexudf") != nullptr) a = std::string(" ") + argv[i] + " ";
    else if (b.empty() && std::strstr(argv[i], "/dev/") != nullptr) b = std::string(" ") + argv[i] + " ";
  }
  if (argc <= 0 || a.empty() || b.empty()) {
    for (int i = 0; i < argc && argv != nullptr; ++i)
      MLOG(kErr, "argv NG argv[%d]%s", i, argv[i] != nullptr ? argv[i] : "(null)");
    return 1;
  }
  std::vector<std::string> lines = matching_processes(a, b);
  if (lines.size() <= 1) return 0;
  MLOG(kErr, "ps_cnt: %d", static_cast<int>(lines.size()));
  for (const std::string& l : lines) MLOG(kErr, "Prosses : %s", l.c_str());
  return 1;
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
