// Lines of the graphical program go to its own log file family.
#pragma once

#include <QString>
#include <string>

#include "ZORMLogger.h"

#define GUI_LOG(level, ...) ZORM_LOG(::ZORMLogger::level, ::ZORMLogger::MODULE_JEXUTILITY, __VA_ARGS__)

// UTF-8 text of a QString for a "%s" argument.
inline std::string gui_u8(const QString& s) { return s.toUtf8().toStdString(); }
