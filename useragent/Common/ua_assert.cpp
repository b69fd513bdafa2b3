/*
 * Calls WriteLogUA directly, without UA_LOG's level check, and only then throws, so the log gets
 * the failure whatever becomes of the exception.
 */
#include "ua_assert.h"

#include <stdexcept>
#include <string>

#include "ua_log.h"

namespace UaAssert {

void fail(const char* condition, const char* function, int line) {
  LogFunc::WriteLogUA(UaLog::ERR, LogFunc::MOD_SDKC, LogFunc::CMT_MESSAGE, function, line, UaLog::threadTag(),
                      L"assertion failed: %hs", condition);
  throw std::logic_error(std::string("assertion failed: ") + condition + " (" + function + ":" +
                         std::to_string(line) + ")");
}

}  // namespace UaAssert
