// The logical volume integrity descriptor of the last written slot: read and
// checked at mount, the unique identifiers handed out from it, and its
// rewrite when the volume is opened or closed.
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/cache.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/volume.h"
#include "readers_internal.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;
using namespace kvxudfsr::readers;

// The number of extra tries after a failed integrity write: kvxudfsr_set_lvid_integrity_type adds
// one to it, so 0 still gives one attempt and 3 gives up to four.
extern "C" uint32_t g_kvxudfsr_max_write_meta_retry;

namespace {

// Offset in the metadata cache file of the cluster that kvxudfsr_read_lvid stores and reads back.
// Both directions have to use the same offset.
constexpr uint64_t kCacheLvid = 0x40000;
constexpr uint32_t kRestriction = KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;

// Implementation use of the host-order copy.
imp_use_logvol_integrity_desc* impl_use(kvxudfsr_mount* mp) {
  // The two tables before the implementation use hold one 4-byte entry per partition each, hence 8
  // * n: with 3 partitions it starts 24 bytes after the fixed part. The clamp to 13, the highest
  // count kvxudfsr_read_lvid accepts, bounds the offset whatever the descriptor says.
  const uint32_t n = std::min<uint32_t>(mp->lvid.num_partitions, 13);
  return reinterpret_cast<imp_use_logvol_integrity_desc*>(mp->lvid_buf + UDF_LVID_FIXED_LEN + 8 * n);
}

// Returns the free space table for `which` 0 and the size table for any other value. The second
// table starts right behind the first, so its place moves with the partition count.
uint32_t* lvid_table(kvxudfsr_mount* mp, int which) {
  const uint32_t n = std::min<uint32_t>(mp->lvid.num_partitions, 13);
  return reinterpret_cast<uint32_t*>(mp->lvid_buf + UDF_LVID_FIXED_LEN + (which == 0 ? 0 : 4 * n));
}

// The open flag of the volume status follows the integrity type.
void show_open(kvxudfsr_mount* mp, bool open) {
  kvxudfsr_mntinfo_change_volume_status(mp, open ? 0 : 0x10, open ? 0x10 : 0);
}

// Combines the operation status from the descriptor with 0x80 and the open bit 0x10: status 3
// becomes 0x93 when open and 0x83 when closed. Volumes flagged as another implementation's keep
// the status they have.
void set_volume_status(kvxudfsr_mount* mp, uint8_t op_status, bool open) {
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_FOREIGN_IMPL) return;
  mp->mount_info.VolumeStatus = static_cast<uint8_t>(op_status | 0x80 | (open ? 0x10 : 0));
}

// What this mount knows to be on the disc at the integrity location; the
// disc mutex is held.
void forget_lvid_on_disc(kvxudfsr_mount* mp) {
  std::free(mp->lvid_on_disc);
  mp->lvid_on_disc = nullptr;
}

// Keeps a private copy of what was written. The buffer is reused while the size stays the same. If
// the allocation fails nothing is remembered, which costs a disc read later but never gives a
// wrong answer. The caller holds the disc mutex.
void remember_lvid_on_disc(kvxudfsr_mount* mp, uint32_t loc, const uint8_t* image, uint32_t size) {
  if (mp->lvid_on_disc == nullptr || mp->lvid_on_disc_size != size) {
    forget_lvid_on_disc(mp);
    mp->lvid_on_disc = static_cast<uint8_t*>(std::malloc(size));
    if (mp->lvid_on_disc == nullptr) return;  // the next flush reads the disc
  }
  std::memcpy(mp->lvid_on_disc, image, size);
  mp->lvid_on_disc_loc = loc;
  mp->lvid_on_disc_size = size;
}

// Whether the integrity unit already holds `image`: from what this mount
// wrote and synchronized there itself when it knows that, else read from
// the disc. 0 or the error of the disc read.
int lvid_already_written(kvxudfsr_mount* mp, const uint8_t* image, uint32_t loc, uint32_t size, int* exist,
                         struct vfs_context* ctx) {
  const uint32_t bs = mp->logical_block_size;
  {
    // The lock covers only the comparison with the remembered copy, which other paths free under
    // the same lock. It is released before the fallback reads the disc.
    DiscLock lock(mp);
    // The copy counts only for the same location and the same size. A match on the pointer alone
    // could compare against another unit or run past the end of a shorter buffer.
    if (mp->lvid_on_disc != nullptr && mp->lvid_on_disc_loc == loc && mp->lvid_on_disc_size == size) {
      *exist = kvxudfsr_descriptor_blocks_agree(mp->lvid_on_disc, image, size / bs, bs);
      return 0;
    }
  }
  return kvxudfsr_is_writing_descriptor_exist(mp, image, loc, size / bs, exist, ctx);
}

