// The EFE cache file: the salvage file information that a merging salvage
// mount reads back through the cache agent. One header of six little-endian
// words (format 1, record count, total size, kind, identifier, CRC-32 of the
// records), then the records back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace WqdUtilityLib {

class EFECacheFile {
 public:
  using Records = std::vector<std::pair<const uint8_t*, uint32_t>>;

  static constexpr uint32_t kHeaderSize = 24;
  static constexpr uint32_t kFormat = 1;
  // Kind 0: written before the merge judgement; kind 1: before each preview.
  static constexpr uint32_t kKindJudgement = 0;
  static constexpr uint32_t kKindPreview = 1;

  // The extended-file-entry cache folder: the configured cache folder
  // ("Fs Cache File Path=" of the global settings file) + "/Caches/EFECache".
  static void getCachePath(std::string& path);

  // Slot in the top 6 bits, the metadata file entry's LSN / 32 below.
  static uint32_t identifier(uint8_t slot, uint32_t mfeLsn) {
    return (static_cast<uint32_t>(slot) << 26) + ((mfeLsn / 32) & 0x03FFFFFFu);
  }

  // "%s_#%08x" of the trimmed medium id and the identifier. An id that would
  // not make one plain file name (a '/', "." or "..", a byte outside the
  // visible ASCII range) throws 0x0F000008: the name comes from the cartridge.
  static std::string fileName(const std::string& mediumUniqueId, uint32_t identifier);

  // Writes the file into `folder` and returns its path; 0x0F000008 on failure.
  static std::string write(const std::string& folder, const std::string& mediumUniqueId, uint32_t kind,
                           uint32_t identifier, const Records& records);

  // The length of the salvage file information record at `record`, as the
  // file system lays it out: 24 + 2048 * (N + 3), or 24 + 2048 * (N + M + 5)
  // when byte 14 is set; 0 when fewer than 24 bytes are there.
  static uint32_t recordLength(const uint8_t* record, size_t available);

  // The reflected CRC-32 (0xEDB88320) the file system checks.
  static uint32_t crc32(const uint8_t* data, size_t length, uint32_t running = 0);
};

}  // namespace WqdUtilityLib
