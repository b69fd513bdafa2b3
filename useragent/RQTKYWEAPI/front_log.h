// Log records of the write engine's front: module SDKC, level 1 debug,
// 2 info, 3 warning, 4 error. Formats are wide; %s takes a narrow string,
// %ls a wide one.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include "ua_log.h"

namespace RQTKYWE {
inline unsigned frontThreadId() { return static_cast<unsigned>(::syscall(SYS_gettid)); }
}  // namespace RQTKYWE

#define FRONT_DEBUG(...) UA_LOG_SDKC(UaLog::DEBG, __VA_ARGS__)
#define FRONT_INFO(...) UA_LOG_SDKC(UaLog::INFO, __VA_ARGS__)
#define FRONT_WARN(...) UA_LOG_SDKC(UaLog::WARN, __VA_ARGS__)
#define FRONT_ERROR(...) UA_LOG_SDKC(UaLog::ERR, __VA_ARGS__)
