// Volume descriptor sequences written in place, and the VDS link.
#include "kvxudfsr/vds_flush.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disc_access.h"
#include "drive_calls.h"
#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/tqfsctrl.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

// Builds the main and reserve volume descriptor sequences from the mount's host-order copies and
// writes them to the last written slot. Each flush prepares its whole image in memory first, may
// skip the write when the disc already holds the same bytes, and then writes and syncs under the
// slot lock. One flush puts both sequences in a single unit; the other, for rewritable media,
// writes two units that also carry an anchor each. Linking and unlinking reuse these flushes: the
// metadata file locations in the mount's partitions decide what the partition map records, so an
// unlink swaps them for an out-of-range value during the flush and then puts them back.
extern "C" uint32_t g_kvxudfsr_max_write_meta_retry;

namespace {

constexpr uint32_t kUnit = 64 * 1024;
constexpr uint32_t kUnit242 = 512 * 1024;
constexpr uint8_t kDomainSoftWp = 0x02;
// Number of 8-byte allocation descriptors that fit after the fixed part of the descriptor in 2048
// bytes; build_sequence lowers the limit further when the sector is smaller.
constexpr uint32_t kMaxUsdDescs = (2048 - UDF_USD_FIXED_LEN) / 8;

// Builds one sequence at location `loc` into `out` (six sectors), updating
// the mount's copies. 22 when a copy holds counts the sector cannot carry.
int build_sequence(struct kvxudfsr_mount* mp, uint32_t loc, uint8_t* out, int soft_wp, bool* printed) {
  // The caller must pass a zeroed buffer, because only the bytes of each descriptor are stored and
  // the rest of its sector is left as it was. The mount's copies stay in host order; byte swapping
  // is done on the output alone.
  const uint32_t ss = mp->logical_sector_size;
  struct kvxudfsr_vds* v = &mp->vds;
  const bool take_fsd_id = (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB) || mp->vds_repaired;
  // One type 1 map for each slot from 0 to the last written one, plus the metadata map. With
  // last_written_slot at 2 this gives 4 maps, 3 of them type 1.
  const uint32_t n_pm = mp->last_written_slot + 2;
  // These checks come before the first change to the mount's copies, so a refusal leaves them
  // untouched.
  if (n_pm - 1 > KVXUDFSR_MAX_SLOTS || UDF_LVD_LENGTH(n_pm) > ss ||
      v->usd.num_alloc_descs > std::min<uint32_t>(kMaxUsdDescs, (ss - UDF_USD_FIXED_LEN) / 8)) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", 22);
    return EINVAL;
  }
  // PVD.
  kvxudfsr_init_desc_tag(mp, &v->pvd.tag, UDF_TAG_ID_PVD, loc);
  v->pvd.vds_num = static_cast<uint16_t>(mp->last_written_slot + 1);
  memcpy(out, &v->pvd, sizeof v->pvd);
  kvxudfsr_swap_host2le_pri_vol_desc(reinterpret_cast<struct pri_vol_desc*>(out));
  // The checksum and CRC must come after the swap, since they cover the bytes as they go to the
  // disc. The other descriptors below follow the same order: tag, copy, swap, checksum.
  kvxudfsr_fill_udf_tag_checksum_and_crc(out, UDF_FIXED_DESC_LEN);
  // IUVD.
  uint8_t* p = out + ss;
  kvxudfsr_init_desc_tag(mp, &v->iuvd.tag, UDF_TAG_ID_IUVD, loc + 1);
  if (take_fsd_id) memcpy(v->iuvd.logvol_id, mp->fsd.logvol_id, sizeof v->iuvd.logvol_id);
  memcpy(p, &v->iuvd, sizeof v->iuvd);
  kvxudfsr_swap_host2le_imp_use_vol_desc(reinterpret_cast<struct imp_use_vol_desc*>(p));
  kvxudfsr_fill_udf_tag_checksum_and_crc(p, UDF_FIXED_DESC_LEN);
  // PD.
  p = out + 2 * ss;
  kvxudfsr_init_desc_tag(mp, &v->pd.tag, UDF_TAG_ID_PD, loc + 2);
  memcpy(p, &v->pd, sizeof v->pd);
  kvxudfsr_swap_host2le_part_desc(reinterpret_cast<struct part_desc*>(p));
  kvxudfsr_fill_udf_tag_checksum_and_crc(p, UDF_FIXED_DESC_LEN);
  // LVD with its maps.
  p = out + 3 * ss;
  kvxudfsr_init_desc_tag(mp, &v->lvd.tag, UDF_TAG_ID_LVD, loc + 3);
  if (take_fsd_id) memcpy(v->lvd.logvol_id, mp->fsd.logvol_id, sizeof v->lvd.logvol_id);
  v->lvd.n_pm = n_pm;
  v->lvd.integrity_seq_id.len = 4 * ss;
  // A nonzero soft_wp adds the soft write-protect bit and keeps the others, so 0x01 becomes 0x03.
  // Zero clears the whole byte, not just that bit.
  v->lvd.domain_id.id_suffix[2] = soft_wp ? static_cast<uint8_t>(v->lvd.domain_id.id_suffix[2] | kDomainSoftWp) : 0;
  // Has to run before the two map locations below are overwritten: the status is found by
  // comparing the old locations in the map with the new ones in the partitions. The flag limits it
  // to the first of the two sequences.
  if (!*printed) {
    kvxudfsr_print_vds_link_status(mp);
    *printed = true;
  }
  v->pmap.type2_metadata.file_loc = mp->partition[KVXUDFSR_PART_METADATA].efe_loc;
  v->pmap.type2_metadata.mirror_file_loc = mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc;
  v->lvd.mt_l = UDF_PART_MAP_METADATA_LEN + UDF_PART_MAP_TYPE1_LEN * (n_pm - 1);
  memcpy(p, &v->lvd, sizeof v->lvd);
  kvxudfsr_swap_host2le_logvol_desc(reinterpret_cast<struct logvol_desc*>(p));
  // The metadata map comes first and the type 1 maps follow it without gaps, so map i of type 1
  // starts at the metadata map's length plus i type 1 lengths. The CRC length below must cover
  // them all.
  uint8_t* maps = p + UDF_LVD_FIXED_LEN;
  memcpy(maps, &v->pmap.type2_metadata, UDF_PART_MAP_METADATA_LEN);
  kvxudfsr_swap_host2le_part_map_metadata(reinterpret_cast<struct part_map_metadata*>(maps));
  for (uint32_t i = 0; i + 1 < n_pm; ++i) {
    uint8_t* m = maps + UDF_PART_MAP_METADATA_LEN + UDF_PART_MAP_TYPE1_LEN * i;
    memcpy(m, &v->pmap.type1[i], UDF_PART_MAP_TYPE1_LEN);
    kvxudfsr_swap_host2le_part_map_type1(reinterpret_cast<struct part_map_type1*>(m));
  }
  kvxudfsr_fill_udf_tag_checksum_and_crc(p, UDF_LVD_LENGTH(n_pm));
  // USD.
  p = out + 4 * ss;
  kvxudfsr_init_desc_tag(mp, &v->usd.tag, UDF_TAG_ID_USD, loc + 4);
  const uint32_t usd_len = UDF_USD_FIXED_LEN + 8 * v->usd.num_alloc_descs;
  // The tag was set through v->usd but the bytes are taken from usd_buf, so both must name the
  // same storage. The length covers only the descriptors in use.
  memcpy(p, v->usd_buf, usd_len);
  kvxudfsr_swap_host2le_unalloc_space_desc(reinterpret_cast<struct unalloc_space_desc*>(p));
  kvxudfsr_fill_udf_tag_checksum_and_crc(p, usd_len);
  // TD.
  p = out + 5 * ss;
  struct terminating_desc td = {};
  kvxudfsr_init_desc_tag(mp, &td.tag, UDF_TAG_ID_TD, loc + 5);
  memcpy(p, &td, sizeof td);
  // Apart from its tag this descriptor is all zeros, which swapping does not alter, so the
  // anchor's swap routine serves here too.
  kvxudfsr_swap_host2le_anchor_vdp(reinterpret_cast<struct anchor_vdp*>(p));
  kvxudfsr_fill_udf_tag_checksum_and_crc(p, UDF_FIXED_DESC_LEN);
  return 0;
}

