// Log lines of the cache agent: wide formats through the logger's agent call,
// module JEXC, each line led by the calling thread's id.
#pragma once

#include <jexlogger.h>

namespace jexfsc {

enum LogKind { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

unsigned thread_id();

}  // namespace jexfsc

#define FSC_LOG(kind, format, ...)                                                                \
  (CheckLogLevel_syslog_jexlog(JexLogLevelOfCode(kind))                                           \
       ? LogFunc::WriteLogUA((kind), LogFunc::MOD_JEXC, LogFunc::CMT_MESSAGE, __func__, __LINE__, \
                             ::jexfsc::thread_id(), L"(tid=%08x)" format, ::jexfsc::thread_id(),  \
                             ##__VA_ARGS__)                                                       \
       : (void)0)
