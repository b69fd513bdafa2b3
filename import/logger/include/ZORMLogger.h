// The administration programs' log writer: one line layout for every tool,
// written through the process's log file manager.
#pragma once

#include <cstdint>
#include <string>

namespace ZORMLogger {

// Level of one line; its letter opens the line. 5-7 are operator events.
enum LOG_LEVEL : int {
  LEVEL_D = 1,
  LEVEL_I = 2,
  LEVEL_W = 3,
  LEVEL_E = 4,
  LEVEL_EVENT1 = 5,
  LEVEL_EVENT2 = 6,
  LEVEL_EVENT3 = 7,
};

// Log file family of the process (setCategory) or calling layer (WriteLog).
enum TARGET_MODULE : int {
  MODULE_USERAGENT = 0,
  MODULE_COMMAND = 1,
  MODULE_JEXUTILITY = 2,
  MODULE_JEXLIB = 4,
  MODULE_JEXCLI = 6,
};

struct UserSettings {
  std::wstring version = L"3.0.0";
  uint32_t maxLogFileNum = 32;
  uint32_t logLevel = 1;
  uint32_t maxLogFileSize = 10485760;
};

// The longest line in wide characters.
constexpr size_t kMaxLineLength = 4096;

void WriteLog(int ignored, LOG_LEVEL level, TARGET_MODULE module, const wchar_t* source, const char* function,
              int line, const wchar_t* format, ...);

bool setCategory(TARGET_MODULE category);
TARGET_MODULE getCategory();
void setDriveLetter(const std::wstring& drive);
void setSvcDriveLetter(wchar_t letter);
void setUserSetting(const UserSettings& settings);
UserSettings& getUserSetting();

// Set by the log file manager's destructor: nothing is written any more.
void setFinished();

// Letter of a level ('?' outside 1-7).
wchar_t levelLetter(LOG_LEVEL level);

// The prefix of a line (time, process, source, line, function, drive).
std::wstring makePreFixMsg(const struct timeval& now, LOG_LEVEL level, const wchar_t* source, const char* function,
                           int line);

int SWPRINTF(wchar_t* buffer, size_t count, const wchar_t* format, ...);
template <size_t N>
int SWPRINTF(wchar_t (&buffer)[N], const wchar_t* format, auto... args) {
  return SWPRINTF(buffer, N, format, args...);
}

std::wstring formatString(const wchar_t* format, const char* value);
std::wstring formatString(const wchar_t* format, const wchar_t* value);
std::wstring formatLetter(const wchar_t* format, const char& value);
std::wstring formatLetter(const wchar_t* format, const wchar_t& value);
std::wstring formatUint32(const wchar_t* format, uint32_t value);
std::wstring formatLong(const wchar_t* format, int64_t value);
std::wstring formatInt(const wchar_t* format, int32_t value);
std::wstring formatDate(const wchar_t* format, int32_t a, int32_t b, int32_t c);
std::wstring L_TOTAL_NUMBER_OF_BYTES(uint64_t bytes);

}  // namespace ZORMLogger

// Wide path of the calling source file, as WriteLog wants it.
#define ZORM_WIDEN2(x) L##x
#define ZORM_WIDEN(x) ZORM_WIDEN2(x)
#define ZORM_LOG(level, module, ...) \
  ::ZORMLogger::WriteLog(1, (level), (module), ZORM_WIDEN(__FILE__), __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