// Writes the integrity unit at `loc` of the last written slot with the
// drive's write protection lifted; 0 or the error, logged.
int write_integrity_unit(kvxudfsr_mount* mp, uint32_t loc, const uint8_t* image, uint32_t size, bool big,
                         struct vfs_context* ctx) {
  // The last written slot has to be loaded before the drive is asked for a challenge, and it stays
  // locked through the write so that no other disc can take its place in between.
  SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
  if (slot.error() != 0) return slot.error();
  wqd_protect_key_request key{};
  uint8_t challenge[4] = {};
  int err = drive_ioctl(mp, WQDIOCREPORTPROTECTKEY, challenge, ctx);
  if (err != 0) {
    slot.unlock();
    KVX_LOG(kErr, kModFs, "VNOP_IOCTL WQDIOCREPORTPROTECTKEY err %d. \n", err);
    return err;
  }
  // The host key is computed from the challenge just reported, so the report must come first. Only
  // after the drive has accepted this key does the code go on to write.
  kvxudfsr_calc_host_protect_key(challenge, key.key);
  key.reuse_challenge = 1;
  err = drive_ioctl(mp, WQDIOCDISABLEWRPROTECT, &key, ctx);
  if (err != 0) {
    slot.unlock();
    KVX_LOG(kErr, kModFs, "VNOP_IOCTL WQDIOCDISABLEWRPROTECT err %d. \n", err);
    return err;
  }
  const uint32_t ss = mp->logical_sector_size;
  // Media that use the larger unit need the range reserved before the write. The count is in
  // logical sectors, size / ss, not in bytes. A failed reservation ends here with nothing written.
  if (big) {
    err = reserve_range(mp, loc, size / ss, ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "reserve write failed. status=%d\n", err);
      kvxudfsr_sync_drive_cache(mp, ctx);
      return err;
    }
  }
  err = write_disc(mp, loc, image, size);
  // Issued whether or not the write succeeded, and its own result is ignored, so `err` still holds
  // the outcome of the write. After a success the drive cache is not synchronized here;
  // kvxudfsr_flush_lvid does that.
  drive_ioctl(mp, WQDIOSCSICACHECLEAR, nullptr, ctx);
  if (err != 0) {
    kvxudfsr_sync_drive_cache(mp, ctx);
    slot.unlock();
    KVX_LOG(kErr, kModJexc, "buf_bwrite is failed.(%d)\n", err);
  }
  return err;
}

}  // namespace

