/*
 * Runs host programs for the checks: systemCmd redirects the program's path through hostFile, runs
 * it and returns its lines and exit status, and shown renders the same vector for the log.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "SystemCheckLog.h"
#include "Util.h"
#include "jex/platform/paths.h"

namespace WqdUtilityLib::syscheck {

std::string hostFile(const std::string& path) {
  const std::string root = jex::platform::jex_root();
  if (!root.empty()) {
    const std::string placed = root + path;
    if (::access(placed.c_str(), F_OK) == 0) return placed;
  }
  return path;
}

std::string shown(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

int systemCmd(const std::vector<std::string>& argv, std::vector<std::string>& lines) {
  lines.clear();
  if (argv.empty()) return -1;
  std::vector<std::string> resolved = argv;
  resolved[0] = hostFile(argv[0]);
  std::vector<std::string> raw;
  const int status = runProgram(resolved, &raw);
  if (status < 0) {
    SC_LOG(LEVEL_I, L"popen failed %hs", shown(argv).c_str());
    return -1;
  }
  for (auto& l : raw) lines.push_back(l + "\n");
  // A program ended by a signal has no exit status, so it counts as not run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace WqdUtilityLib::syscheck
