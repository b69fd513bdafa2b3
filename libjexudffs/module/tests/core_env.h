// The test process of the core's centre: a private JEX_ROOT whose log file
// takes every level, faults injected into the layers beneath by wrapping
// their calls, and a small stand-in for the process queries.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct vfs_fsentry;

namespace core_test {

// Everything written to the log files of this process so far.
std::string log_text();
// The operation-log records written so far, each from its "[" serial on,
// without the logger's header and line feed.
std::vector<std::string> oplog_records();

// Faults of the wrapped calls: a nonzero value is returned (null for the
// allocations) instead of calling the real one.
struct Faults {
  int fsadd = 0;
  int fsremove = 0;
  bool tag_alloc = false;
  bool lock_grp_alloc = false;
  int zormdev_init = 0;
  int metacache_init = 0;
  // What the last registration handed over.
  const vfs_fsentry* registered = nullptr;
  int fsadd_calls = 0;
  int fsremove_calls = 0;
};
Faults& faults();

// Process queries of a test: names and users by pid; a pid not listed falls
// back to the host's answers.
struct Processes {
  std::map<int, std::string> names;
  std::map<int, uid_t> uids;
  std::map<int, bool> alive;
};
Processes& processes();
// Puts the stand-in provider in place (undone at the end of each test).
void use_process_standin();

}  // namespace core_test
