// Captures the logging calls of the core in place of the logger.
#pragma once

#include <string>
#include <vector>

namespace udffs_test {

struct LogLine {
  int level;
  int module;
  std::string function;
  std::string text;
};

// Every record since the last clear, in order.
std::vector<LogLine>& log_lines();
// Texts of the records at `level` only.
std::vector<std::string> texts_at(int level);
// Highest level the spy admits (CheckLogLevel_syslog_jexlog); 7 by default.
void set_log_threshold(int level);

}  // namespace udffs_test
