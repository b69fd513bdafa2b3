// Sector I/O, cache-file access, tags and the sequence-parsing rules shared
// by the volume structure readers.
#include <cerrno>
#include <algorithm>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mountinfo.h"
#include "readers_internal.h"
#include "internal.h"
#include "wqd_ioctl.h"

namespace kvxudfsr::readers {

using kvxudfsr::kErr;
using kvxudfsr::kInfo;
using kvxudfsr::kModFs;
using kvxudfsr::kModJexc;
using kvxudfsr::kWarn;

// The call can fail in two ways: its own return value, which is passed on, and a separate cache
// error that may come with a successful return and is turned into EINVAL. Both have to be tested.
int cache_write(kvxudfsr_mount* mp, uint64_t offset, const uint8_t* data, uint32_t bytes) {
  uint64_t done = 0;
  int cache_err = 0;
  const int err = kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, offset, bytes, data, &done, &cache_err);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write failed. err:%d \n", err);
    return err;
  }
  if (cache_err != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write success. but cache err:%d \n", cache_err);
    return EINVAL;
  }
  return 0;
}

// Like cache_write, but a short transfer is an error as well: fewer bytes than requested give EIO,
// so callers never parse a partly filled buffer as complete.
int cache_read(kvxudfsr_mount* mp, uint64_t offset, uint8_t* data, uint32_t bytes) {
  uint64_t done = 0;
  int cache_err = 0;
  const int err = kvxudfsr_metacache_file_read(mp, mp->fsmanage_cache_handle, offset, bytes, data, &done, &cache_err);
  if (err != 0) return err;
  if (cache_err != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_read success. but cache err:%d \n", cache_err);
    return EINVAL;
  }
  return done < bytes ? EIO : 0;
}

// Checks the tag id and the checksum stored in byte 4 of the tag. Passing the image's own id, as
// parse_sequence does, makes the id test trivially true and leaves just the checksum.
bool tag_ok(const uint8_t* image, uint16_t id) {
  desc_tag t;
  std::memcpy(&t, image, sizeof t);
  return get_le16(image) == id && kvxudfsr_calc_udf_tag_checksum(&t) == image[4];
}

bool tag_crc_ok(const uint8_t* image, uint32_t avail) { return kvxudfsr_check_udf_tag_crc(image, avail) != 0; }

// Rebuilds the tag for a new location and keeps the descriptor's type. The id must be read before
// the memset clears it. `len` is the descriptor's length and decides how much the new CRC covers,
// so the body must be final before this call.
void retag(kvxudfsr_mount* mp, uint8_t* image, uint32_t loc, uint32_t len) {
  desc_tag t{};
  kvxudfsr_init_desc_tag(mp, &t, get_le16(image), loc);
  std::memset(image, 0, sizeof t);
  put_le16(image + 0, t.id);
  put_le16(image + 2, t.descriptor_ver);
  put_le16(image + 6, t.serial_num);
  // The 32-bit location is stored as two little-endian halves: 0x00012345 puts 0x2345 at byte 12
  // and 0x0001 at byte 14.
  put_le16(image + 12, static_cast<uint16_t>(t.tag_loc));
  put_le16(image + 14, static_cast<uint16_t>(t.tag_loc >> 16));
  kvxudfsr_fill_udf_tag_checksum_and_crc(image, len);
}

void mark_read_only(kvxudfsr_mount* mp, uint32_t status, uint32_t reasons) {
  mp->mount_info.MountStatus = status;
  kvxudfsr_set_mntinfo_wrprot_reason(mp, reasons, 1, nullptr);
}

bool write_once(const kvxudfsr_mount* mp) { return mp->rewritable_media == 0; }

// A volume already restricted by the driver may still be repaired. With the finalized reason added
// to that restriction the masked value is no longer 0 and repair is refused, as it is for a
// read-only mount.
bool repair_allowed(const kvxudfsr_mount* mp) {
  const uint32_t reasons = mp->mount_info.WriteProtectReasonFlags;
  if (mp->read_only != 0) return false;
  if (reasons == 0xFFFFFFFFu) return true;  // none recorded yet
  // The driver's restriction is what these readers record for the damage
  // they find; every other reason protects the medium itself.
  return (reasons & ~KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION) == 0;
}

bool exec_view(const kvxudfsr_mount* mp) {
  return (kvxudfsr_ext_flags_of(mp) & (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_EXEC_BT)) != 0;
}

