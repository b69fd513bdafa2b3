// Log lines of the kernel-interface emulation: module FUSE, the function's
// signature as its name, the kernel thread id.
#pragma once

#include "jexkern/kern_support.h"
#include "jexlogger.h"

namespace jexkern {

enum : int {
  kEmgn = 0,
  kCrit = 2,
  kErr = 3,
  kWarn = 4,
  kNoti = 5,
  kInfo = 6,
  kDebg = 7,
};
constexpr int kModuleFuse = 11;
constexpr int kTrace = 2;    // "++--"
constexpr int kMessage = 3;  // "****"

}  // namespace jexkern

#define KLOG(level, fmt, ...)                                                                           \
  (CheckLogLevel_syslog_jexlog(level)                                                                   \
       ? WriteLogA((level), ::jexkern::kModuleFuse, ::jexkern::kMessage, __PRETTY_FUNCTION__, __LINE__, \
                   current_thread(), fmt, ##__VA_ARGS__)                                                \
       : (void)0)

#define KLOG_STUB(level) \
  WriteLogA((level), ::jexkern::kModuleFuse, ::jexkern::kTrace, __func__, __LINE__, current_thread(), "stub")

#define KLOG_INVALID() KLOG(::jexkern::kErr, "Invalid argument")
