// What the shell's source files share and nobody else needs: the one output
// lock, the exit status of a result, operation-log helpers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ZORMLogger.h"

namespace jexshell {

// Every write to standard output takes this lock, so a progress line from the
// library's thread or a spinner frame never lands inside another line.
std::recursive_mutex& outputLock();

// The exit status of a result code: its low byte, except that a failure
// whose low byte is 0 (0x00110100 and the like) exits 1, never 0.
int exitStatus(uint32_t result);

// Wide form of a UTF-8 text for the log's %ls.
std::wstring wide(const std::string& text);

// "Utility: <pid>".
std::wstring processText();

// "Error: 0x%08X".
std::wstring errorText(uint32_t result);

// Operator history line (levels 5-7): no source position.
#define SHELL_OPLOG(level, ...)                                                                   \
  ::ZORMLogger::WriteLog(1, static_cast<::ZORMLogger::LOG_LEVEL>(level), ::ZORMLogger::getCategory(), \
                         nullptr, nullptr, 0, __VA_ARGS__)
// Diagnostic line with the source position.
#define SHELL_LOG(level, ...) \
  ZORM_LOG(static_cast<::ZORMLogger::LOG_LEVEL>(level), ::ZORMLogger::getCategory(), __VA_ARGS__)

}  // namespace jexshell
