/*
 * Keeps the logging calls as records in one process-wide list that tests read back whole or by
 * level. The threshold only answers the level check; the write functions record whatever reaches
 * them.
 */
#include "log_spy.h"

#include <cstdarg>
#include <cstdio>

namespace udffs_test {
namespace {
int g_threshold = 7;
}

std::vector<LogLine>& log_lines() {
  // Built on first use, so logging during static initialisation also finds a live list.
  static std::vector<LogLine> lines;
  return lines;
}

std::vector<std::string> texts_at(int level) {
  std::vector<std::string> out;
  for (const auto& l : log_lines())
    if (l.level == level) out.push_back(l.text);
  return out;
}

void set_log_threshold(int level) { g_threshold = level; }

}  // namespace udffs_test

extern "C" void WriteLogA(int level, int module, int, const char* function, int, unsigned, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 1023 characters.
  std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  udffs_test::log_lines().push_back({level, module, function ? function : "", buf});
}

extern "C" void WriteLogANoMessage(int level, int module, int, const char* function, int, unsigned) {
  udffs_test::log_lines().push_back({level, module, function ? function : "", ""});
}

extern "C" bool CheckLogLevel_syslog_jexlog(int level) { return level <= udffs_test::g_threshold; }
