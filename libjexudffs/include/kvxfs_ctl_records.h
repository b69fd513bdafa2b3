// Argument records of the control commands on the control file that carry
// cartridge memory, recovery-required files, tracks and disc usage. Packed,
// host byte order; shared by the core and the tools that send the commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVXFS_SHM_NAME_SIZE 256
#define KVXFS_ATTR_INLINE_SIZE 260

#pragma pack(push, 1)

// An extent: disc slot, block within that slot's partition, length in blocks.
typedef struct KVXFS_SPACE_ENTRY {
  uint32_t ZoneId;
  uint32_t BlockOffset;
  uint32_t NumberOfBlocks;
} KVXFS_SPACE_ENTRY;

// One cartridge-memory attribute. Attributes 1580h-15FFh travel through the
// shared-memory object named in shm_name instead of `value`.
typedef struct kvxfs_attr_data {
  uint16_t AttributeId;
  uint8_t Format;
  uint8_t reserved;
  uint32_t Length;  // read: in the caller's room, out the value length; write: the value length
  uint8_t value[KVXFS_ATTR_INLINE_SIZE];
  uint64_t Value;   // must not be 0 on a read
  char shm_name[KVXFS_SHM_NAME_SIZE];
} kvxfs_attr_data;
typedef kvxfs_attr_data kvxfs_attr_write_data;

// One file of the recovery-required list, by index.
typedef struct kvxfs_rec_req_file_info {
  uint32_t Index;
  uint32_t TotalCount;  // out
  uint64_t UniqueId;    // out
  uint32_t PathSize;    // in: room in the shared memory; 0 asks for the path length, returned here
  uint8_t reserved[8];
  char shm_name[KVXFS_SHM_NAME_SIZE];
} kvxfs_rec_req_file_info;

typedef struct KVXFS_TRACK_INFORMATION_BUFFER {
  uint32_t MaxCreatableTrackCount;
  uint32_t TrackId;
  uint32_t NextWritableBlockOffset;  // 0xFFFFFFFF when the NWA lies before the partition
  uint32_t NumberOfBlocks;
} KVXFS_TRACK_INFORMATION_BUFFER;

typedef struct KVXFS_TRACK_WRITE_RESOURCE_INFORMATION {
  uint32_t TrackId;
  uint32_t OpcResourceCount;
  uint32_t RemainingPowReallocationMapEntries;
  uint32_t NumberOfRemainingPowUpdates;
} KVXFS_TRACK_WRITE_RESOURCE_INFORMATION;

typedef struct KVXFS_DISC_USAGE_INFORMATION {
  uint8_t NumberOfSlots;
  uint8_t CurrentSlot;
  uint8_t UsageState;  // 0 room, 1 running short, 2 full or write-protected
  uint8_t LastWrittenSlot;
  uint64_t DiscCapacityBytes;
  uint64_t DiscFreeBytes;
} KVXFS_DISC_USAGE_INFORMATION;

#pragma pack(pop)

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(KVXFS_SPACE_ENTRY) == 12, "space entry is 12 bytes");
static_assert(sizeof(kvxfs_attr_data) == 532, "attribute record is 532 bytes");
static_assert(offsetof(kvxfs_attr_data, Length) == 4 && offsetof(kvxfs_attr_data, value) == 8 &&
                  offsetof(kvxfs_attr_data, Value) == 268 && offsetof(kvxfs_attr_data, shm_name) == 276,
              "attribute record fields at 4, 8, 268, 276");
static_assert(sizeof(kvxfs_rec_req_file_info) == 284, "file-name-by-index record is 284 bytes");
static_assert(offsetof(kvxfs_rec_req_file_info, UniqueId) == 8 && offsetof(kvxfs_rec_req_file_info, PathSize) == 16 &&
                  offsetof(kvxfs_rec_req_file_info, shm_name) == 28,
              "file-name-by-index fields at 8, 16, 28");
static_assert(sizeof(KVXFS_TRACK_INFORMATION_BUFFER) == 16, "track record is 16 bytes");
static_assert(sizeof(KVXFS_TRACK_WRITE_RESOURCE_INFORMATION) == 16, "write-resource record is 16 bytes");
static_assert(sizeof(KVXFS_DISC_USAGE_INFORMATION) == 20 && offsetof(KVXFS_DISC_USAGE_INFORMATION, DiscFreeBytes) == 12,
              "disc-usage record is 20 bytes");
#endif
