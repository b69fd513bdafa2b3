// Lines of the drive-control layer go out under the tools' module number.
#pragma once

#include "ZORMLogger.h"

#define DC_LOG(level, ...) ZORM_LOG(::ZORMLogger::level, ::ZORMLogger::MODULE_JEXUTILITY, __VA_ARGS__)

// Throws the library exception with this place as its origin.
#define DC_THROW(code) \
  throw ::WqdUtilityLib::WQDUtilityLibException((code), ZORM_WIDEN(__FILE__), __PRETTY_FUNCTION__, __LINE__)
