// Log lines of the system check, and the way it runs host programs.
#pragma once

#include <string>
#include <vector>

#include "ZORMLogger.h"

#define SC_LOG(level, ...) ZORM_LOG(::ZORMLogger::level, ::ZORMLogger::MODULE_JEXUTILITY, __VA_ARGS__)

namespace WqdUtilityLib::syscheck {

// Runs a program with an argument vector (no shell); output lines with their
// line breaks, standard error joined. The exit status; -1 when it did not run.
int systemCmd(const std::vector<std::string>& argv, std::vector<std::string>& lines);
// The command line as text, for the log.
std::string shown(const std::vector<std::string>& argv);
// Where a host program or file is found: under the system's root when one is
// set and the file is there (a test's stand-in), else on the host.
std::string hostFile(const std::string& path);

}  // namespace WqdUtilityLib::syscheck