// True only when an exec flag applies and the mount looks at a slot other than the last written
// one. Without `include_bt` the second flag alone isn't enough.
bool rollback_view(const kvxudfsr_mount* mp, bool include_bt) {
  const uint32_t flags = include_bt ? (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_EXEC_BT) : KVXUDFSR_EXT_EXEC_RB;
  return (kvxudfsr_ext_flags_of(mp) & flags) != 0 && mp->current_slot != mp->last_written_slot;
}

namespace {

// One bit for each descriptor type a sequence must contain; together they make 31. If only the
// unallocated space descriptor is missing the value is 15.
constexpr uint32_t kFoundPvd = 1, kFoundIuvd = 2, kFoundPd = 4, kFoundLvd = 8, kFoundUsd = 16, kFoundAll = 31;

bool is_metadata_map(const uint8_t* map) {
  static const char kId[] = "*UDF Metadata Partition";
  // The identifier starts at byte 5 of the map, after the type, the length, two reserved bytes and
  // the flags byte. The 23 characters are compared without the terminating zero.
  return std::memcmp(map + 5, kId, 23) == 0;
}

// Takes one LVD: its fixed part and its maps. True when at least one type-1
// map and exactly one metadata map were seen.
bool take_lvd(kvxudfsr_mount* mp, const uint8_t* d, uint32_t avail) {
  std::memcpy(&mp->vds.lvd, d, sizeof mp->vds.lvd);
  kvxudfsr_swap_le2host_logvol_desc(&mp->vds.lvd);
  // Starts again from zero, because a later descriptor with a higher sequence number replaces the
  // maps of an earlier one.
  mp->n_type1_maps = 0;
  int metadata_maps = 0;
  uint32_t pos = UDF_LVD_FIXED_LEN;
  // Both the count from the descriptor and the bytes available end the loop. At least two bytes
  // must remain, since the type and length are read before the length can be checked.
  for (uint32_t i = 0; i < mp->vds.lvd.n_pm && pos + 2 <= avail; ++i) {
    const uint8_t* map = d + pos;
    const uint8_t type = map[0], len = map[1];
    // A zero length would never advance `pos`, and a length past the end would read beyond the
    // sector, so either one ends the scan.
    if (len == 0 || pos + len > avail) break;
    if (type == UDF_PART_MAP_TYPE1 && len >= sizeof(part_map_type1)) {
      // Maps beyond the array's size are skipped and not counted, so n_type1_maps stays a valid
      // bound for the array.
      if (mp->n_type1_maps < KVXUDFSR_MAX_SLOTS) {
        std::memcpy(&mp->vds.pmap.type1[mp->n_type1_maps], map, sizeof(part_map_type1));
        kvxudfsr_swap_le2host_part_map_type1(&mp->vds.pmap.type1[mp->n_type1_maps]);
        ++mp->n_type1_maps;
      }
      KVX_LOG(kInfo, kModFs, " P1 number of partition[%d]/\n", static_cast<int>(i));
    } else if (type == UDF_PART_MAP_TYPE2 && len >= sizeof(part_map_metadata) && is_metadata_map(map)) {
      // The first metadata map is kept. A second one isn't copied, but raises the count so that
      // the function returns false.
      if (++metadata_maps == 1) {
        std::memcpy(&mp->vds.pmap.type2_metadata, map, sizeof(part_map_metadata));
        kvxudfsr_swap_le2host_part_map_metadata(&mp->vds.pmap.type2_metadata);
        KVX_LOG(kInfo, kModFs, " P0 number of partition[%d]/\n", static_cast<int>(i));
      } else {
        KVX_LOG(kErr, kModFs, "duplicated type2 metadata partition map is found/\n");
      }
    } else {
      KVX_LOG(kErr, kModFs, "Unknown partition map is found.\n");
    }
    pos += len;
  }
  return mp->n_type1_maps >= 1 && metadata_maps == 1;
}

}  // namespace

