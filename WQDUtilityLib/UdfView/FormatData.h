// The program's format version, stamped into a finalized volume, and the room
// a finalize needs.
#pragma once

#include <cstdint>

namespace WqdUtilityLib {

// The program's format version and the room a finalize needs.
class FormatData {
 public:
  FormatData() = default;
  virtual ~FormatData() = default;
  // Two bytes in memory order: (major << 4 | minor / 10), (minor % 10 << 4 | build).
  static uint16_t getVersion();
  static bool isEnoughToFinalize(uint32_t remainingSectors, uint8_t mediumType);
  // The version text the bytes come from.
  static const char* versionText();
};

}  // namespace WqdUtilityLib
