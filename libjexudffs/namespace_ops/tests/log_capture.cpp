/*
 * Defines the logger's C entry points so that each call is turned into a record and appended to
 * one list, which tests copy out or empty. One mutex guards every access to that list.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace vnops_test {
namespace {
std::mutex g_mutex;
std::vector<Record>& records() {
  // Built on first use, so a record logged during static initialisation finds the list ready.
  static std::vector<Record> r;
  return r;
}
void add(int level, const char* function, std::string text) {
  std::lock_guard<std::mutex> g(g_mutex);
  records().push_back({level, function ? function : "", std::move(text)});
}
}  // namespace

std::vector<Record> captured() {
  std::lock_guard<std::mutex> g(g_mutex);
  return records();
}

void clear_captured() {
  std::lock_guard<std::mutex> g(g_mutex);
  records().clear();
}

}  // namespace vnops_test

extern "C" void WriteLogA(int level, int, int, const char* function, int, unsigned, const char* format, ...) {
  // A message longer than 2047 characters is cut there, since vsnprintf keeps the last byte for
  // the NUL.
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  vnops_test::add(level, function, buf);
}

extern "C" void WriteLogANoMessage(int level, int, int, const char* function, int, unsigned) {
  vnops_test::add(level, function, "");
}

// Every level counts as enabled, so a caller that asks first goes on to log.
extern "C" bool CheckLogLevel_syslog_jexlog(int) { return true; }
