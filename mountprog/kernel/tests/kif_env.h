// A private JEX_ROOT for the whole test process, with the log file taking
// every level and syslog off, so tests can read what the emulation logged.
#pragma once

#include <string>

namespace kif_test {

// Everything written to the log files of this process so far.
std::string log_text();

}  // namespace kif_test
