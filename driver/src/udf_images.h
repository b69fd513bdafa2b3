// Descriptor writers shared by the write-once and rewritable image builders.
// Every descriptor is built in on-disc (little-endian) order and closed with
// its tag checksum and CRC.
#pragma once

#include <cstdint>

#include "format_service.h"

namespace jex::driver {

struct VdsParams {
  std::uint16_t serial = 0;
  std::uint8_t slot = 0;
  const char* volid = nullptr;          // volume identifier text
  const char* volset = nullptr;         // volume set identifier text
  const char* lvid128 = nullptr;        // logical volume identifier dstring (128 bytes)
  std::uint32_t location = 0;           // tag location of the primary volume descriptor
  std::uint32_t access_type = 0;
  std::uint32_t part_len = 0;
  std::uint32_t file_loc = 0, mirror_loc = 0, bitmap_loc = 0;
  std::uint32_t lvid_loc = 0;
};

struct LvidParams {
  std::uint16_t serial = 0;
  std::uint8_t slot = 0;
  std::uint32_t location = 0;
  bool open = true;
  std::uint32_t next_unique_id = 0;  // 0 writes 28
  std::uint32_t part_len = 0;
  std::uint16_t min_write = 0x0260, max_write = 0x0260;
};

void img_vrs(std::uint8_t* buf);
void img_anchor(std::uint8_t* sector, std::uint16_t serial, std::uint32_t location, std::uint32_t main_vds,
                std::uint32_t reserve_vds);
// File set descriptor, terminating descriptor and root directory at blocks 0-2.
void img_metadata_content(std::uint8_t* buf, const format_buffer_request& rq, std::uint16_t serial,
                          const char* lvid128, const format_service_base& svc);
// Metadata file entry at block 0 and its mirror at block 16.
void img_metadata_entries(std::uint8_t* buf, const format_buffer_request& rq, std::uint16_t serial,
                          std::uint32_t entry_sector, std::uint32_t data_sector, const format_service_base& svc);
// The six descriptors of one volume descriptor sequence from `buf` on.
void img_vds(std::uint8_t* buf, const format_buffer_request& rq, const VdsParams& p, const format_service_base& svc);
// Integrity descriptor at block 0, terminating descriptor at block 1.
void img_lvid(std::uint8_t* buf, const format_buffer_request& rq, const LvidParams& p,
              const format_service_base& svc);

// Volume set identifier text (at most 126 characters).
// Without the stride form the head is `value`, or the packed time when the
// value is 0; the stride form uses `value` only with a serial number and
// falls back to the identifier prefix.
void volume_set_text(char* out127, bool stride, const char* serial, const char* prefix8, std::uint32_t value,
                     std::uint32_t packed);

}  // namespace jex::driver
