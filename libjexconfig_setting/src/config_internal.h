// Shared pieces of the settings library.
#pragma once

#include <chrono>
#include <string>

#include "jexconfig_setting.h"
#include "jexlogger.h"

namespace jex::config {

// Log lines of the global table (module JEXC) and of the files (module CONF).
#define JEXC_LOG(fn, ...) \
  WriteLogA(LogFunc::LV_ERR, LogFunc::MOD_JEXC, LogFunc::CMT_MESSAGE, fn, __LINE__, thread_tag(), __VA_ARGS__)
#define CONF_LOG(level, fn, ...) \
  WriteLogA(level, LogFunc::MOD_CONF, LogFunc::CMT_MESSAGE, fn, __LINE__, thread_tag(), __VA_ARGS__)

// Low 32 bits of the calling thread's handle.
unsigned thread_tag();

// Host path of "/etc/qorv/jexudf/jexudf_" + device (first 16 chars) + ".conf".
std::string device_file_path(const char* device);

namespace testing {
// Drops the process-wide table so the next ConfigInitial/ConfigLock start afresh.
void reset();
}  // namespace testing

}  // namespace jex::config

namespace jex::config::testing {
// Bound on a wait for a path semaphore.
void set_sem_bound(std::chrono::milliseconds bound);
}  // namespace jex::config::testing
