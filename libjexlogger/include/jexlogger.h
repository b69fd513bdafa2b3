// Leveled log records of the file-system half: one call builds a record
// header + message and routes it to syslog and/or the rotating log files under
// the log directory, as the packed level word decides.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <string>
#else
#include <stdbool.h>
#include <stddef.h>
#endif

#if defined(__GNUC__)
#define JEXLOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define JEXLOG_EXPORT __attribute__((visibility("default")))
#else
#define JEXLOG_PRINTF(fmt, args)
#define JEXLOG_EXPORT
#endif

// Default packed level word: syslog on up to NOTI, log file on up to NOTI.
#define JEXLOG_DEFAULT_LEVEL_WORD 0x01050105
// Comment bit that marks an operator event ("<FA>[serial]" before the message).
#define JEXLOG_OPERATOR_EVENT 0x8000

#ifdef __cplusplus
extern "C" {
#endif

// One record. `level` is a syslog priority (0-7), `module` a LogFunc::ModuleName,
// `comment` a LogFunc::CommentType, optionally | JEXLOG_OPERATOR_EVENT. The
// message is cut to 1023 characters. Never reports failure.
JEXLOG_EXPORT void WriteLogA(int level, int module, int comment, const char* function, int line,
                             unsigned thread, const char* format, ...) JEXLOG_PRINTF(7, 8);

// Header-only record (entry and exit traces).
JEXLOG_EXPORT void WriteLogANoMessage(int level, int module, int comment, const char* function,
                                      int line, unsigned thread);

// True when a record of `level` would reach syslog or the log file. The
// logging macros ask first, so that a record that is off costs no argument
// evaluation (thread ids, formatting).
JEXLOG_EXPORT bool CheckLogLevel_syslog_jexlog(int level);

// Level of an agent record's level code: 1 DEBG, 2 INFO, 3 WARN, 4 ERR_,
// anything else INFO.
static inline int JexLogLevelOfCode(int code) {
  return code == 1 ? 7 : code == 3 ? 4 : code == 4 ? 3 : 6;
}

// Stores and decodes a new packed level word; GetLogLevel returns the word.
JEXLOG_EXPORT void SetLogLevel(int word);
JEXLOG_EXPORT int GetLogLevel(void);

// Serial shown at the head of every record ("UNKNOWN" until set).
JEXLOG_EXPORT void Logger_SetProductSerialNo(const char* serial);

// Local offset from UTC as "UTC+9:00"; returns what snprintf returns.
JEXLOG_EXPORT int getTimezone(char* buffer, unsigned size);

// First line of /etc/redhat-release, kept once non-empty; "" when missing.
JEXLOG_EXPORT const char* getOSVersion(void);

// Program path of process `pid` (its cmdline up to the first NUL), cut to size.
JEXLOG_EXPORT void getProcName(int pid, char* buffer, int size);

#ifdef __cplusplus
}  // extern "C"

class JEXLOG_EXPORT LogFunc {
 public:
  // Syslog priorities; the tag is what the record header shows.
  enum LogLevel {
    LV_EMGN = 0,  // "EMGN"
    LV_ALET = 1,  // "ALET"
    LV_CRIT = 2,  // "CRIT"
    LV_ERR = 3,   // "ERR_"
    LV_WARN = 4,  // "WARN"
    LV_NOTI = 5,  // "NOTI"
    LV_INFO = 6,  // "INFO"
    LV_DEBG = 7,  // "DEBG"
  };

  enum ModuleName {
    MOD_FS = 0,     // "FS__" file system core
    MOD_DRV = 1,    // "DRV_" driver library
    MOD_CORE = 2,   // "CORE"
    MOD_PROT = 3,   // "PROT"
    MOD_USER = 4,   // "USER"
    MOD_WRIT = 5,   // "WRIT"
    MOD_SDKC = 6,   // "SDKC"
    MOD_LIBW = 7,   // "LIBW"
    MOD_LOGG = 8,   // "LOGG"
    MOD_CONF = 9,   // "CONF" per-device settings file and semaphores
    MOD_JEXC = 10,  // "JEXC" global settings table, core, agents
    MOD_FUSE = 11,  // "FUSE" mount program and kernel-interface emulation
    MOD_MNT = 12,   // "_MNT"
    MOD_RMNT = 13,  // "RMNT"
  };

  enum CommentType {
    CMT_ENTRY = 0,    // "++++" function entry
    CMT_EXIT = 1,     // "----" function exit
    CMT_TRACE = 2,    // "++--" one-line trace
    CMT_MESSAGE = 3,  // "****" ordinary message
    CMT_BLANK = 4,    // "    "
    CMT_OPERATOR_EVENT = JEXLOG_OPERATOR_EVENT,
  };

  // Wide-format records of the agents. `levelCode`: 1 DEBG, 2 INFO, 3 WARN,
  // 4 ERR_, anything else INFO. The message is cut to 1023 wide characters.
  static void WriteLogUA(int levelCode, ModuleName module, CommentType comment, const char* function,
                         int line, unsigned thread, const wchar_t* format, ...);
  static void WriteLogW(LogLevel level, ModuleName module, CommentType comment,
                        const wchar_t* function, int line, unsigned thread, const wchar_t* format, ...);

  // "[serial] MODU{LEVL} TID[%08x] MARK[function:line] "
  static std::string makeHeaderMsg(int level, int module, int comment, const char* function, int line,
                                   unsigned thread);
  static const char* logLevelToStr(int level);
  static const char* logModuleNameToStr(int module);
  static const char* logCommentToStr(int comment);

  // Wide to multibyte in the process's LC_CTYPE; stops at the first character
  // that cannot be converted.
  static std::string logwcs2mbs(const wchar_t* text);
};

// Wide formatting helpers (printf-style directives, Boost.Format semantics).
// A format that does not match its argument throws boost::io::format_error.
class JEXLOG_EXPORT ZORMLogger {
 public:
  static std::wstring formatLetter(const wchar_t* format, const char& value);
  static std::wstring formatLetter(const wchar_t* format, const wchar_t& value);
  static std::wstring formatString(const wchar_t* format, const char* value);
  static std::wstring formatString(const wchar_t* format, const wchar_t* value);
  static std::wstring formatUint32(const wchar_t* format, unsigned value);
  static std::wstring formatLong(const wchar_t* format, long value);
  static std::wstring formatInt(const wchar_t* format, int value);
  static std::wstring formatDate(const wchar_t* format, int year, int month, int day);
};

#endif  // __cplusplus