void build_anchor(struct kvxudfsr_mount* mp, uint32_t loc, uint8_t* out) {
  // Works on a local copy, so the mount's anchor keeps its own tag. A nonzero version is put back
  // after the tag is set up, and a zero identifier falls back to the anchor's.
  struct anchor_vdp a = mp->avdp;
  const uint16_t id = a.tag.id ? a.tag.id : UDF_TAG_ID_AVDP;
  const uint16_t ver = a.tag.descriptor_ver;
  kvxudfsr_init_desc_tag(mp, &a.tag, id, loc);
  if (ver) a.tag.descriptor_ver = ver;
  memcpy(out, &a, sizeof a);
  kvxudfsr_swap_host2le_anchor_vdp(reinterpret_cast<struct anchor_vdp*>(out));
  kvxudfsr_fill_udf_tag_checksum_and_crc(out, UDF_FIXED_DESC_LEN);
}

// True when the disc already holds `image` at `lsn`. A failed comparison is
// logged in the caller's name and counts as not written, so the caller writes.
bool on_disc(struct kvxudfsr_mount* mp, const uint8_t* image, uint32_t lsn, uint32_t blocks, struct vfs_context* ctx,
             const char* who = __builtin_FUNCTION(), int line = __builtin_LINE()) {
  int exist = 0;
  const int err = kvxudfsr_is_writing_descriptor_exist(mp, image, lsn, blocks, &exist, ctx);
  if (err) {
    KVX_LOG_AS(who, line, kWarn, kModJexc, "failed to compare buffer with status %d. do write", err);
    return false;
  }
  return exist != 0;
}

