// Error answers of the request handlers: the logging of the file API's last
// error, its errno, and the guard that turns any exception into EINVAL.
#pragma once

#include <cerrno>
#include <exception>
#include <filesystem>
#include <utility>

#include "kvxapi.h"
#include "ua_log.h"
#include "ywe_result.h"

// Logs the file API's last error and message after the call `name` failed;
// nothing when there is no last error. Warn logs one warning line only.
void ZORMAPI_Error(const char* name);
void ZORMAPI_Warn(const char* name);

namespace zorm_handlers {

// The errno of a failed file-API call (`context` names the call): the last
// error's mapping; a failure is never answered as success, so where neither
// the last error nor errno names one it answers EIO.
int apiErrno(int context);

// The errno of the failed file-API call `name`, taken before the call's
// last error is logged (the logging may change errno), then logged.
int apiFailure(const char* name, int context);

// Logs the exception being handled as the handlers do; the answer is EINVAL.
int answerException();

// Runs `body` (answering an errno); any exception becomes EINVAL.
template <class F>
int guarded(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return answerException();
  }
}

}  // namespace zorm_handlers
