// Damaged discs: a driver-formatted slot changed in place with its tags
// sealed again (so the readers trust them), read the way a mount reads it,
// and what the drive was asked to write meanwhile. Shared by the reader
// tests and the fuzzer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disc_access.h"
#include "kvxudfsr/aed.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/metadata.h"
#include "neighbour_standins.h"
#include "volume_fixture.h"

namespace readers_test {

inline std::uint32_t get32(const std::vector<std::uint8_t>& s, std::size_t at) {
  return s[at] | (s[at + 1] << 8) | (s[at + 2] << 16) | (std::uint32_t{s[at + 3]} << 24);
}
inline void put32(std::vector<std::uint8_t>& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put16(std::vector<std::uint8_t>& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<std::uint8_t>(v);
  s[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Changes the descriptor at `lba` and seals its tag again.
template <class Edit>
void edit_sealed(Volume& v, std::uint32_t lba, Edit edit) {
  auto s = v.sector(lba);
  edit(s);
  Volume::fix_tag(s);
  v.put(lba, s);
}

// Sectors of the metadata file's entry and its mirror on a disc as the
// formatters lay it out (the map of the main sequence).
struct MetadataPlace {
  std::uint32_t partition_start, entry, mirror;
};
inline MetadataPlace metadata_place(Volume& v) {
  const std::uint32_t main = v.m->rewritable_media ? 272 : get32(v.sector(256), 20);
  const auto pd = v.sector(main + 2);
  const auto lvd = v.sector(main + 3);
  const std::uint32_t start = get32(pd, 188);
  // The metadata map follows the fixed part of the logical volume descriptor.
  return {start, start + get32(lvd, 440 + 40), start + get32(lvd, 440 + 44)};
}

// What a mount's reading of the metadata file did.
struct MetadataRead {
  int entry = -1;  // reading the entry and its allocation extents
  int copy = -1;   // copying the file into the FS-management cache file
  std::uint64_t cache_bytes = 0;
  std::uint64_t partition_bytes = 0;
};

// Reads the entry of the metadata file (or its mirror) and its allocation
// extent chain into the mount's partition record; 0 or the first error.
inline int read_metadata_entry(kvxudfsr_mount* mp, int which, std::uint32_t lbn) {
  kvxudfsr_partition& part = mp->partition[which];
  std::vector<std::uint8_t> block;
  const std::uint32_t bs = mp->logical_block_size;
  int err = kvxudfsr::read_disc(mp, kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, lbn, nullptr), bs, block);
  if (err != 0) return err;
  int na = 0;
  err = kvxudfsr_read_extended_file_entry(mp, block.data(), bs, KVXUDFSR_PART_PHYSICAL, &part.efe, &part.extent_list,
                                          &na, nullptr, 1);
  // Each allocation extent costs one read; a chain is at most as long as
  // the partition has blocks, and a loop is cut well before.
  for (int hops = 0; err == 0 && hops < 64; ++hops) {
    auto* last = TAILQ_LAST(&part.extent_list.entries, kvxudfsr_extent_entry_head);
    if (!last || EXTENT_FLAGS(last->extent.len) != EXTENT_FLAGS_NEXT_EXTENT) break;
    const std::uint32_t lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, last->extent.loc.lb_num, nullptr);
    err = lsn == INVALID_LSN ? EINVAL : kvxudfsr::read_disc(mp, lsn, bs, block);
    if (err != 0) break;
    err = kvxudfsr_read_allocation_extent_descriptor(mp, block.data(), bs - 24, bs, KVXUDFSR_PART_PHYSICAL,
                                                     part.efe.icbtag.flags, &part.extent_list, &na, nullptr);
  }
  part.length = part.efe.inf_len;
  return err;
}

// After the volume structure was read: the partitions from the descriptors,
// the metadata file's entries, the copy into the FS-management cache file.
inline MetadataRead read_metadata(Volume& v) {
  MetadataRead out;
  kvxudfsr_mount* mp = v.m;
  const std::uint32_t bs = mp->logical_block_size;
  mp->first_physical_lsn = mp->vds.pd.start_loc;
  for (auto& p : mp->partition) kvxudfsr_extent_list_init(&p.extent_list);
  kvxudfsr_partition& physical = mp->partition[KVXUDFSR_PART_PHYSICAL];
  physical.start_lsn = mp->vds.pd.start_loc;
  physical.length = std::uint64_t{mp->vds.pd.part_len} * bs;
  out.partition_bytes = physical.length;
  const part_map_metadata& map = mp->vds.pmap.type2_metadata;
  out.entry = read_metadata_entry(mp, KVXUDFSR_PART_METADATA, map.file_loc);
  if (out.entry == 0) out.entry = read_metadata_entry(mp, KVXUDFSR_PART_METADATA_MIRROR, map.mirror_file_loc);
  if (out.entry == 0) {
    neighbours().fscache.clear();
    mp->fsmanage_cache_handle = 1;
    out.copy = kvxudfsr_read_metadata_file(mp, nullptr, nullptr, 1);
    out.cache_bytes = neighbours().fscache.size();
    mp->fsmanage_cache_handle = -1;
  }
  for (auto& p : mp->partition) {
    kvxudfsr_extent_list_destory(&p.extent_list);
    p = kvxudfsr_partition{};
  }
  mp->first_physical_lsn = 0;
  return out;
}

// A mount's reading of the disc: the volume structure, then the metadata
// file when the structure could be read (also read-only).
struct MountRead {
  int volume = -1;
  MetadataRead metadata;
};
inline MountRead read_mount(Volume& v) {
  MountRead r;
  v.m->mount_info = KVXFS_MOUNT_INFORMATION{};
  v.m->read_only = 0;
  r.volume = v.read_all();
  if (r.volume == 0 || r.volume == EROFS) r.metadata = read_metadata(v);
  return r;
}

// WRITE(10) commands the drive saw, as (first sector, sectors).
struct WriteRange {
  std::uint32_t lba, count;
};
inline std::vector<WriteRange> writes(Volume& v) {
  std::vector<WriteRange> out;
  for (auto& c : v.rig.drive().command_log())
    if (c[0] == 0x2A)
      out.push_back({static_cast<std::uint32_t>((c[2] << 24) | (c[3] << 16) | (c[4] << 8) | c[5]),
                     static_cast<std::uint32_t>((c[7] << 8) | c[8])});
  return out;
}
inline std::size_t reads(Volume& v) {
  std::size_t n = 0;
  for (auto& c : v.rig.drive().command_log()) n += c[0] == 0x28;
  return n;
}

// Why a write of a repair is out of place, or empty: beyond the disc, or
// over the zero area and recognition sequence.
inline std::string misplaced(const WriteRange& w, std::uint64_t disc_sectors) {
  if (std::uint64_t{w.lba} + w.count > disc_sectors) return "beyond the disc at " + std::to_string(w.lba);
  if (w.lba < 32) return "over the recognition sequence at " + std::to_string(w.lba);
  return {};
}

}  // namespace readers_test