// True only when *slot points to a 64 KiB buffer ready to be filled. The buffer is allocated once
// and reused by later flushes. When memory runs out the cache is dropped and the flush goes on
// without a copy.
bool keep_copy(struct kvxudfsr_mount* mp, uint8_t** slot, struct vfs_context* ctx) {
  if (mp->fsmanage_cache_handle == -1) return false;
  if (!*slot) *slot = static_cast<uint8_t*>(malloc(kUnit));
  if (!*slot) {
    drop_fsmanage_cache(mp, ctx);
    return false;
  }
  return true;
}

// Runs `io` with the last written slot loaded under the disc mutex; the
// slot-load error, or what `io` gives.
template <typename Io>
int on_last_slot(struct kvxudfsr_mount* mp, struct vfs_context* ctx, Io io) {
  if (!driver_present()) return kNoDriver;
  SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
  if (slot.error()) return slot.error();
  return io(slot);
}

// Writes one unit at `lsn` of the last written slot through a block buffer.
int write_unit(struct kvxudfsr_mount* mp, uint32_t lsn, const uint8_t* unit, uint32_t size, bool reserve,
               struct vfs_context* ctx) {
  return on_last_slot(mp, ctx, [&](SlotLock& slot) {
    // The block is not read first, which is fine because the copy below fills all of it.
    buf_t bp = buf_getblk(mp->devvp, lsn, static_cast<int>(size), 0, 0, kBufWrite);
    if (!bp) {
      slot.unlock();
      KVX_LOG(kErr, kModJexc, "err=%d\n", EIO);
      return EIO;
    }
    memcpy(buf_bytes(bp), unit, size);
    // The range has to be reserved before the write. A 512 KiB unit with 2048-byte sectors
    // reserves 256 sectors. This is the one path that releases the buffer by hand, as buf_bwrite
    // gives it up itself.
    if (reserve) {
      const int err = reserve_range(mp, lsn, size / mp->logical_sector_size, ctx);
      if (err) {
        KVX_LOG(kErr, kModJexc, "reserve write failed. status=%d\n", err);
        kvxudfsr_sync_drive_cache(mp, ctx);
        slot.unlock();
        buf_brelse(bp);
        return err;
      }
    }
    const int err = buf_bwrite(bp);
    // Sent whether or not the write succeeded; its own result does not affect the return value.
    drive_ioctl(mp, kWqdioScsiCacheClear, nullptr, ctx);
    if (err) {
      kvxudfsr_sync_drive_cache(mp, ctx);
      slot.unlock();
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    }
    return err;
  });
}

