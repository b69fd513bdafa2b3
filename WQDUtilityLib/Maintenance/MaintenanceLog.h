// Lines of the maintenance operations go out under the tools' module number.
#pragma once

#include "ZORMLogger.h"

#define MT_LOG(level, ...) \
  ZORM_LOG(static_cast<::ZORMLogger::LOG_LEVEL>(level), ::ZORMLogger::MODULE_JEXUTILITY, __VA_ARGS__)

// Throws the library exception with this place as its origin.
#define MT_THROW(code) \
  throw ::WqdUtilityLib::WQDUtilityLibException((code), ZORM_WIDEN(__FILE__), __PRETTY_FUNCTION__, __LINE__)
