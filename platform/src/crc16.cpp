#include "jex/platform/crc16.h"

namespace jex::platform {

std::uint16_t crc16_itu(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) crc = crc16_itu_step(crc, p[i]);
  return crc;
}

}  // namespace jex::platform