int sync_on_last_slot(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  return on_last_slot(mp, ctx, [&](SlotLock& slot) {
    const int err = kvxudfsr_sync_drive_cache(mp, ctx);
    slot.unlock();
    if (err) KVX_LOG(kErr, kModJexc, "sync chace is failed.(%d)\n", err);
    return err;
  });
}

}  // namespace

extern "C" uint32_t kvxudfsr_make_vuvi(uint32_t slot, uint32_t loc) {
  // The low four bits of the slot go above a 26-bit count of 32-block units, offset by 4096
  // blocks. Slot 1 with loc 64 gives (64 + 4096) / 32 = 130, so the result is 0x04000082.
  return ((slot & 0xFu) << 26) | (((loc + 4096u) / 32u) & 0x3FFFFFFu);
}

extern "C" int kvxudfsr_is_vds_link(const struct kvxudfsr_mount* mp) {
  // An unlinked volume records part_len, one past the last block, for both files, so a single
  // location below it is enough to count as linked. This reads the map as last built, not the
  // partitions' current locations.
  const uint32_t end = mp->vds.pd.part_len;
  return mp->vds.pmap.type2_metadata.file_loc < end || mp->vds.pmap.type2_metadata.mirror_file_loc < end;
}

extern "C" void kvxudfsr_print_vds_link_status(const struct kvxudfsr_mount* mp) {
  const uint32_t real = mp->partition[KVXUDFSR_PART_METADATA].efe_loc;
  const bool linked = kvxudfsr_is_vds_link(mp);
  if (!linked && real != mp->vds.pd.part_len)
    KVX_LOG(kWarn, kModJexc, "Link VDS Metadata File Location=0x%08x\n", real);
  else if (linked && real == mp->vds.pd.part_len)
    KVX_LOG(kWarn, kModJexc, "Unlink VDS\n");
}

extern "C" int kvxudfsr_flush_vds(struct kvxudfsr_mount* mp, int* skipped, struct vfs_context* ctx, int soft_wp) {
  KVX_ENTER();
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (skipped) *skipped = 0;
  const uint32_t ss = mp->logical_sector_size;
  const bool big = mp->medium_type == kMediumType242;
  const uint32_t unit_size = big ? kUnit242 : kUnit;
  // Offset of the reserve sequence inside the unit: half of it with 2048-byte sectors. Its tags
  // carry reserve_loc while its place on disc follows from main_loc, so the anchor's two extents
  // must lie 16 sectors apart, or 128 on the 242 medium.
  const uint32_t reserve_at = (big ? 128 : 16) * ss;
  const uint32_t main_loc = mp->avdp.main_vds_ex.loc;
  const uint32_t reserve_loc = mp->avdp.reserve_vds_ex.loc;
  uint8_t* unit = static_cast<uint8_t*>(calloc(1, unit_size));
  if (!unit) {
    KVX_LOG(kErr, kModJexc, "can't allocate buf.\n");
    return ENOMEM;
  }
  bool printed = false;
  int err = build_sequence(mp, main_loc, unit, soft_wp, &printed);
  if (!err) err = build_sequence(mp, reserve_loc, unit + reserve_at, soft_wp, &printed);
  if (err) {
    free(unit);
    return err;
  }
  if (mp->track_change_state == KVXUDFSR_TRACK_CHANGE_WRITTEN && on_disc(mp, unit, main_loc, unit_size / mp->logical_block_size, ctx)) {
    KVX_LOG(kWarn, kModFs, "flush vds skip \n");
    if (skipped) *skipped = 1;
    free(unit);
    return 0;
  }
  if (keep_copy(mp, &mp->vds_copy, ctx)) {
    // The copy is always 64 KiB: the start of each sequence's half is packed together, so the
    // large unit's padding is left out.
    memcpy(mp->vds_copy, unit, kUnit / 2);
    memcpy(mp->vds_copy + kUnit / 2, unit + reserve_at, kUnit / 2);
  }
  err = write_unit(mp, main_loc, unit, unit_size, big, ctx);
  free(unit);
  if (err) return err;
  const int first = sync_on_last_slot(mp, ctx);
  const int verr = on_last_slot(mp, ctx, [&](SlotLock& slot) {
    const int r = kvxudfsr_verify_range(mp->devvp, main_loc, (unit_size + ss - 1) / ss, ctx, mp);
    slot.unlock();
    if (r) KVX_LOG(kErr, kModJexc, "verify range is failed.(%d)\n", r);
    return r;
  });
  KVX_LEAVE();
  // Verification runs even after a failed sync, but the sync error is the one reported.
  return first ? first : verr;
}

