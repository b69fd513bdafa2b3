// CRC-16 of ECMA-167 (ITU-T polynomial 0x1021, initial value 0, bits taken
// most significant first, no final inversion). Used for UDF descriptor tags
// and for the cartridge-memory volume record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace jex::platform {

namespace crc16_detail {
constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
    t[i] = c;
  }
  return t;
}
inline constexpr auto kTable = make_table();
}  // namespace crc16_detail

// One byte more into a running CRC, for callers that transform the bytes on
// the way (case folding, 16-bit units).
constexpr std::uint16_t crc16_itu_step(std::uint16_t crc, std::uint8_t byte) {
  return static_cast<std::uint16_t>((crc << 8) ^ crc16_detail::kTable[((crc >> 8) ^ byte) & 0xff]);
}

std::uint16_t crc16_itu(const void* data, std::size_t length);

}  // namespace jex::platform
