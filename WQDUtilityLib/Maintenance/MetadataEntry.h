// The metadata file entries that keep a volume's older states, as rollback
// and salvage find them on the discs: acceptance of one sector, the
// previous-location attribute, the recording time, and the volume
// descriptors that lead to the newest entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "udf_ondisc.h"

namespace WqdUtilityLib {

class DriveCtrl;

struct MetadataEntry {
  bool extended = true;          // tag 266; false for a file entry (261)
  uint16_t tagSerial = 0;
  uint32_t fsdLsn = 0;
  uint16_t icbFlags = 0;
  uint64_t infoLength = 0;
  struct timestamp mtime {};
  uint8_t implId[32] = {};
  std::vector<uint8_t> ea;       // L_EA bytes
  std::vector<uint8_t> ad;       // L_AD bytes
};

// An older state of the volume: its metadata file entry, its file set
// descriptor and the disc they are on.
struct MetadataPoint {
  uint32_t mfeLsn = 0;
  uint32_t fsdLsn = 0;
  uint8_t slot = 0;
};

// The checksum and CRC of a descriptor tag at `d` (of `avail` bytes).
bool checkDescriptorTag(const uint8_t* d, size_t avail);
uint16_t tagId(const uint8_t* d);

// Rules of an acceptable metadata file entry; the reason is logged with the
// sector's LSN. Anything that is not a metadata entry at all is silent.
std::optional<MetadataEntry> parseMetadataEntry(const uint8_t* sector, std::optional<uint16_t> anchorSerial,
                                                uint32_t lsn);

// The previous location from "*Qorv JEXFS PrevLoc", relative to the partition.
bool previousLocation(const MetadataEntry& entry, uint32_t& location);

// "%04lu/%02lu/%02lu %02lu:%02lu:%02lu" in local time; every field 0 for a
// date that does not exist. Logs the point as "+++ <kind>Point ...".
std::string pointTimeText(const MetadataEntry& entry, const char* kind, uint8_t slot, uint32_t mfeLsn);

// Display numbers of points: 1 for the highest slot and LSN, in list order.
std::vector<uint32_t> rankNumbers(const std::vector<std::pair<uint8_t, uint32_t>>& slotAndLsn);

// The anchor at `lsn`: its serial number and the two sequence extents.
struct Anchor {
  uint16_t serial = 0;
  struct extent_ad main {};
  struct extent_ad reserve {};
};
bool readAnchor(DriveCtrl& drive, uint32_t lsn, Anchor& anchor);

// From one volume descriptor sequence: the metadata file entry's LSN
// (metadata file location + partition start), the partition start and length.
bool metadataEntryFromVDS(DriveCtrl& drive, const struct extent_ad& extent, uint32_t& mfeLsn, uint32_t& partStart,
                          uint32_t& partLength);

}  // namespace WqdUtilityLib