extern "C" int kvxudfsr_flush_vds_re(struct kvxudfsr_mount* mp, int* skipped, struct vfs_context* ctx, int soft_wp) {
  KVX_ENTER();
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (skipped) *skipped = 0;
  const uint32_t ss = mp->logical_sector_size;
  const uint32_t main_block = 256;
  const uint32_t last = mp->num_logical_sectors - 1;
  const uint32_t reserve_loc = mp->avdp.reserve_vds_ex.loc;
  std::vector<uint8_t> main(kUnit), reserve(kUnit);
  // This unit starts at block 256 with the anchor, and the main sequence sits 16 sectors in, so
  // its recorded location has to be 272.
  build_anchor(mp, main_block, main.data());
  bool printed = false;
  int err = build_sequence(mp, mp->avdp.main_vds_ex.loc, main.data() + 16 * ss, soft_wp, &printed);
  if (!err) err = build_sequence(mp, reserve_loc, reserve.data(), soft_wp, &printed);
  if (err) return err;
  // Sector 31 is the last of a 64 KiB unit with 2048-byte sectors, so the volume's final sector
  // must be reserve_loc + 31 for the tag to match its place.
  build_anchor(mp, last, reserve.data() + 31 * ss);
  bool write_main = true, write_reserve = true;
  if (mp->track_change_state == KVXUDFSR_TRACK_CHANGE_WRITTEN) {
    const uint32_t blocks = kUnit / mp->logical_block_size;
    // The units are compared separately, so one that already matches is left alone while the other
    // is written.
    write_main = !on_disc(mp, main.data(), main_block, blocks, ctx);
    write_reserve = !on_disc(mp, reserve.data(), reserve_loc, blocks, ctx);
    if (!write_main && !write_reserve) {
      KVX_LOG(kWarn, kModFs, "flush vds skip \n");
      if (skipped) *skipped = 1;
      return 0;
    }
  }
  if (keep_copy(mp, &mp->vds_re_main_copy, ctx)) memcpy(mp->vds_re_main_copy, main.data(), kUnit);
  if (keep_copy(mp, &mp->vds_re_reserve_copy, ctx)) memcpy(mp->vds_re_reserve_copy, reserve.data(), kUnit);
  struct {
    bool wanted;
    uint32_t lsn;
    const uint8_t* data;
  } order[] = {{write_reserve, reserve_loc, reserve.data()}, {write_main, main_block, main.data()}};
  // The reserve unit goes first and is synced before the main one is started. An error returns at
  // once, so a failed reserve write leaves the main sequence on disc as it was.
  for (const auto& w : order) {
    if (!w.wanted) continue;
    err = write_unit(mp, w.lsn, w.data, kUnit, false, ctx);
    if (err) return err;
    err = sync_on_last_slot(mp, ctx);
    if (err) return err;
  }
  KVX_LEAVE();
  return 0;
}

