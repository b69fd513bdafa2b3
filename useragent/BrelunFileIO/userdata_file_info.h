// The request record of the agent's set-file-information call, as the disc
// writer and the front read it.
#pragma once

#include <cstdint>

struct ZORM_FILE_INFORMATION_FOR_SET {
  // Bit 0: attributes, control word and permission are valid; 0x10, 0x20,
  // 0x40: the first, second and third time is valid.
  uint8_t flags = 0;
  // Creation, last access and last write, in 100-nanosecond units since 1601.
  int64_t times[3] = {0, 0, 0};
  // Attribute and control word (the bits below).
  uint32_t attributes = 0;
  // UDF permission bits.
  uint32_t permission = 0;
};

namespace ZormFileInfo {
constexpr uint8_t VALID_ATTRIBUTES = 0x01;
constexpr uint8_t VALID_TIME_1 = 0x10;
constexpr uint8_t VALID_TIME_2 = 0x20;
constexpr uint8_t VALID_TIME_3 = 0x40;
constexpr uint32_t INHIBIT_SPANNING_DISC_WRITE = 0x20000000u;
constexpr uint32_t REFRAIN_FS_FLUSH_AT_CLOSE = 0x40000000u;
constexpr uint32_t FORCE_FS_FLUSH_AT_CLOSE = 0x80000000u;
constexpr uint32_t WRITE_VERIFY_ON = 0x00100000u;
constexpr uint32_t WRITE_VERIFY_OFF = 0x00200000u;
// The file goes into the packed-file proxy.
constexpr uint32_t PACKED_WRITE = 0x01000000u;
}  // namespace ZormFileInfo