extern "C" {

// Fetches one cluster from the cache file or the disc, validates it and only then replaces the
// mount's host-order copy. Returns 0, EINVAL for bad content or a failed read, or the error of the
// slot lock or the cache write. Failures in the content also mark the mount raw. The deeper checks
// are left to kvxudfsr_check_lvid_structure, which works on the copy made here.
__attribute__((visibility("default"))) int kvxudfsr_read_lvid(kvxudfsr_mount* mp, struct vfs_context* ctx,
                                                              int invalidate, int mounting, int use_cache,
                                                              int cache_valid) {
  READER_TRACE();
  const uint32_t ss = mp->logical_sector_size;
  std::vector<uint8_t> buf;
  int err;
  if (use_cache) {
    buf.assign(kCluster, 0);
    err = cache_read(mp, kCacheLvid, buf.data(), kCluster);
  } else {
    SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, mounting);
    if (slot.error() != 0) return slot.error();
    // Read again: whatever the mount remembered of the unit is not trusted
    // over the disc any more.
    forget_lvid_on_disc(mp);
    // Cached blocks of the device are dropped before the read, so that the data comes from the
    // disc and not from an earlier read.
    if (invalidate) buf_invalidateblks(mp->devvp, 0, 0, 0);
    err = read_disc(mp, mp->vds.lvd.integrity_seq_id.loc, kCluster, buf);
    slot.unlock();
    // The cluster goes to the cache file before its content has been checked, so a later read
    // through the cache must run the same checks again, and it does. A cache write error fails the
    // whole call.
    if (err == 0 && cache_valid) {
      const int werr = cache_write(mp, kCacheLvid, buf.data(), kCluster);
      if (werr != 0) return werr;
    }
  }
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Failed to read LVID.\n");
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA;
    mp->mount_info.WriteProtectReasonFlags = kRestriction;
    mp->mount_info.AccessMode = 0;
    return EINVAL;
  }
  const uint8_t* d = buf.data();
  // The checksum covers only the tag, while the CRC covers the descriptor body. The cheap tag test
  // runs first, and the CRC is not evaluated when it fails.
  if (!tag_ok(d, UDF_TAG_ID_LVID) || !tag_crc_ok(d, ss)) {
    KVX_LOG(kErr, kModFs, "Failed to check sum or crc.\n");
    mark_raw(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, kRestriction);
    return EINVAL;
  }
  const uint32_t parts = get_le32(d + offsetof(logvol_integrity_desc, num_partitions));
  // The smallest volume has the metadata partition and one slot, hence 2. The upper bound of 13
  // matches the clamp in impl_use and lvid_table, so the tables are later found at the same
  // offsets as on the disc.
  if (parts < 2 || parts > 13) {
    KVX_LOG(kErr, kModFs, "LVID partition num(%d) is invalid.\n", parts);
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, kRestriction);
    return EINVAL;
  }
  // Slots count from 0 and the metadata partition adds one more, so last written slot 0 needs 2
  // partitions and slot 4 needs 6. Mounts with one of the exec flags are exempt from this match.
  if (!exec_view(mp) && parts != mp->last_written_slot + 2) {
    KVX_LOG(kErr, kModFs, "LVID partition num(%d) is different from lastwrittenslot+2(%d). \n", parts,
            mp->last_written_slot + 2);
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, kRestriction);
    return EINVAL;
  }
  // The record, its tables and the free space array change together under the mutex, so that the
  // getters in this file don't see a half-converted descriptor.
  pthread_mutex_lock(&mp->lvid_mutex);
  std::memcpy(mp->lvid_buf, d, ss);
  kvxudfsr_swap_le2host_logvol_integrity_desc(&mp->lvid);
  // The free space table is taken only from rewritable media. On write-once media
  // kvxudfsr_flush_lvid fills that table with 0xFFFFFFFF, so its entries hold no usable amounts.
  if (!write_once(mp)) {
    const uint32_t* free_table = lvid_table(mp, 0);
    for (uint32_t i = 0; i < parts && i < KVXUDFSR_MAX_SLOTS + 1; ++i) mp->free_space_table[i] = free_table[i];
  }
  mp->lvid.tag.serial_num = mp->avdp.tag.serial_num;
  pthread_mutex_unlock(&mp->lvid_mutex);

  // The sector after the descriptor must hold the terminating descriptor; a second integrity
  // descriptor there is refused. Only the tag id is looked at. The mount's copy has already been
  // replaced by now, so on these errors it holds the new record.
  const uint16_t second = get_le16(d + ss);
  if (second == UDF_TAG_ID_LVID) {
    KVX_LOG(kErr, kModFs, "second lvid is found.\n");
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, kRestriction);
    return EINVAL;
  }
  if (second != UDF_TAG_ID_TD) {
    KVX_LOG(kErr, kModFs, "Second desc tag id(%d) is not TD.\n", second);
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, kRestriction);
    return EINVAL;
  }
  return 0;
}

