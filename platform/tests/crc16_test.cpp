#include "jex/platform/crc16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

// The whole-buffer CRC takes several bytes a step; it must give what the
// byte-a-step definition gives for every length and alignment (the tail
// past the last whole step included).
TEST(Crc16, AgreesWithTheByteStepForEveryLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(4096 + 16);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  for (std::size_t start = 0; start < 8; ++start)
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 240u, 2032u, 4096u}) {
      std::uint16_t expected = 0;
      for (std::size_t i = 0; i < length; ++i) expected = jex::platform::crc16_itu_step(expected, data[start + i]);
      EXPECT_EQ(jex::platform::crc16_itu(data.data() + start, length), expected)
          << "start " << start << " length " << length;
    }
}

}  // namespace
