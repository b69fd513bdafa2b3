// Logging of the core: every record goes through the logger's WriteLogA
// family, which the mount process resolves by name.
#pragma once

#include <jexlogger.h>

#include "kvxudfsr/lists.h"

namespace kvxudfsr {

enum LogLevel { kErr = 3, kWarn = 4, kNoti = 5, kInfo = 6, kDebg = 7 };
enum LogModule { kModFs = 0, kModJexc = 10 };
enum LogComment { kEnter = 0, kLeave = 1, kTrace = 2, kMessage = 3 };

}  // namespace kvxudfsr

#define KVX_LOG(level, module, ...)                                                                  \
  (CheckLogLevel_syslog_jexlog(level) ? WriteLogA((level), (module), ::kvxudfsr::kMessage, __func__, \
                                                  __LINE__, get_current_thread(), __VA_ARGS__)       \
                                      : (void)0)
// A message in the name of a caller: helpers that log for their callers take
// the caller's function and line (__builtin_FUNCTION(), __builtin_LINE()).
#define KVX_LOG_AS(function, line, level, module, ...)                                                 \
  (CheckLogLevel_syslog_jexlog(level) ? WriteLogA((level), (module), ::kvxudfsr::kMessage, (function), \
                                                  (line), get_current_thread(), __VA_ARGS__)           \
                                      : (void)0)
#define KVX_ENTER()                                                                                        \
  (CheckLogLevel_syslog_jexlog(::kvxudfsr::kInfo)                                                          \
       ? WriteLogANoMessage(::kvxudfsr::kInfo, ::kvxudfsr::kModFs, ::kvxudfsr::kEnter, __func__, __LINE__, \
                            get_current_thread())                                                          \
       : (void)0)
#define KVX_LEAVE()                                                                                        \
  (CheckLogLevel_syslog_jexlog(::kvxudfsr::kInfo)                                                          \
       ? WriteLogANoMessage(::kvxudfsr::kInfo, ::kvxudfsr::kModFs, ::kvxudfsr::kLeave, __func__, __LINE__, \
                            get_current_thread())                                                          \
       : (void)0)
// A failed internal condition, logged with the text of the condition itself.
#define KVX_COND_FAILED(text) KVX_LOG(::kvxudfsr::kErr, ::kvxudfsr::kModFs, "%s\n", text)
