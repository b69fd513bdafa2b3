// What the stand-ins of the core's neighbouring services record.
#pragma once

#include <cstdint>
#include <vector>

namespace readers_test {

struct Neighbours {
  std::vector<std::uint8_t> fscache;  // the FS-management cache file
  bool fscache_deleted = false;
  int disc_changes = 0;
  std::vector<int> reported;
};

Neighbours& neighbours();

}  // namespace readers_test
