// Small process functions: time-zone text, operating-system line, program path.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "jexlogger.h"
#include "logger_internal.h"

namespace {
std::mutex g_os_mu;
char g_os_line[256];  // kept once non-empty
}  // namespace

extern "C" int getTimezone(char* buffer, unsigned size) {
  struct timespec ts = jex::logger::now();
  struct tm tm {};
  ::localtime_r(&ts.tv_sec, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  unsigned long a = static_cast<unsigned long>(off < 0 ? -off : off);
  return std::snprintf(buffer, size, "UTC%c%lu:%02lu", sign, a / 3600, (a % 3600) / 60);
}

extern "C" const char* getOSVersion(void) {
  std::lock_guard<std::mutex> g(g_os_mu);
  if (g_os_line[0] != '\0') return g_os_line;
  // A host file (often a link to the distribution's own release file).
  if (FILE* f = std::fopen("/etc/redhat-release", "re")) {
    char line[sizeof g_os_line] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) {
      line[std::strcspn(line, "\r\n")] = '\0';
      std::memcpy(g_os_line, line, sizeof line);
    }
    std::fclose(f);
  }
  return g_os_line;
}

extern "C" void getProcName(int pid, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  buffer[0] = '\0';
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, buffer, static_cast<size_t>(size - 1));
  ::close(fd);
  buffer[n > 0 ? n : 0] = '\0';  // the first NUL of cmdline ends the program path
}