extern "C" int kvxudfsr_update_vds_link(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int link) {
  KVX_ENTER();
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  struct kvxudfsr_partition* main_part = &mp->partition[KVXUDFSR_PART_METADATA];
  struct kvxudfsr_partition* mirror_part = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  const uint32_t file_loc = main_part->efe_loc;
  const uint32_t mirror_loc = mirror_part->efe_loc;
  const uint32_t bitmap_loc = mp->vds.pmap.type2_metadata.bitmap_file_loc;
  const struct short_ad usb = mp->vds.pd.contents_use.phd.unalloc_space_bitmap;

  // A host-order record from the mount's CM copy; the copy itself stays in
  // drive order and is renewed by the write.
  wqd_attribute_data record{};
  uint8_t* rec = reinterpret_cast<uint8_t*>(&record);
  int err = kvxudfsr_read_attribute(mp, rec, sizeof record, 1, 0, ctx, 0);
  if (err) {
    KVX_LOG(kErr, kModJexc, "Read Attribute is failed err:%d\n", err);
    return err;
  }
  // Computed from the real file location, before an unlink replaces it below, so linking and
  // unlinking record the same value. The attribute is written back even when unchanged; only the
  // update flag depends on a difference.
  const uint32_t vuvi = kvxudfsr_make_vuvi(mp->last_written_slot, file_loc);
  if (record.vuvi.vuvi_word != vuvi) {
    record.vuvi.vuvi_word = vuvi;
    mp->cm_update_flags |= KVXUDFSR_CM_BIT_VUVI;
  }
  err = kvxudfsr_write_attribute(mp, rec, sizeof record, 1, ctx, 0);
  if (err) {
    KVX_LOG(kErr, kModJexc, "Write Attribute is failed err:%d\n", err);
    return err;
  }
  const uint32_t end = mp->vds.pd.part_len;
  if (!link) {
    main_part->efe_loc = mirror_part->efe_loc = end;
    if (mp->rewritable_media) {
      mp->vds.pmap.type2_metadata.bitmap_file_loc = end;
      mp->vds.pd.contents_use.phd.unalloc_space_bitmap.pos = end;
    }
  }
  // The setting counts retries, so 0 still gives one attempt. A flush skipped because the disc
  // already matches returns 0 and ends the loop as a success.
  const uint32_t attempts = g_kvxudfsr_max_write_meta_retry + 1;
  for (uint32_t i = 0; i < attempts; ++i) {
    int skipped = 0;
    err = mp->rewritable_media ? kvxudfsr_flush_vds_re(mp, &skipped, ctx, 0) : kvxudfsr_flush_vds(mp, &skipped, ctx, 0);
    if (!err) break;
    KVX_LOG(kWarn, kModJexc, "failed to flush vds.. %d \n", err);
  }
  // Runs after a failed flush as well, so the mount can keep finding its metadata files. The file
  // locations in the partition map are not restored, which is why kvxudfsr_is_vds_link reports the
  // volume as unlinked afterwards.
  if (!link) {
    main_part->efe_loc = file_loc;
    mirror_part->efe_loc = mirror_loc;
    if (mp->rewritable_media) {
      mp->vds.pmap.type2_metadata.bitmap_file_loc = bitmap_loc;
      mp->vds.pd.contents_use.phd.unalloc_space_bitmap = usb;
    }
  }
  if (err) KVX_LOG(kWarn, kModJexc, "failed to write vds with status %d. \n", err);
  KVX_LEAVE();
  return err;
}

extern "C" int kvxudfsr_vds_link(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  return kvxudfsr_update_vds_link(mp, ctx, 1);
}

extern "C" int kvxudfsr_vds_unlink(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  return kvxudfsr_update_vds_link(mp, ctx, 0);
}