// Judges the copy that kvxudfsr_read_lvid left in the mount, so it must run after that call.
// Returns 0 for no objection, EROFS when only reading is acceptable and EINVAL when the volume is
// to be mounted raw. An EROFS found early is kept in `result` while the later checks go on and may
// still turn it into EINVAL.
__attribute__((visibility("default"))) int kvxudfsr_check_lvid_structure(kvxudfsr_mount* mp, struct vfs_context*) {
  READER_TRACE();
  int result = 0;
  const logvol_integrity_desc& lv = mp->lvid;
  // Used before the implementation use has been looked at: the volume status is cleared rather
  // than derived from a descriptor that failed its basic checks.
  auto raw_corrupt = [&]() {
    mark_raw(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, kRestriction);
    mp->mount_info.VolumeStatus = 0;
    return EINVAL;
  };
  if (lv.tag.id != UDF_TAG_ID_LVID) {
    KVX_LOG(kErr, kModFs, "Tag id(%d) is not LVID.\n", lv.tag.id);
    return raw_corrupt();
  }
  if (lv.tag.serial_num != mp->avdp.tag.serial_num) {
    KVX_LOG(kErr, kModFs, "Tag serial number(%d) is not equal AVDP's Number(%d).\n", lv.tag.serial_num,
            mp->avdp.tag.serial_num);
    return raw_corrupt();
  }
  if (lv.integrity_type > 1) {
    KVX_LOG(kErr, kModFs, "Invalid integrity type(%d).\n", lv.integrity_type);
    return raw_corrupt();
  }
  const bool open = lv.integrity_type == UDF_LVID_INTEGRITY_OPEN;
  const imp_use_logvol_integrity_desc* iu = impl_use(mp);
  const uint8_t* suffix = iu->imp_use_id.id_suffix;
  const uint8_t op_status = suffix[4];
  // Later exits go through here, so the volume status reflects the descriptor even when the mount
  // is refused or limited to reading.
  auto finish = [&](int r) {
    set_volume_status(mp, op_status, open);
    return r;
  };
  auto unsupported_raw = [&]() {
    mark_raw(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, kRestriction);
    return finish(EINVAL);
  };
  auto read_only = [&]() {
    mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, kRestriction);
    result = EROFS;
  };

  // Only write-once media can be finalized. The finalized state is recognized by the low four
  // bits, so 0x13 counts as 3, while the finalizing state needs the whole byte to be 2.
  if (write_once(mp)) {
    if ((op_status & 0x0F) == 3) {
      if ((mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA) ||
          (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT)) {
        // The medium is finalized as expected, so the driver restriction is dropped and the
        // finalized reason stands alone. The exact match makes sure that no other recorded reason
        // gets lost.
        if (mp->mount_info.MountStatus == 0 && mp->mount_info.AccessMode == 0 &&
            mp->mount_info.WriteProtectReasonFlags == (kRestriction | KVXFS_WRITE_PROTECT_FINALIZED_MEDIA))
          mp->mount_info.WriteProtectReasonFlags = KVXFS_WRITE_PROTECT_FINALIZED_MEDIA;
      } else {
        KVX_LOG(kInfo, kModFs,
                "CLOSE_TRACK_SESSION failed -> LVID FINALIZED, but !KVXFS_WRITE_PROTECT_FINALIZED_MEDIA \n");
        // The descriptor says finalized but the medium isn't marked so. The mount becomes read
        // only for the driver's restriction, and its status is set to 0 so that it isn't reported
        // as a failed mount.
        kvxudfsr_set_mntinfo_wrprot_reason(mp, kRestriction, 1, nullptr);
        mp->mount_info.MountStatus = 0;
        mp->mount_info.AccessMode = 0;
        result = EROFS;
      }
    } else if (op_status == 2) {
      kvxudfsr_set_mntinfo_wrprot_reason(mp, kRestriction, 1, nullptr);
      KVX_LOG(kInfo, kModFs, "LVID operation status is finalizing. read only mount\n");
      result = EROFS;
    }
  }
  char id_text[24] = {};
  // The identifier has 23 bytes and need not end in a zero. The zeroed 24-byte buffer supplies the
  // terminator that strcmp and the log need.
  std::memcpy(id_text, iu->imp_use_id.id, 23);
  // The suffix bytes and revisions below are meaningful only under this implementation's
  // identifier, so those checks are skipped for another one. The restriction is recorded, and the
  // result found so far is returned rather than EINVAL.
  if (std::strcmp(id_text, "*Qorv JEXFS") != 0) {
    KVX_LOG(kWarn, kModFs, "FSD ImplementationID(%s) not valid.\n", id_text);
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
    kvxudfsr_set_mntinfo_wrprot_reason(mp, kRestriction, 1, nullptr);
    return finish(result);
  }
  // The writer's system matters only for a volume left open. A closed one is accepted whatever
  // class and id it names.
  if (open) {
    const uint8_t os_class = suffix[0], os_id = suffix[1];
    const bool ok = (os_class == 6 && os_id == 0) || (os_class == 3 && os_id == 1) || (os_class == 4 && os_id == 5);
    if (!ok) {
      KVX_LOG(kErr, kModFs, "LVID ImplUse Suffix osClass(%d) and osId(%d) are not supo.\n", os_class, os_id);
      return unsupported_raw();
    }
  }
  if (iu->min_udf_read_rev > 0x0250) {
    KVX_LOG(kErr, kModFs, "Min Read Version > 2.50. lvid_impl_use->min_udf_read_rev=%x. \n", iu->min_udf_read_rev);
    return unsupported_raw();
  }
  // Revisions are coded by digits, so 0x0260 is 2.60. A volume that needs 2.60 for writing passes
  // on write-once media, but becomes read only on rewritable media, where 2.50 is the limit.
  const uint16_t max_write = write_once(mp) ? 0x0260 : 0x0250;
  if (iu->min_udf_write_rev > max_write) {
    KVX_LOG(kErr, kModFs, "Min Write Version > %x. lvid_impl_use->min_udf_write_rev=%x. \n", max_write,
            iu->min_udf_write_rev);
    read_only();
    return finish(result);
  }
  const uint8_t fmt = suffix[2], rep = suffix[3];
  KVX_LOG(kWarn, kModFs, "Driver: FormatVer:0x%02X, RepairVer:0x%02X/LVID: FormatVer:0x%02X, RepairVer:0x%02X\n",
          KVXUDFSR_FORMAT_VERSION, KVXUDFSR_REPAIR_VERSION, fmt, rep);
  // The top bit of the format version rules out even reading, open or closed. It has to be tested
  // before the comparisons below, which would otherwise treat such a value as merely a newer
  // version and allow a read-only mount.
  if (fmt & 0x80) {
    KVX_LOG(kErr, kModFs,
            open ? "LVID is opend, and Format Version MSB on do RAW mount.\n"
                 : "LVID is closed, and Format Version MSB on. do RAW mount.\n");
    return unsupported_raw();
  }
  // A newer format version limits the mount to reading in either state. A newer repair version
  // does so only while the volume is open, since an open volume may need repair; on a closed one
  // it is just logged.
  if (open && fmt > KVXUDFSR_FORMAT_VERSION) {
    KVX_LOG(kErr, kModFs, "LVID is opend, and Format Version > FSFV. do Read Only mount.\n");
    read_only();
  } else if (open && rep > KVXUDFSR_REPAIR_VERSION) {
    KVX_LOG(kErr, kModFs, "LVID is opend, and LVID Repair Version is over FSRV on do Read Only mount.\n");
    read_only();
  } else if (!open && fmt > KVXUDFSR_FORMAT_VERSION) {
    KVX_LOG(kErr, kModFs, "LVID is closed, and Format Version > FSFV. do Read Only mount.\n");
    read_only();
  } else if (!open && rep > KVXUDFSR_REPAIR_VERSION) {
    KVX_LOG(kWarn, kModFs, "LVID is closed, and LVID Repair Version is over FSRV.\n");
  }
  return finish(result);
}

