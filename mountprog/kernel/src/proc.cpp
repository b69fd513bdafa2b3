// Process queries over /proc/<pid>/stat. Each call reads /proc afresh.
#include "jexkern/kern_proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "jex/platform/paths.h"
#include "klog.h"

using namespace jexkern;

namespace {

const char kProcName[] = "Application";

// Reads the stat line of `pid`; logs the failure as read_proc_info does.
int read_stat(int pid, struct proc_stat_info* info, const char* function) {
  *info = proc_stat_info{};
  char rel[64];
  std::snprintf(rel, sizeof rel, "/proc/%d/stat", pid);
  const std::string path = jex::platform::host_path(rel);  // host-owned: not redirected
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    WriteLogA(kErr, kModuleFuse, kMessage, function, __LINE__, current_thread(),
              "cannot open %s %s", path.c_str(), std::strerror(e));
    return -1;
  }
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) {
    WriteLogA(kErr, kModuleFuse, kMessage, function, __LINE__, current_thread(),
              "cannot read %s %s", path.c_str(), std::strerror(e));
    WriteLogA(kErr, kModuleFuse, kMessage, function, __LINE__, current_thread(),
              "cannot read %s", path.c_str());
    return -1;
  }
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: parse after the last ')'.
  char* close = std::strrchr(buf, ')');
  if (close == nullptr) {
    WriteLogA(kErr, kModuleFuse, kMessage, function, __LINE__, current_thread(),
              "%s info is wrong", path.c_str());
    return -1;
  }
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  char state = 0;
  int ppid = 0;
  unsigned long long start = 0;
  int got = std::sscanf(close + 1,
                        " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                        "%*s %llu",
                        &state, &ppid, &start);
  if (got != 3) {
    WriteLogA(kErr, kModuleFuse, kMessage, function, __LINE__, current_thread(),
              "%s info is wrong", path.c_str());
    return -1;
  }
  info->state = state;
  info->ppid = ppid;
  info->starttime = start;
  return 0;
}

// Reads `pid` for proc_find and get_ppid: false for an unreadable process or
// a zombie, with the messages both share.
bool live_process(int pid, struct proc_stat_info* info, const char* function) {
  char name[128];
  if (read_stat(pid, info, function) != 0) {
    getProcName(pid, name, sizeof name);
    WriteLogA(kErr, kModuleFuse, kMessage, function, __LINE__, current_thread(),
              "<FS>cannot read process info (Process=%s pid=%d)", name, pid);
    return false;
  }
  if (info->state == 'Z') {
    getProcName(pid, name, sizeof name);
    WriteLogA(kWarn, kModuleFuse, kMessage, function, __LINE__, current_thread(),
              "<FS>process state is ZOMBIE (Process=%s pid=%d)", name, pid);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int read_proc_info(int pid, struct proc_stat_info* info) {
  if (info == nullptr) {
    KLOG_INVALID();
    return -1;
  }
  return read_stat(pid, info, __PRETTY_FUNCTION__);
}

proc_t proc_find(int pid) {
  KLOG_STUB(kDebg);
  struct proc_stat_info info;
  if (!live_process(pid, &info, __PRETTY_FUNCTION__)) return nullptr;
  if (info.starttime == 0) {
    KLOG(kWarn, "process start time is 0 (pid=%d)", pid);
    return reinterpret_cast<proc_t>(uintptr_t{1});
  }
  return reinterpret_cast<proc_t>(static_cast<uintptr_t>(info.starttime));
}

int proc_rele(proc_t) {
  KLOG_STUB(kDebg);
  return 0;
}

int proc_exiting(proc_t) {
  KLOG_STUB(kDebg);
  return 0;
}

int get_ppid(int pid) {
  KLOG_STUB(kDebg);
  struct proc_stat_info info;
  if (!live_process(pid, &info, __PRETTY_FUNCTION__)) return 0;
  return info.ppid;
}

void proc_name(int, char* buf, int size) {
  KLOG_STUB(kDebg);
  if (buf == nullptr) {
    KLOG_INVALID();
    return;
  }
  if (size <= 0) return;
  std::strncpy(buf, kProcName, static_cast<size_t>(size));
}

void proc_selfname(char* buf, int size) { proc_name(::getpid(), buf, size); }

void proc_signal(int, int) {}

}  // extern "C"
