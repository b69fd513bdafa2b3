// Seals a UDF descriptor tag again after a test changed its descriptor: the
// CRC over the length the tag records (never past the buffer), then the
// tag checksum. Tests that craft damaged discs seal what they changed so the
// reader meets the damage itself, not a bad tag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jex/platform/crc16.h"

namespace jex::testing {

inline void seal_udf_tag(std::uint8_t* buffer, std::size_t size, std::size_t at = 0) {
  if (at + 16 > size) return;
  std::uint8_t* t = buffer + at;
  std::size_t len = static_cast<std::size_t>(t[10] | (t[11] << 8));
  if (len > size - at - 16) len = size - at - 16;
  const std::uint16_t crc = jex::platform::crc16_itu(t + 16, len);
  t[8] = static_cast<std::uint8_t>(crc);
  t[9] = static_cast<std::uint8_t>(crc >> 8);
  std::uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + t[i]);
  t[4] = sum;
}

}  // namespace jex::testing