// Walks the sequence one sector at a time, storing descriptors in the mount as it goes, until a
// terminating descriptor, an error or the end of the area. Since the mount is filled directly, a
// sequence that fails halfway leaves its earlier descriptors there.
SequenceResult parse_sequence(kvxudfsr_mount* mp, const uint8_t* buf, const anchor_vdp& anchor, int which,
                              uint32_t avail, SequenceKind kind) {
  SequenceResult res;
  const char* name = which == 0 ? "MVDS" : "RVDS";
  const bool re = kind == SequenceKind::kRewritable;
  uint32_t found = 0;
  bool lvd_taken = false;
  uint32_t lvd_seq = 0;
  const uint32_t sector = mp->logical_sector_size ? mp->logical_sector_size : 2048;
  for (uint32_t off = 0; off + sector <= avail; off += sector) {
    const uint8_t* d = buf + off;
    const int index = static_cast<int>(off / sector);
    if (!tag_ok(d, get_le16(d)) || !tag_crc_ok(d, sector)) {
      KVX_LOG(kErr, kModFs, "%s is broken. %s offset=%d\n", name, name, index);
      res.broken = true;
      // A broken sector is final only for rewritable media. For the other kind just `broken` is
      // reported and the mount isn't marked.
      if (re) {
        mark_raw(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
        res.err = EINVAL;
      }
      return res;
    }
    const uint16_t serial = get_le16(d + 6);
    // Descriptors of one volume share the anchor's serial number. A different one points to
    // leftovers of another format, so the sequence is given up even though the checksums are
    // right.
    if (serial != anchor.tag.serial_num) {
      KVX_LOG(kErr, kModFs, "TSN is invalid VDS's=%08x, AVDP's=%08x\n", serial, anchor.tag.serial_num);
      mark_raw(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
      res.err = re ? EFAULT : EINVAL;
      return res;
    }
    const uint16_t id = get_le16(d);
    switch (id) {
      case UDF_TAG_ID_PVD: {
        pri_vol_desc p;
        std::memcpy(&p, d, sizeof p);
        kvxudfsr_swap_le2host_pri_vol_desc(&p);
        if (found & kFoundPvd) {
          KVX_LOG(kWarn, kModFs, "duplicated PrimaryVolumeDesc is found.\n");
          // The higher sequence number prevails, whatever the order on the disc: 2 followed by 1
          // keeps 2. With equal numbers the first one stays.
          if (p.seq_num > mp->vds.pvd.seq_num) mp->vds.pvd = p;
        } else {
          mp->vds.pvd = p;
        }
        found |= kFoundPvd;
        break;
      }
      case UDF_TAG_ID_IUVD: {
        imp_use_vol_desc p;
        std::memcpy(&p, d, sizeof p);
        kvxudfsr_swap_le2host_imp_use_vol_desc(&p);
        if (found & kFoundIuvd) {
          KVX_LOG(kWarn, kModFs, "duplicated ImplementationUseVolumeDesc is found.\n");
          if (p.seq_num > mp->vds.iuvd.seq_num) mp->vds.iuvd = p;
        } else {
          mp->vds.iuvd = p;
        }
        found |= kFoundIuvd;
        break;
      }
      case UDF_TAG_ID_USD: {
        const uint32_t seq = get_le32(d + 16);
        if (found & kFoundUsd) {
          KVX_LOG(kWarn, kModFs, "duplicated UnallocatedSpaceDesc is found.\n");
          // This break leaves the switch, not the loop: the older or equal duplicate is ignored
          // and the scan goes on with the next sector.
          if (seq <= mp->vds.usd.seq_num) break;
        }
        std::memcpy(mp->vds.usd_buf, d, sizeof mp->vds.usd_buf);
        kvxudfsr_swap_le2host_unalloc_space_desc(&mp->vds.usd);
        found |= kFoundUsd;
        break;
      }
      case UDF_TAG_ID_PD:
        // Unlike the other types, a repeated partition descriptor isn't settled by sequence
        // number. The last one read is used, and the mount is restricted to reading.
        if (found & kFoundPd) {
          KVX_LOG(kWarn, kModFs, "duplicated PartitionDesc is found, do Read Only.\n");
          kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, nullptr);
        }
        std::memcpy(&mp->vds.pd, d, sizeof mp->vds.pd);
        kvxudfsr_swap_le2host_part_desc(&mp->vds.pd);
        found |= kFoundPd;
        break;
      case UDF_TAG_ID_LVD: {
        const uint32_t seq = get_le32(d + 16);
        if (lvd_taken) KVX_LOG(kWarn, kModFs, "duplicated LogicalVolumeDesc is found.\n");
        // lvd_seq is tracked apart from the found bit, because a descriptor can be taken and still
        // have unusable maps. If the newer one fails in take_lvd the bit is cleared again, even
        // though an older one had passed.
        if (!lvd_taken || seq > lvd_seq) {
          lvd_taken = true;
          lvd_seq = seq;
          if (take_lvd(mp, d, sector))
            found |= kFoundLvd;
          else
            found &= ~kFoundLvd;
        }
        break;
      }
      case UDF_TAG_ID_TD:
        // The terminator ends the sequence successfully only if all five types were seen;
        // otherwise the mount is marked raw as corrupted.
        if (found == kFoundAll) {
          res.complete = true;
          return res;
        }
        KVX_LOG(kErr, kModFs, "VDS is invalid structure.exist_desc=%08x\n", found);
        mark_raw(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
        res.err = re ? EFAULT : EINVAL;
        return res;
      default:
        KVX_LOG(kWarn, kModFs, "Unknown Tag=%d\n", id);
        break;
    }
  }
  // No terminating descriptor within the area read.
  const uint32_t extent_len = which == 0 ? anchor.main_vds_ex.len : anchor.reserve_vds_ex.len;
  if (!re && anchor.main_vds_ex.len != anchor.reserve_vds_ex.len)
    KVX_LOG(kWarn, kModFs,
            "main and reserved VDS were read but they have different lengths (main=%d, reserve=%d bytes)\n",
            anchor.main_vds_ex.len, anchor.reserve_vds_ex.len);
  // Without a terminator the extent length decides. If a rewritable anchor has no reserve extent,
  // the length comes from the mount's own anchor, whichever sequence is being parsed. Only exactly
  // kCluster is accepted.
  const uint32_t wanted = re && anchor.reserve_vds_ex.loc == 0 ? mp->avdp.reserve_vds_ex.len : extent_len;
  if (wanted == kCluster) {
    res.complete = true;
    return res;
  }
  KVX_LOG(kErr, kModFs, "unexpected VDS byte length (%p) should be 0x%x\n",
          reinterpret_cast<void*>(static_cast<uintptr_t>(wanted)), kCluster);
  res.err = EINVAL;
  return res;
}

// Builds an anchor for another location from a good one. The copy starts zeroed and takes just the
// tag and the two extents. It is returned in disc byte order, so its fields must not be read as
// host values; the checksum comes after the conversion.
anchor_vdp anchor_image(const anchor_vdp& good, uint32_t loc) {
  anchor_vdp a{};
  a.tag = good.tag;
  a.main_vds_ex = good.main_vds_ex;
  a.reserve_vds_ex = good.reserve_vds_ex;
  a.tag.tag_loc = loc;
  kvxudfsr_swap_host2le_anchor_vdp(&a);
  kvxudfsr_fill_udf_tag_checksum_and_crc(&a, UDF_FIXED_DESC_LEN);
  return a;
}

void warn_short_sequences(const anchor_vdp& anchor, const char* who, int line) {
  // 32768 bytes are 16 sectors of 2048. Shorter extents are only logged here, and the caller
  // carries on.
  if (anchor.main_vds_ex.len < 32768 || anchor.reserve_vds_ex.len < 32768)
    KVX_LOG_AS(who, line, kErr, kModJexc, "LVD size is too small (main:%d, reserve:%d). \n", anchor.main_vds_ex.len,
               anchor.reserve_vds_ex.len);
}

// Moves a whole sequence to `loc` by rewriting its six tags. It relies on a fixed order, with the
// logical volume descriptor in sector 3 and the unallocated space descriptor in sector 4, as their
// lengths are worked out from counts at those places.
void retag_sequence(kvxudfsr_mount* mp, uint8_t* seq, uint32_t loc) {
  const uint32_t sector = mp->logical_sector_size;
  retag(mp, seq + 0 * sector, loc + 0, UDF_FIXED_DESC_LEN);
  retag(mp, seq + 1 * sector, loc + 1, UDF_FIXED_DESC_LEN);
  retag(mp, seq + 2 * sector, loc + 2, UDF_FIXED_DESC_LEN);
  const uint32_t n_pm = get_le32(seq + 3 * sector + offsetof(logvol_desc, n_pm));
  // One of the maps is the metadata map and the rest are type 1: n_pm 3 means one metadata map and
  // two type-1 maps. The test for 0 keeps n_pm - 1 from wrapping around.
  const uint32_t lvd_len = UDF_LVD_FIXED_LEN + UDF_PART_MAP_METADATA_LEN + UDF_PART_MAP_TYPE1_LEN * (n_pm ? n_pm - 1 : 0);
  retag(mp, seq + 3 * sector, loc + 3, std::min(lvd_len, sector));
  const uint32_t n_ad = get_le32(seq + 4 * sector + offsetof(unalloc_space_desc, num_alloc_descs));
  // Each allocation descriptor takes 8 bytes, so two add 16 to the fixed part. The limit of one
  // sector keeps the CRC from running into the next descriptor.
  retag(mp, seq + 4 * sector, loc + 4, std::min(UDF_USD_FIXED_LEN + 8 * n_ad, sector));
  retag(mp, seq + 5 * sector, loc + 5, UDF_FIXED_DESC_LEN);
}

}  // namespace kvxudfsr::readers