__attribute__((visibility("default"))) uint8_t kvxudfsr_get_lvid_integrity_type(kvxudfsr_mount* mp) {
  READER_TRACE();
  pthread_mutex_lock(&mp->lvid_mutex);
  const uint8_t t = static_cast<uint8_t>(mp->lvid.integrity_type);
  pthread_mutex_unlock(&mp->lvid_mutex);
  return t;
}

// Returns the stored identifier and advances the stored one under the mutex, so two callers cannot
// get the same value. The new value is only in memory until the next flush.
__attribute__((visibility("default"))) uint64_t kvxudfsr_get_lvid_unique_id(kvxudfsr_mount* mp) {
  READER_TRACE();
  pthread_mutex_lock(&mp->lvid_mutex);
  const uint64_t u = mp->lvid._lvid_use.unique_id;
  uint64_t next = u + 1;
  // Identifiers whose low 32 bits are 0-15 are never handed out.
  if (static_cast<uint32_t>(next) < 16) next = u + 17;
  mp->lvid._lvid_use.unique_id = next;
  pthread_mutex_unlock(&mp->lvid_mutex);
  return u;
}

// Builds the unit from the mount's state, skips the write if the disc already agrees, then writes,
// synchronizes and optionally verifies it. It changes the mount's record without taking lvid_mutex
// itself; kvxudfsr_set_lvid_integrity_type calls it with that mutex held.
__attribute__((visibility("default"))) int kvxudfsr_flush_lvid(kvxudfsr_mount* mp, int no_write,
                                                               struct vfs_context* ctx, int verify) {
  READER_TRACE();
  const uint32_t ss = mp->logical_sector_size;
  // One free and one size entry per partition, all in the descriptor's
  // sector: no more partitions than a cartridge has discs (plus the metadata
  // partition). 255, no disc loaded, is no slot at all.
  const uint32_t parts = mp->last_written_slot + 2;
  // The slot is tested on its own first: 255 would otherwise give 257 partitions. The length test
  // then makes sure that tables and implementation use fit the one-sector buffer built below.
  if (mp->last_written_slot >= KVXUDFSR_MAX_SLOTS || UDF_LVID_LENGTH(parts, UDF_LVID_IMP_USE_LEN) > ss) {
    KVX_LOG(kErr, kModFs, "LVID partition num(%d) is invalid.\n", parts);
    return EINVAL;
  }
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB) {
    // The mount's CM copy, values in host order.
    wqd_attribute_data record{};
    const int aerr =
        kvxudfsr_read_attribute(mp, reinterpret_cast<uint8_t*>(&record), sizeof record, 1, 0, ctx, 0);
    if (aerr != 0) {
      KVX_LOG(kErr, kModFs, "Failed to READ ATTRIBUTE for rollback point data and read only err =  %d. \n", aerr);
      return 0;
    }
    // In a rollback view the next identifier follows from the last one recorded in the cartridge
    // memory attribute, replacing the value in the mount's record.
    mp->lvid._lvid_use.unique_id = kvxudfsr_cm_next_unique_id(record.vuvi.last_unique_id);
  }
  const bool big = mp->medium_type == kMediumType242;
  const uint32_t size = big ? 4 * kCluster : kCluster;
  std::vector<uint8_t> image(size, 0);

  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  logvol_integrity_desc& lv = mp->lvid;
  kvxudfsr_timespec2timestamp(mp, &now, &lv.recording_date_time);
  lv.length_imp_use = UDF_LVID_IMP_USE_LEN;
  if (!exec_view(mp) && lv.num_partitions != parts)
    KVX_LOG(kWarn, kModJexc, "LVID partition num(%d) is different from lastwrittenslot+2(%d). mount_ext_flags 0x%x \n",
            lv.num_partitions, parts, kvxudfsr_ext_flags_of(mp));
  // Build in a fresh host-order image: tables and implementation use follow
  // the new partition count.
  std::vector<uint8_t> host(ss, 0);
  // A new slot makes both tables longer and moves what follows them. Going from 2 to 3 partitions
  // shifts the implementation use from 16 to 24 bytes after the fixed part, so patching the old
  // image in place would overwrite it.
  auto* h = reinterpret_cast<logvol_integrity_desc*>(host.data());
  std::memcpy(h, &lv, sizeof *h);
  h->num_partitions = parts;
  auto* free_table = reinterpret_cast<uint32_t*>(host.data() + UDF_LVID_FIXED_LEN);
  auto* size_table = free_table + parts;
  // Sizes in the table are in logical blocks, while the metadata partition's length is divided
  // here to get them. The fallback of 2048 avoids a division by zero when no block size is set.
  const uint32_t meta_blocks =
      static_cast<uint32_t>(mp->partition[KVXUDFSR_PART_METADATA].length / (mp->logical_block_size ? mp->logical_block_size : 2048));
  for (uint32_t i = 0; i < parts; ++i) {
    free_table[i] = write_once(mp) ? 0xFFFFFFFFu : (i < KVXUDFSR_MAX_SLOTS + 1 ? mp->free_space_table[i] : 0);
    // Entry 0 is the metadata partition; the entries after it stand for the slots and share the
    // one length from the partition descriptor.
    size_table[i] = i == 0 ? meta_blocks : mp->vds.pd.part_len;
  }
  auto* iu = reinterpret_cast<imp_use_logvol_integrity_desc*>(host.data() + UDF_LVID_FIXED_LEN + 8 * parts);
  // The operation status is carried over from the mount's copy and put back after the identifier
  // has been initialized, so that a finalizing or finalized state survives the rewrite.
  const uint8_t op_status = impl_use(mp)->imp_use_id.id_suffix[4];
  kvxudfsr_init_regid(mp, &iu->imp_use_id, KVXUDFSR_REGID_IMPLEMENTATION);
  iu->imp_use_id.id_suffix[4] = op_status;
  // Suffix bytes 2 and 3 are the format and repair versions that kvxudfsr_check_lvid_structure
  // compares. Here they come from the values saved for the rollback instead of this driver's own.
  if ((kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB) && mp->track_change_state == KVXUDFSR_TRACK_CHANGE_WRITTEN) {
    iu->imp_use_id.id_suffix[2] = mp->rollback_imp_suffix[0];
    iu->imp_use_id.id_suffix[3] = mp->rollback_imp_suffix[1];
  }
  kvxudfsr_cache_get_object_count(mp, 1, &iu->num_files, &iu->num_dirs);
  iu->min_udf_read_rev = 0x0250;
  iu->min_udf_write_rev = iu->max_udf_write_rev = write_once(mp) ? 0x0260 : 0x0250;
  const uint32_t loc = mp->vds.lvd.integrity_seq_id.loc;
  kvxudfsr_init_desc_tag(mp, &h->tag, UDF_TAG_ID_LVID, loc);
  const uint32_t lvid_len = UDF_LVID_FIXED_LEN + 8 * parts + UDF_LVID_IMP_USE_LEN;
  // Converts the tables and the implementation use with the record.
  kvxudfsr_swap_host2le_logvol_integrity_desc(h);
  std::memcpy(image.data(), host.data(), ss);
  // The order matters: the tag is filled in host order, then the record is converted, and the
  // checksum and CRC come last because they must cover the bytes as they go to the disc.
  kvxudfsr_fill_udf_tag_checksum_and_crc(image.data(), lvid_len);
  // The terminating descriptor fills the next sector and carries that sector's own location, loc +
  // 1. kvxudfsr_read_lvid refuses a unit without it.
  terminating_desc td{};
  kvxudfsr_init_desc_tag(mp, &td.tag, UDF_TAG_ID_TD, loc + 1);
  std::memcpy(image.data() + ss, &td, sizeof td);
  kvxudfsr_fill_udf_tag_checksum_and_crc(image.data() + ss, UDF_FIXED_DESC_LEN);

  int exist = 0;
  const int cerr = lvid_already_written(mp, image.data(), loc, size, &exist, ctx);
  // A failed comparison doesn't stop the flush. Not knowing what is on the disc is treated as a
  // difference, so the unit is written.
  if (cerr != 0) KVX_LOG(kWarn, kModFs, "failed to compare buffer with status %d. do write \n", cerr);
  const bool open = lv.integrity_type == UDF_LVID_INTEGRITY_OPEN;
  if (cerr == 0 && exist) {
    KVX_LOG(kInfo, kModFs, "skip lvid flush\n");
    return 0;
  }
  if (no_write) {
    show_open(mp, open);
    return 0;
  }
  // Runs once, before the first real write of the mount; a skipped flush doesn't use it up. If the
  // slot can't be locked the flag stays set, so the next attempt tries the count again.
  if (mp->first_opening) {
    if (!write_once(mp)) {
      SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
      if (slot.error() != 0) return slot.error();
      drive_ioctl(mp, WQDIOINCREMENTDFLCOUNT, nullptr, ctx);
    }
    mp->first_opening = 0;
  }
  // The mount owns this copy of the first cluster and frees the previous one. Without memory for
  // it the management cache is dropped, and the write to the disc still goes ahead.
  if (mp->fsmanage_cache_handle != -1) {
    auto* copy = static_cast<uint8_t*>(std::malloc(kCluster));
    if (copy == nullptr) {
      drop_fsmanage_cache(mp, ctx);
    } else {
      std::memcpy(copy, image.data(), kCluster);
      std::free(mp->lvid_copy);
      mp->lvid_copy = copy;
    }
  }
  {
    // Unknown from here until the unit is written, synchronized and (when
    // asked) verified.
    DiscLock lock(mp);
    forget_lvid_on_disc(mp);
  }
  if (const int err = write_integrity_unit(mp, loc, image.data(), size, big, ctx); err != 0) return err;
  bool landed = false;
  {
    DiscLock lock(mp);
    // The disc lock was released after the write, so another slot may be loaded by now. The last
    // written slot is selected again before its data is synchronized.
    if (kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0) == 0) {
      const int serr = kvxudfsr_sync_drive_cache(mp, ctx);
      if (serr != 0) KVX_LOG(kErr, kModFs, "sync chace is failed.(%d)\n", serr);
      landed = serr == 0;
    }
    // The image is remembered only once the synchronization succeeded, and with `verify` only
    // after the check below too. Otherwise a later flush could skip a write that never reached the
    // disc.
    if (landed && !verify) remember_lvid_on_disc(mp, loc, image.data(), size);
  }
  if (verify) {
    DiscLock lock(mp);
    if (kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0) == 0) {
      const int verr = kvxudfsr_verify_range(mp->devvp, loc, size / ss, ctx, mp);
      if (verr != 0) KVX_LOG(kErr, kModFs, "verify range is failed.(%d)\n", verr);
      if (landed && verr == 0) remember_lvid_on_disc(mp, loc, image.data(), size);
    }
  }
  lv.num_partitions = parts;
  show_open(mp, open);
  return 0;
}

