// Helpers shared by the drive model's sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jex/sim/drive_model.h"

namespace jex::sim {

void format_disc(Disc& d, bool erase_tracks);

// The get and put helpers use big-endian order: {0x12, 0x34} gives 0x1234. The caller must supply
// a buffer of the full field width.
inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get24(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 16) | (p[1] << 8) | p[2]; }
inline std::uint32_t get32(const std::uint8_t* p) {
  // Each high byte is widened before the shift, since a byte promotes to int and 0x80 << 24 would
  // not fit in it.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// Takes 32 bits but stores the low 16: 0x12345 is stored as 0x23, 0x45.
inline void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Fixed-format sense data (18 bytes); `info` fills the INFORMATION field.
std::vector<std::uint8_t> make_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                     const std::uint8_t* info = nullptr);

std::string hex_bytes(const std::vector<std::uint8_t>& v);

}  // namespace jex::sim
