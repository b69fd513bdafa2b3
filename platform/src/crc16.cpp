#include "jex/platform/crc16.h"

#include <array>

namespace jex::platform {

namespace {

// Eight bytes a step: kSlices[k][v] is the CRC of byte v followed by k zero
// bytes, so the eight bytes' parts are looked up apart and combined. Every
// descriptor of a mount is checked; a byte a step made the check a good part
// of building the tree.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_slices() {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  t[0] = crc16_detail::kTable;
  for (int k = 1; k < 8; ++k)
    for (unsigned v = 0; v < 256; ++v) t[k][v] = crc16_itu_step(t[k - 1][v], 0);
  return t;
}
constexpr auto kSlices = make_slices();

}  // namespace

std::uint16_t crc16_itu(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint16_t crc = 0;
  for (; length >= 8; p += 8, length -= 8) {
    crc = static_cast<std::uint16_t>(
        kSlices[7][((crc >> 8) ^ p[0]) & 0xff] ^ kSlices[6][(crc ^ p[1]) & 0xff] ^ kSlices[5][p[2]] ^
        kSlices[4][p[3]] ^ kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^ kSlices[0][p[7]]);
  }
  for (; length != 0; ++p, --length) crc = crc16_itu_step(crc, *p);
  return crc;
}

}  // namespace jex::platform
