// Driver log lines: module DRV_ (1), the function's full signature, the
// low 32 bits of the calling pthread handle.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "jexlogger.h"

namespace jex::driver {

// The numbers follow syslog severities: the lower the value, the more serious the message.
enum : int { kLogErr = 3, kLogWarn = 4, kLogNoti = 5, kLogInfo = 6, kLogDebg = 7 };
enum : int { kModuleDrv = 1 };
enum : int { kCommentEntry = 0, kCommentExit = 1, kCommentTrace = 2, kCommentMessage = 3 };

// Going through void* compiles whether pthread_t is an integer or a pointer. Two threads may share
// the same low 32 bits, so the result is a hint for reading logs, not a unique key.
inline unsigned log_thread_id() {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(pthread_self())));
}

}  // namespace jex::driver

// A macro, so that the function signature and line number are those of the call site. The
// arguments are evaluated only when the level is enabled, so they must not carry side effects the
// caller relies on; level itself is evaluated twice.
#define DRV_LOG(level, ...)                                                                                 \
  (CheckLogLevel_syslog_jexlog(level)                                                                       \
       ? WriteLogA((level), ::jex::driver::kModuleDrv, ::jex::driver::kCommentMessage, __PRETTY_FUNCTION__, \
                   __LINE__, ::jex::driver::log_thread_id(), __VA_ARGS__)                                   \
       : (void)0)

// Differs from DRV_LOG only in the comment kind it passes.
#define DRV_TRACE(level, ...)                                                                             \
  (CheckLogLevel_syslog_jexlog(level)                                                                     \
       ? WriteLogA((level), ::jex::driver::kModuleDrv, ::jex::driver::kCommentTrace, __PRETTY_FUNCTION__, \
                   __LINE__, ::jex::driver::log_thread_id(), __VA_ARGS__)                                 \
       : (void)0)

#define DRV_ERR(...) DRV_LOG(::jex::driver::kLogErr, __VA_ARGS__)
#define DRV_WARN(...) DRV_LOG(::jex::driver::kLogWarn, __VA_ARGS__)
#define DRV_INFO(...) DRV_LOG(::jex::driver::kLogInfo, __VA_ARGS__)
#define DRV_DEBG(...) DRV_LOG(::jex::driver::kLogDebg, __VA_ARGS__)
