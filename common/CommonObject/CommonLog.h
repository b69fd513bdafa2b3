// Lines of the tool common layer go out under its module number.
#pragma once

#include "ZORMLogger.h"

#define JEXU_LOG(level, ...) ZORM_LOG(::ZORMLogger::level, ::ZORMLogger::MODULE_JEXLIB, __VA_ARGS__)
