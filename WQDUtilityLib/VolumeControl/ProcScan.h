// Processes and open files, read from /proc: no child program, nothing that
// could wait on a file system that no longer answers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace WqdUtilityLib::volume {

struct ProcessEntry {
  pid_t pid = 0;
  std::string comm;
  std::vector<std::string> args;
  bool zombie = false;
};

// Every process that can be read now.
std::vector<ProcessEntry> listProcesses();
// One process; false when it no longer exists.
bool readProcess(pid_t pid, ProcessEntry& entry);
// "pid=N path" for each working directory, root, program or open file of a
// process that lies on or below `mountPath`; the processes in `ignored` (the
// volume's own mount program, which opens its hidden files there) do not count.
std::vector<std::string> usersOf(const std::string& mountPath, const std::vector<pid_t>& ignored = {});
// The type of the mount table entry at `mountPath`; empty when none.
std::string mountTypeAt(const std::string& mountPath);

}  // namespace WqdUtilityLib::volume
