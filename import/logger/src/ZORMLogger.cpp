/*
 * Builds one log line from a call and hands it to the shared LogFileManager. WriteLog takes the
 * time, gets the manager, asks it whether the level and module are wanted, then joins the prefix
 * from makePreFixMsg with the formatted message and flattens the result to a single bounded line.
 * The setters fill process-wide variables that the prefix reads, and no lock guards them here. The
 * category has to be set before the first line, because setCategory refuses once a manager exists.
 */
#include "ZORMLogger.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <vector>

#include <boost/format.hpp>

#include "LogFileManager.h"

namespace ZORMLogger {
namespace {

TARGET_MODULE g_Category = MODULE_USERAGENT;
std::wstring g_strDriveLetter;
std::wstring g_strSvcDriveLetterPrefix;
UserSettings g_user_setting;
bool finished = false;

// Both tables are indexed by level - 1: level 5 gives the letter '1' and a 1 in kNoProcess, so its
// line carries no process part.
constexpr wchar_t kLetters[] = L"DIWE123";
constexpr unsigned char kNoProcess[] = {0, 0, 0, 0, 1, 1, 1};

bool noProcessPart(LOG_LEVEL level) { return level >= 1 && level <= 7 && kNoProcess[level - 1] != 0; }

bool isTrailingBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f'; }

}  // namespace

wchar_t levelLetter(LOG_LEVEL level) { return level >= 1 && level <= 7 ? kLetters[level - 1] : L'?'; }

void setFinished() { finished = true; }

bool setCategory(TARGET_MODULE category) {
  if (LogFileManager::isCreateInstance()) return false;
  g_Category = category;
  return true;
}

TARGET_MODULE getCategory() { return g_Category; }

void setDriveLetter(const std::wstring& drive) { g_strDriveLetter = drive; }

// The pid is put into the text now and not read again for each line: letter K and pid 1234 give
// "[K:00001234] ".
void setSvcDriveLetter(wchar_t letter) {
  g_strSvcDriveLetterPrefix = (boost::wformat(L"[%lC:%08d] ") % letter % static_cast<int>(::getpid())).str();
}

void setUserSetting(const UserSettings& settings) { g_user_setting = settings; }

UserSettings& getUserSetting() { return g_user_setting; }

int SWPRINTF(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vswprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}

std::wstring makePreFixMsg(const struct timeval& now, LOG_LEVEL level, const wchar_t* source, const char* function,
                           int line) {
  struct tm lt {};
  time_t secs = now.tv_sec;
  ::localtime_r(&secs, &lt);
  wchar_t time_part[64];
  SWPRINTF(time_part, L"[%lc] [%02hu:%02hu:%02hu:%03hu.000] ", static_cast<wint_t>(levelLetter(level)),
           static_cast<unsigned short>(lt.tm_hour), static_cast<unsigned short>(lt.tm_min),
           static_cast<unsigned short>(lt.tm_sec), static_cast<unsigned short>(now.tv_usec / 1000));
  std::wstring p = time_part;
  bool process = !noProcessPart(level);
  // The service prefix, when set, stands in place of the PID text and also suppresses the DRV part
  // further down.
  if (process) {
    if (!g_strSvcDriveLetterPrefix.empty()) {
      p += g_strSvcDriveLetterPrefix;
    } else {
      p += L"PID:" + std::to_wstring(::getpid()) + L" ";
    }
  }
  if (source != nullptr) {
    const wchar_t* slash = std::wcsrchr(source, L'/');
    p += slash != nullptr ? slash + 1 : source;
  }
  if (line != 0) p += L":" + std::to_wstring(line);
  if (p.back() != L' ') p += L' ';
  if (function != nullptr) {
    // Narrow text under the process's character locale, as "%s" does.
    std::vector<wchar_t> buf(std::strlen(function) + 8);
    std::wstring f;
    for (;;) {
      int n = std::swprintf(buf.data(), buf.size(), L"%s() ", function);
      if (n >= 0) {
        f.assign(buf.data(), n);
        break;
      }
      // A negative result can also mean bytes that the locale cannot convert, which no larger
      // buffer cures, so growth stops here and the line goes without its function name.
      if (buf.size() > 4 * kMaxLineLength) break;
      buf.resize(buf.size() * 2);
    }
    p += f;
  }
  if (process && g_strSvcDriveLetterPrefix.empty() && !g_strDriveLetter.empty()) {
    p += L"DRV[" + g_strDriveLetter + L":] ";
  }
  return p;
}

void WriteLog(int, LOG_LEVEL level, TARGET_MODULE module, const wchar_t* source, const char* function, int line,
              const wchar_t* format, ...) {
  // Callers log a failure and then look at errno: writing the line (taking
  // the lock, making its folder) must leave it as it was.
  struct ErrnoKept {
    int value = errno;
    // Declared ahead of the manager pointer, this object is destroyed after it, so errno is
    // restored last on every return path.
    ~ErrnoKept() { errno = value; }
  } kept;
  // Taken before the manager is fetched, so the stamp is the time of the call and not of the
  // write.
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  if (finished) return;
  std::shared_ptr<LogFileManager> manager;
  try {
    manager = LogFileManager::getInstance();
  } catch (...) {
    // A manager that cannot start drops the line; the next line retries.
    return;
  }
  if (!manager || !manager->isOutput(level, module)) return;

  std::wstring text = makePreFixMsg(now, level, source, function, line);
  if (text.size() <= kMaxLineLength && format != nullptr) {
    size_t room = kMaxLineLength + 1 - text.size();
    // Zero-filled, so the text ends properly even when formatting stops early.
    std::vector<wchar_t> msg(room, L'\0');
    va_list ap;
    va_start(ap, format);
    int n = std::vswprintf(msg.data(), room, format, ap);
    va_end(ap);
    // A message longer than its room is cut: what fitted stays.
    if (n < 0) msg[room - 1] = L'\0';
    text += msg.data();
  }
  // Breaks turn into blanks before the trailing blanks are stripped, so a message ending in a
  // newline leaves nothing behind: "b\n" ends as "b".
  for (auto& c : text)
    if (c == L'\r' || c == L'\n') c = L' ';
  while (!text.empty() && isTrailingBlank(text.back())) text.pop_back();
  // Still needed after the bounded message, because a long source or function name can make the
  // prefix alone pass the limit.
  if (text.size() > kMaxLineLength) text.resize(kMaxLineLength);
  manager->writeLog(now, text);
}

}  // namespace ZORMLogger