// Changes the integrity type and writes it out, retrying on failure. `set_bits` wins over
// `clear_bits` where they overlap: with type 1, clearing 1 and setting 0 gives 0, an open volume.
// The mutex is held throughout, so the getters wait until the disc write has ended.
__attribute__((visibility("default"))) int kvxudfsr_set_lvid_integrity_type(kvxudfsr_mount* mp, uint32_t set_bits,
                                                                            uint32_t clear_bits,
                                                                            struct vfs_context* ctx) {
  READER_TRACE();
  pthread_mutex_lock(&mp->lvid_mutex);
  const uint32_t old = mp->lvid.integrity_type;
  const uint32_t next = (old & ~clear_bits) | set_bits;
  // Done once per recorded flag and ahead of the no-change exit, so it also happens when the
  // volume is already open. An error costs only the management cache and doesn't prevent opening.
  if (next == UDF_LVID_INTEGRITY_OPEN && !mp->integrity_cm_recorded) {
    const int err = kvxudfsr_metacache_update_coherent(mp, ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_update_coherent failed. err %d\n", err);
      drop_fsmanage_cache(mp, ctx);
    }
    mp->integrity_cm_recorded = 1;
  }
  if (next == old) {
    pthread_mutex_unlock(&mp->lvid_mutex);
    return 0;
  }
  // Set before the flush, because the flush copies the mount's record into the image it writes.
  mp->lvid.integrity_type = next;
  const uint32_t attempts = g_kvxudfsr_max_write_meta_retry + 1;
  int err = 0;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    mp->lvid_writing = 1;
    // Write-once media ask for verification after the write; rewritable media don't.
    err = kvxudfsr_flush_lvid(mp, 0, ctx, write_once(mp) ? 1 : 0);
    mp->lvid_writing = 0;
    if (err == 0) break;
    KVX_LOG(kNoti, kModJexc, "failed to update lvid \n");
  }
  // The media information goes to the cache only after the closed state has been written. A
  // failure here drops the cache but leaves the close successful.
  if (err == 0 && next == UDF_LVID_INTEGRITY_CLOSE && mp->fsmanage_cache_handle != -1) {
    const int merr = kvxudfsr_metacache_write_mediainfo(mp, ctx);
    if (merr != 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_update_coherent failed. err %d\n", merr);
      drop_fsmanage_cache(mp, ctx);
    }
  }
  if (err != 0) {
    // With the retries used up the mount turns read only and the error is reported, except while
    // the disc change guard is set; then the caller just gets the error.
    if (!mp->disc_change_guard) {
      KVX_LOG(kErr, kModFs, "failed to update lvid retry over \n");
      kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, 1, ctx);
      kvxudfsr_report_error(mp, 0, ctx);
    }
    pthread_mutex_unlock(&mp->lvid_mutex);
    return err;
  }
  mp->volume_dirty = 1;
  pthread_mutex_unlock(&mp->lvid_mutex);
  return 0;
}

}  // extern "C"
