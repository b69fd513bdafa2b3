// Process queries answered from /proc/<pid>/stat. A process handle is the
// process's start time (1 when that is 0), so a handle taken for a pid no
// longer matches once the pid belongs to another process; null means none.
#pragma once

#include "jexkern/kern_base.h"

struct proc_stat_info {
  char state;          // 'R', 'S', 'Z', ...
  int32_t ppid;
  uint64_t starttime;  // clock ticks after boot
};

JEXKERN_BEGIN_DECLS

// 0, or -1 when /proc/<pid>/stat cannot be opened, read or parsed.
JEXKERN_EXPORT int read_proc_info(int pid, struct proc_stat_info* info);
// The handle, or null for a process that cannot be read or is a zombie.
JEXKERN_EXPORT proc_t proc_find(int pid);
JEXKERN_EXPORT int proc_rele(proc_t p);     // 0
JEXKERN_EXPORT int proc_exiting(proc_t p);  // 0: never reported as exiting
// The parent's pid, or 0 for a process that cannot be read or is a zombie.
JEXKERN_EXPORT int get_ppid(int pid);
// Every process is named "Application" (copied as strncpy does).
JEXKERN_EXPORT void proc_name(int pid, char* buf, int size);
JEXKERN_EXPORT void proc_selfname(char* buf, int size);
// No signal is sent.
JEXKERN_EXPORT void proc_signal(int pid, int signum);

JEXKERN_END_DECLS
