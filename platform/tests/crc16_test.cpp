#include "jex/platform/crc16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Crc16, KnownValues) {
  struct Case {
    std::string data;
    std::uint16_t crc;
  } cases[] = {
      {"", 0x0000},
      {"abc", 0x9DD6},
      // Worked example of ECMA-167 7.2.6.
      {std::string("\x70\x6A\x77", 3), 0x3299},
      {"123456789", 0x31C3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jex::platform::crc16_itu(c.data.data(), c.data.size()), c.crc) << c.data;
}

}  // namespace
