// Log records of the write engine and its helpers: wide formats through the
// logger's agent entry, with the function, line and thread of the caller.
#pragma once

#include <jexlogger.h>

namespace UaLog {

// Level codes the agent entry takes.
enum Level { DEBG = 1, INFO = 2, WARN = 3, ERR = 4 };

// A short tag of the calling thread for the record header.
unsigned threadTag();

}  // namespace UaLog

// UA_LOG(UaLog::WARN, LogFunc::MOD_SDKC, L"text %ls", name)
#define UA_LOG(level, module, ...)                                                        \
  (CheckLogLevel_syslog_jexlog(JexLogLevelOfCode(level))                                  \
       ? LogFunc::WriteLogUA((level), (module), LogFunc::CMT_MESSAGE, __func__, __LINE__, \
                             ::UaLog::threadTag(), __VA_ARGS__)                           \
       : (void)0)
#define UA_LOG_SDKC(level, ...) UA_LOG((level), LogFunc::MOD_SDKC, __VA_ARGS__)
#define UA_LOG_LIBW(level, ...) UA_LOG((level), LogFunc::MOD_LIBW, __VA_ARGS__)
#define UA_LOG_JEXC(level, ...) UA_LOG((level), LogFunc::MOD_JEXC, __VA_ARGS__)
// Header-only trace records (entry and exit).
#define UA_TRACE(level, module, comment)                                                            \
  (CheckLogLevel_syslog_jexlog(level)                                                               \
       ? WriteLogANoMessage((level), (module), (comment), __func__, __LINE__, ::UaLog::threadTag()) \
       : (void)0)
