// Captures the core's log records in place of the logger, for tests whose
// drive and agent threads log at the same time as the test thread.
#pragma once

#include <string>
#include <vector>

namespace vnops_test {

struct Record {
  int level;
  std::string function;
  std::string text;
};

// A copy of every record since the last clear, in order.
std::vector<Record> captured();
void clear_captured();

}  // namespace vnops_test
