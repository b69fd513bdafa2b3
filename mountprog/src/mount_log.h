// Log lines of the mount program: module FUSE, the calling function's name.
#pragma once

#include <jexkern/kern_support.h>

#include "jexlogger.h"

namespace jexmount {

enum : int { kErr = 3, kWarn = 4, kNoti = 5, kInfo = 6, kDebg = 7 };
constexpr int kModuleFuse = 11;
constexpr int kCommentStart = 0;
constexpr int kCommentEnd = 1;
constexpr int kCommentMessage = 3;
// An operator event (shown to the administrator) with the message kind.
constexpr int kOperatorEvent = 0x8003;

}  // namespace jexmount

#define MLOG(level, fmt, ...)                                                                         \
  (CheckLogLevel_syslog_jexlog(level)                                                                 \
       ? WriteLogA((level), ::jexmount::kModuleFuse, ::jexmount::kCommentMessage, __func__, __LINE__, \
                   current_thread(), fmt, ##__VA_ARGS__)                                              \
       : (void)0)
#define MLOGC(level, comment, fmt, ...)                                                                  \
  (CheckLogLevel_syslog_jexlog(level) ? WriteLogA((level), ::jexmount::kModuleFuse, (comment), __func__, \
                                                  __LINE__, current_thread(), fmt, ##__VA_ARGS__)        \
                                      : (void)0)
