/*
 * Reads process and mount state straight from /proc, keeping nothing between calls. The process
 * list and the search for a mount's users both start from a snapshot of the numeric /proc entries
 * and then open each one, so a process may end in between. Failed reads come back as empty
 * strings, which drop that process or link from the result instead of stopping the scan.
 */
#include "ProcScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace WqdUtilityLib::volume {

namespace {

// Reads until read() returns 0 or fails, because /proc files report no usable size beforehand.
std::string readSmallFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string linkOf(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The added slash keeps siblings apart: for /run/a, /run/a/f matches but /run/ab does not.
bool onMount(const std::string& link, const std::string& mountPath) {
  return link == mountPath || link.compare(0, mountPath.size() + 1, mountPath + "/") == 0;
}

std::vector<pid_t> pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return out;
}

}  // namespace

bool readProcess(pid_t pid, ProcessEntry& entry) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = readSmallFile(dir + "/stat");
  // The name may itself hold spaces or parentheses, so it runs from the first '(' to the last ')':
  // "12 (a) b) S" gives "a) b" and state S.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  entry.pid = pid;
  entry.comm = stat.substr(open + 1, close - open - 1);
  entry.zombie = stat.size() > close + 2 && stat[close + 2] == 'Z';
  entry.args.clear();
  const std::string cmdline = readSmallFile(dir + "/cmdline");
  size_t start = 0;
  while (start < cmdline.size()) {
    // Arguments are separated by zero bytes, and empty ones are kept.
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    entry.args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> out;
  for (pid_t p : pids()) {
    ProcessEntry e;
    if (readProcess(p, e)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> usersOf(const std::string& mountPath, const std::vector<pid_t>& ignored) {
  std::vector<std::string> out;
  // With an empty path the prefix would be "/", which matches every absolute link.
  if (mountPath.empty()) return out;
  for (pid_t p : pids()) {
    if (std::find(ignored.begin(), ignored.end(), p) != ignored.end()) continue;
    const std::string dir = "/proc/" + std::to_string(p);
    std::vector<std::string> links = {linkOf(dir + "/cwd"), linkOf(dir + "/root"), linkOf(dir + "/exe")};
    if (DIR* d = ::opendir((dir + "/fd").c_str())) {
      while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') links.push_back(linkOf(dir + "/fd/" + e->d_name));
      ::closedir(d);
    }
    for (const auto& l : links)
      if (onMount(l, mountPath)) out.push_back("pid=" + std::to_string(p) + " " + l);
  }
  return out;
}

// Compares the path exactly as text; empty means not mounted or an unreadable table.
std::string mountTypeAt(const std::string& mountPath) {
  std::string type;
  FILE* fp = ::setmntent("/proc/mounts", "r");
  if (fp == nullptr) return type;
  mntent entry{};
  char buf[8192];
  while (::getmntent_r(fp, &entry, buf, sizeof buf) != nullptr)
    if (mountPath == entry.mnt_dir) type = entry.mnt_type;  // the last one is on top
  ::endmntent(fp);
  return type;
}

}  // namespace WqdUtilityLib::volume
