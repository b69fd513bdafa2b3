// Lines of the facade layer go out under the tools' module number.
#pragma once

#include "ZORMLogger.h"

#define UL_LOG(level, ...) \
  ZORM_LOG(static_cast<::ZORMLogger::LOG_LEVEL>(level), ::ZORMLogger::MODULE_JEXUTILITY, __VA_ARGS__)

// Throws the library exception with this place as its origin.
#define UL_THROW(code) \
  throw ::WqdUtilityLib::WQDUtilityLibException((code), ZORM_WIDEN(__FILE__), __PRETTY_FUNCTION__, __LINE__)
