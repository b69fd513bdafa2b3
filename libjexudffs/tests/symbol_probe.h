// Runs the symbol probe program on the built library: which of `names` the
// library exports when loaded the way the mount program loads it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace udffs_test {

struct ProbeResult {
  int status = -1;                     // exit status of the probe, 0 when the library loaded
  std::map<std::string, bool> found;   // name -> resolved
};

inline ProbeResult probe_exports(const std::vector<std::string>& names) {
  std::string cmd = std::string("'") + JEXUDFFS_SYMBOL_PROBE_PATH + "' '" + JEXUDFFS_LIBRARY_PATH + "'";
  for (const auto& n : names) cmd += " '" + n + "'";
  ProbeResult r;
  FILE* out = popen(cmd.c_str(), "r");
  if (out == nullptr) return r;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string s(line);
    if (s.size() < 3 || s[1] != ' ') continue;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    r.found[s.substr(2)] = s[0] == '1';
  }
  const int st = pclose(out);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace udffs_test
