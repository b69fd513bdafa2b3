// Log lines of the UDF views and the disc reader.
#pragma once

#include "ZORMLogger.h"

#define UV_LOG(level, ...) ZORM_LOG(::ZORMLogger::level, ::ZORMLogger::MODULE_JEXUTILITY, __VA_ARGS__)
