// Pieces of the partition set-up shared by its two variants and the mount
// of the loaded disc.
#pragma once

#include <cstdint>

#include "kvxfs_mount_info.h"

struct kvxudfsr_mount;
struct vfs_context;

namespace kvxudfsr::partition {

// What reading one metadata entry gave.
struct EntryResult {
  int err = 0;             // read or parse failure of the entry itself
  bool good = false;       // the entry and its list were taken
  bool read_only = false;  // something noted that the volume must be read-only
  uint8_t file_type = 0;
};

// The write-protect reasons in force, 0 when none is recorded yet.
uint32_t reasons_now(const kvxudfsr_mount* mp);
// Entry 2 and the first physical sector; EINVAL when the partition has none.
int set_up_physical(kvxudfsr_mount* mp);
// Entries 0 and 1 at the given locations with the map's unit sizes, empty.
void set_up_metadata_entries(kvxudfsr_mount* mp, uint32_t file_loc, uint32_t mirror_loc);
// Reads entry `which` (0 or 1) with its allocation extent descriptors. With
// `fsd_lsn` not INVALID_LSN the file set descriptor at that sector is
// located in the entry's extents.
EntryResult read_metadata_entry(kvxudfsr_mount* mp, vfs_context* ctx, int which, bool use_cache, bool fill_cache,
                                uint32_t fsd_lsn);
void locate_fsd(kvxudfsr_mount* mp, int which, uint32_t fsd_lsn);
// "Main ok, mirror error" forgives the mirror's error.
int forgive_mirror(const EntryResult& main, const EntryResult& mirror, int result);

}  // namespace kvxudfsr::partition
