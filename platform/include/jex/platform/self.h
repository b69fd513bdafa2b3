// The calling process's own ids, asked of the kernel once per process.
//
// The file system compares the caller of nearly every request with itself;
// a system call for each comparison is wasted, since these never change
// within a process (nothing here changes its ids). A forked child asks
// again.
#pragma once

#include <sys/types.h>

namespace jex::platform {

pid_t self_pid();
uid_t self_euid();
gid_t self_egid();

}  // namespace jex::platform
