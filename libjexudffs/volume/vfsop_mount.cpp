// The vfs mount: from the argument record to a mounted volume (read-write,
// read-only) or a refused one (RAW). Every failure after the mount record
// exists ends in the same closing steps, so the driver always gets the final
// mount information and the operation log always gets its mount record.
#include <jexkern/kern_uio.h>
#include <jexkern/kern_utf8.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "disc_access.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/channel.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/oplog.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/trace.h"
#include "kvxudfsr/unicode.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"
#include "volume_ops_internal.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;

extern "C" {
// These three belong to the process, not to a mount, so mount_volume resets them and
// set_write_parameters then sets them for the volume. With parity, 0x10200 blocks are 32 groups of
// 2064, and 0x200 of them are the 16 parity blocks of each group.
uint32_t g_kvxudfsr_parity_mode = 1;
uint32_t g_kvxudfsr_write_cluster_blocks = 0x10200;
uint32_t g_kvxudfsr_parity_in_cluster_blocks = 0x200;
}

namespace {

constexpr uint32_t kAgentWaitSeconds = 30;
constexpr uint32_t kExtRollbackOrBacktrack = KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_EXEC_BT;
constexpr uint32_t kExtNoFsCache = KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_NOEDIT | KVXUDFSR_EXT_EXEC_BT;
// Reasons a refused write-enable answer leaves without DEVICE_CONDITIONS.
constexpr uint32_t kReasonsOfTheMedium = KVXFS_WRITE_PROTECT_MEDIA_SETTINGS | KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA |
                                         KVXFS_WRITE_PROTECT_FINALIZED_MEDIA | KVXFS_WRITE_PROTECT_CM_SETTINGS |
                                         KVXFS_WRITE_PROTECT_USER_SETTINGS;
// The tag identifier of an extended file entry in ECMA-167; set_salvage_status uses it to check
// the block it has read.
constexpr uint32_t kEfeTag = 266;
constexpr uint32_t kPrevLocEaLength = 80;
// The fixed part of an extended file entry is 216 bytes, so this is byte 74 of the 80-byte
// extended attribute area that follows it.
constexpr uint32_t kPrevLocSalvageByte = 290;

// The auto-formatted flag command: flag out, a word, clear-after-read in.
struct AutoFormatted {
  uint32_t flag;
  uint32_t unused;
  uint32_t clear;
};
static_assert(sizeof(AutoFormatted) == 12, "auto-formatted record is 12 bytes");

// What the steps of one mount hand to each other. It lives on the stack of kvxudfsr_vfsop_mount,
// and `mp` in it is dangling once finish() has forced an unmount.
struct MountRun {
  kvxudfsr_mount* mp = nullptr;
  vfs_context* ctx = nullptr;
  // The caller's own argument record, kept because the user agent channel's name is written back
  // into it.
  void* data = nullptr;
  // Can fall from 1 to 0 during the mount, when mount_from_disc_instead takes over; later steps go
  // by the new value.
  int use_cache = 0;
  int cache_created = 0;
  uint32_t ext_flags_given = 0;  // of the arguments
  wqd_get_devinfo devinfo{};
};

// Device fields have a fixed width and may lack a terminator, so the size is checked before
// comparing.
bool starts_with(const char* text, size_t size, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return n <= size && std::strncmp(text, prefix, n) == 0;
}

bool supported_vendor(const wqd_get_devinfo& d) {
  return starts_with(d.vendor, sizeof d.vendor, "QORV") || starts_with(d.vendor, sizeof d.vendor, "KERDAX");
}

// Prefix matches, so blanks or a suffix after the model name do not matter.
bool supported_product(const wqd_get_devinfo& d) {
  static const char* const kModels[] = {"WQD-K3",    "QRS-K61U",  "QRS-K62U",  "QRS-K62F",  "QRS-K740U",
                                        "QRS-K740F", "QRS-K850U", "QRS-K850F", "QLX-K960F"};
  for (const char* m : kModels)
    if (starts_with(d.product, sizeof d.product, m)) return true;
  return false;
}

// The third drive generation records only on the long-track media.
bool third_generation(const char* product) {
  // The comparison is exact, so the name must have been trimmed with text_of; the blank-padded
  // field would not match.
  return std::strcmp(product, "QRS-K850U") == 0 || std::strcmp(product, "QRS-K850F") == 0 ||
         std::strcmp(product, "QLX-K960F") == 0;
}

// 1 rewritable, 0 write-once, -1 refused.
int medium_class(uint32_t type) {
  switch (type) {
    case 0x53: case 0xE2: case 0xE4: case 0xE6: case 0xE8:
      return 1;
    case 0xE1: case 0xE3: case 0xE5: case 0xE7: case 0xF1: case 0xF2:
      return 0;
    default:
      return -1;
  }
}

// Ends the text at the first zero byte or at the field's width, then drops trailing blanks. A
// field of blanks gives an empty string.
std::string text_of(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

int read_device_information(MountRun& r) {
  // Cleared first, so a failed request does not leave the answer of the call before it.
  r.devinfo = {};
  return drive_ioctl(r.mp, WQDIOGETDEVINFO, &r.devinfo, r.ctx);
}

// Step 14: what the driver kept of the last mount.
int take_driver_mount_information(MountRun& r) {
  // Starts the mount information anew and carries over what still holds from the driver's copy. A
  // driver that cannot give its copy does not fail the mount; a copy marked RAW does, and the
  // mount then ends in finish() with the stored status and reasons.
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_init_mntinfo(mp);
  KVXFS_MOUNT_INFORMATION stored{};
  if (drive_ioctl(mp, WQDIOGETMOUNTINFO, &stored, r.ctx) == 0) {
    if (stored.AccessMode == KVXFS_ACCESS_MODE_RAW) {
      KVX_LOG(kWarn, kModFs, "Set RawMount.\n");
      kvxudfsr_mark_volume_raw_no_error_report(mp, KVXFS_ACCESS_MODE_RAW, stored.MountStatus,
                                               stored.WriteProtectReasonFlags);
      return EINVAL;
    }
    // These three statuses are not taken over, so an error of an earlier mount does not stick to
    // this one.
    const uint32_t s = stored.MountStatus;
    if (s != KVXFS_MOUNT_STATUS_DRIVER_ERROR && s != KVXFS_MOUNT_STATUS_DEVICE_ERROR &&
        s != KVXFS_MOUNT_STATUS_SYSTEM_GUARD)
      mp->mount_info.MountStatus = s;
    mp->mount_info.InformationVersion = stored.InformationVersion;
    mp->volume_type_code = stored.InformationVersion;
  }
  // The rollback mark takes the driver restriction with it: rollback, restriction and worn-out
  // together leave worn-out. A restriction without the rollback mark stays.
  uint32_t reasons = stored.WriteProtectReasonFlags;
  if (reasons & KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME)
    reasons &= ~(KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME | KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  reasons &= ~KVXFS_WRITE_PROTECT_TEMPORAL_LOCK;
  // A drive that does not answer with the page is treated like one that reports writing as
  // unsupported.
  wqd_read_write_error_recovery_parameters_mode_page page{};
  if (drive_ioctl(mp, WQDIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE, &page, r.ctx) != 0 ||
      (page.write_unsupported & 1) != 0)
    reasons |= KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA;
  // During the mount the reasons go in without an operation-log line.
  kvxudfsr_set_mntinfo_wrprot_reason(mp, reasons, 1, r.ctx);
  return 0;
}

// Step 19: the drive takes writes only after this exchange.
int enable_writing(MountRun& r) {
  // Fetches a challenge, derives the key from it and sends the key back. Without a challenge the
  // mount fails; a refused key only sets write_enable_failed, and the mount goes on.
  kvxudfsr_mount* mp = r.mp;
  uint8_t challenge[4] = {};
  int err = drive_ioctl(mp, WQDIOCREPORTPROTECTKEY, challenge, r.ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  wqd_protect_key_request key{};
  kvxudfsr_calc_host_protect_key(challenge, key.key);
  key.reuse_challenge = 1;
  err = drive_ioctl(mp, WQDIOCDISABLEWRPROTECT, &key, r.ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "WQDIOCDISABLEWRPROTECT failed%d\n", err);
    // DEVICE_CONDITIONS is added when some reason outside the medium's own is already set.
    // Finalized alone adds nothing; finalized with unrecordable does.
    if ((mp->mount_info.WriteProtectReasonFlags & ~kReasonsOfTheMedium) != 0)
      kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, 1, r.ctx);
    mp->write_enable_failed = 1;
  }
  return 0;
}

// Steps 20-23.
int classify_medium(MountRun& r) {
  // Decides from the medium type whether the volume can be mounted at all, and for rewritable
  // media lets the drive reformat. It has to follow take_driver_mount_information, because a
  // reformat discards the status and reasons loaded there.
  kvxudfsr_mount* mp = r.mp;
  uint32_t word = 0;
  int err = drive_ioctl(mp, WQDIOGETMEDIUMTYPE, &word, r.ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  // Only the low byte is the type; the rest of the word is ignored.
  const uint32_t type = word & 0xFFu;
  mp->medium_type = type;
  mp->mount_info.MediumType = static_cast<uint8_t>(type);
  const int cls = medium_class(type);
  if (cls < 0) {
    KVX_LOG(kErr, kModFs, "Invalid Media Type %08X. RawMount. \n", type);
    kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA,
                             KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA);
    return EINVAL;
  }
  mp->rewritable_media = cls;
  std::strcpy(mp->parity_stream_id,
              type == 0xF2 ? "*ECC_Parity_V100_N=516_K=512" : "*ECC_Parity_V100_N=2064_K=2048");

  const std::string product = text_of(r.devinfo.product, sizeof r.devinfo.product);
  // The older media are still mounted in these drives; they only gain a write-protect reason.
  if (third_generation(product.c_str()) && type != 0xF1 && type != 0xF2) {
    KVX_LOG(kNoti, kModJexc, "Gen1 Cartridge is Unrecordable for Gen3 Drive.\n");
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA, 1, r.ctx);
  }

  if (mp->rewritable_media) {
    wqd_reformat rf{};
    rf.drive_verify = static_cast<uint32_t>(mp->write_verify_mode);
    (void)drive_ioctl(mp, WQDIOREFORMAT, &rf, r.ctx);
    // The stored status and reasons described the content that is now gone. The new format has to
    // be written out before the mount ends and needs no reallocation step.
    if (rf.formatted) {
      mp->mount_info.MountStatus = 0;
      mp->mount_info.WriteProtectReasonFlags = 0;
      mp->flush_at_mount_end = 1;
      mp->realloc_control = 0;
      mp->cache_file_state = 1;
    }
    int started = 0;
    // Deleting the backtrack information can start a change on the volume; `started` tells so, and
    // the flush at the end of the mount then writes it.
    err = kvxudfsr_backtrack_delete_info(mp, r.ctx, &started);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "check BackTrackInfo Failed.");
      return err;
    }
    if (started) mp->flush_at_mount_end = 1;
  } else {
    mp->realloc_control = 1;
  }
  return 0;
}

// Step 26.
int reallocation_control(MountRun& r) {
  // Acts on media for which classify_medium left realloc_control set, which includes the
  // write-once ones, and skips a medium the drive has just formatted.
  kvxudfsr_mount* mp = r.mp;
  if (!mp->realloc_control) {
    KVX_LOG(kNoti, kModJexc, "needless Reallocation Control \n");
    return 0;
  }
  // The clear word stays 0 here, so the flag survives for flush_at_mount_end, which reads it again
  // and clears it.
  AutoFormatted af{};
  (void)drive_ioctl(mp, WQDIOGETAUTOFORMATTEDFLAG, &af, r.ctx);
  if (af.flag) {
    KVX_LOG(kNoti, kModJexc, "isFormatted needless Reallocation Control \n");
    return 0;
  }
  KVX_LOG(kNoti, kModJexc, "Reallocation Control \n");
  int failed = 0;
  const int err = kvxudfsr_devsupio_set_reallocation(mp, r.ctx, &failed);
  if (err != 0) KVX_LOG(kErr, kModFs, "Set Reallocation Control is failed err:%d\n", err);
  return err;
}

// Steps 27-28.
int choose_slot(MountRun& r) {
  // Settles which slot's disc is mounted: the last written one in the plain case, or that of the
  // rollback point when the flags ask for one. It must run before kvxudfsr_do_mount_fs, which
  // mounts from the disc chosen here.
  kvxudfsr_mount* mp = r.mp;
  wqd_slot_info si{};
  int err = drive_ioctl(mp, WQDIOCGETSLOTINFO, &si, r.ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  mp->current_slot = si.current_slot;
  mp->last_written_slot = si.last_written_slot;
  mp->state_last_written_slot = si.last_written_slot2;
  mp->cm_last_written_slot = si.attribute_slot;
  // Flags that do not stand in the way of moving to the last written slot. Any other flag set
  // leaves the slot as the drive reports it.
  constexpr uint32_t kPlainFlags = KVXUDFSR_EXT_CACHE_AGENT | KVXUDFSR_EXT_NOEDIT | 0x100u | KVXUDFSR_EXT_AUTO_VERIFY;
  if (si.current_slot != KVXUDFSR_SLOT_LAST_WRITTEN && si.current_slot != si.last_written_slot &&
      (kvxudfsr_ext_flags_of(mp) & ~kPlainFlags) == 0) {
    if (si.last_written_slot2 != si.last_written_slot)
      KVX_LOG(kWarn, kModJexc, "lastwrittenslot to CM(%d) is not equal to lud_lastwrittenslot(%d) \n",
              si.last_written_slot2, si.last_written_slot);
    (void)drive_ioctl(mp, WQDIOLASTWRITTENSLOT, nullptr, r.ctx);
    // Asked again because the command may have changed the slot. With slot 3 loaded and 5 last
    // written, a successful move makes both fields 5; a failed one shows here as the slot still
    // loaded. The slot from the cartridge memory keeps its first value for the later comparison in
    // mount_volume.
    err = drive_ioctl(mp, WQDIOCGETSLOTINFO, &si, r.ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return err;
    }
    mp->current_slot = si.current_slot;
    mp->last_written_slot = si.current_slot;
  }

  mp->rollback_in_force = 0;
  unsigned long code = 0;
  // With both flags set the rollback point is used, not the backtrack one.
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB)
    code = WQDIOGETROLLBACKPOINT;
  else if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_BT)
    code = WQDIOGETROLLBACKPOINT2;
  if (code == 0) {
    mp->mount_info.WriteProtectReasonFlags &= ~KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME;
    return 0;
  }
  wqd_rollback_point point{};
  // A point with all three values zero counts as none. Slot 0 by itself is valid as long as one of
  // the sector numbers is set.
  if (drive_ioctl(mp, code, &point, r.ctx) == 0 &&
      (point.slot != 0 || point.metadata_fe_lsn != 0 || point.fsd_lsn != 0)) {
    mp->rollback_in_force = 1;
    mp->rollback_slot = point.slot;
    mp->rollback_mfe_lsn = point.metadata_fe_lsn;
    mp->rollback_fsd_lsn = point.fsd_lsn;
  }
  if (mp->rollback_slot != mp->current_slot) {
    // The disc change is made with the disc mutex held, and a failure to load the slot ends the
    // mount.
    disc_mutex_lock(mp);
    err = kvxudfsr_disc_change(mp, mp->rollback_slot, 1, r.ctx, 1);
    disc_mutex_unlock(mp);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
      return err;
    }
  }
  return 0;
}

// Step 32.
void set_write_parameters(kvxudfsr_mount* mp) {
  // The upper four bits are the volume type: code 0x02 is type 0 and gets parity with clusters of
  // 0x10200 blocks, code 0x12 is type 1 and gets 0x4000 blocks without parity.
  const uint32_t volume_type = mp->volume_type_code >> 4;
  mp->mount_info.InformationVersion = mp->volume_type_code;
  KVX_LOG(kWarn, kModJexc, "VolumeType %d\n", volume_type);
  if (volume_type == 0) {
    g_kvxudfsr_parity_mode = 1;
    g_kvxudfsr_write_cluster_blocks = 0x10200;
    g_kvxudfsr_parity_in_cluster_blocks = 0x200;
  } else {
    g_kvxudfsr_parity_mode = 0;
    g_kvxudfsr_write_cluster_blocks = 0x4000;
    g_kvxudfsr_parity_in_cluster_blocks = 0;
  }
  const int margin = (mp->medium_type == 0xF1 || mp->medium_type == 0xF2) ? 0x180000 : 0x80000;
  KVX_LOG(kWarn, kModJexc,
          "parity mode %s. verify mode %s. WriteClusterBlocks=%d. ParityInClusterBlocks=%d. DiscFullMargin=%d.\n",
          g_kvxudfsr_parity_mode ? "on" : "off", mp->write_verify_mode ? "on" : "off",
          static_cast<int>(g_kvxudfsr_write_cluster_blocks), static_cast<int>(g_kvxudfsr_parity_in_cluster_blocks),
          margin);
}

// Step 34: a medium the drive formatted, or a volume that asked for it, is
// written once before the mount ends. So is a writable volume whose
// descriptors the mount rebuilt after a crash: that flush is the proof that
// later flushes can succeed, and a volume that fails it takes no writes it
// could not keep.
void flush_at_mount_end(MountRun& r) {
  kvxudfsr_mount* mp = r.mp;
  AutoFormatted af{};
  // Reading with this set clears the drive's flag, so the next mount does not flush again for the
  // same formatting.
  af.clear = 1;
  (void)drive_ioctl(mp, WQDIOGETAUTOFORMATTEDFLAG, &af, r.ctx);
  const bool prove = mp->repair_to_prove != 0 && !kvxudfsr_mount_is_read_only(mp);
  // Taken back before the flush: the volume is either proven by it or made read-only below.
  mp->repair_to_prove = 0;
  if (!af.flag && !mp->flush_at_mount_end && !prove) return;
  // When the drive's format flag is the sole cause of the flush, this mark is left as it is.
  if (mp->flush_at_mount_end || prove) mp->lvid_open = 0;
  const int err = volume::run_metadata_flush(mp, r.ctx, 1);
  if (err == 0) return;
  KVX_LOG(kWarn, kModFs, "set lvid integrity type failed, closing (Status:%d)\n", err);
  // A failed flush is only logged unless it was the proof for a repaired volume, which then goes
  // on read-only.
  if (!prove) return;
  KVX_LOG(kErr, kModFs, "The volume repaired after a crash could not be written (err=%d). Mounting read-only.\n", err);
  kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, r.ctx);
}

// Step 36, "kvxudfsr_set_historical_minimum_fsfv".
void set_salvage_status(MountRun& r) {
  // Takes the status from the first source that applies: this build's version for rollback,
  // backtrack and entry-checking mounts, the cartridge memory for a finalized disc, and the
  // metadata file's entry otherwise. A source that cannot be read leaves the field as it was and
  // does not fail the mount.
  kvxudfsr_mount* mp = r.mp;
  constexpr uint32_t kBuildVersionFlags =
      KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_EXEC_BT | KVXUDFSR_EXT_CHECK_EFE | KVXUDFSR_EXT_MERGE_EFE;
  if (kvxudfsr_ext_flags_of(mp) & kBuildVersionFlags) {
    mp->salvage_status = get_application_version() >= 0x4040 ? 1 : 0;
    return;
  }
  if (mp->disc_status == 2) {
    std::vector<uint8_t> record(KVXUDFSR_CM_RECORD_SIZE, 0);
    const int err = kvxudfsr_read_attribute(mp, record.data(), KVXUDFSR_CM_RECORD_SIZE, 0, 1, r.ctx, 1);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed. err = %d\n", err);
      return;
    }
    mp->salvage_status = record[421];
    return;
  }
  const kvxudfsr_partition* part = &mp->partition[KVXUDFSR_PART_METADATA];
  // The mirror's entry stands in when the metadata partition has no length.
  if (part->length == 0) part = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  const extended_file_entry& efe = part->efe;
  if (efe.l_ea != kPrevLocEaLength) {
    // The two suffix bytes form a version with the high byte first: 0x40 and 0x41 give 0x4041 and
    // status 1, 0x03 and 0x99 give 0x0399 and status 0.
    const uint32_t version = (uint32_t{efe.imp_id.id_suffix[6]} << 8) | efe.imp_id.id_suffix[7];
    mp->salvage_status = version >= 0x4040 ? 1 : 0;
    return;
  }
  const uint32_t bsize = mp->logical_sector_size ? mp->logical_sector_size : 2048;
  std::vector<uint8_t> block;
  int err = 0;
  if (r.use_cache) {
    block.assign(bsize, 0);
    uint64_t done = 0;
    int cache_err = 0;
    // The low five bits are the entry's place within its cluster of 32 blocks. Location 0x45 gives
    // 5, so with 2048-byte blocks the read starts 10240 bytes after the base.
    const uint64_t offset = KVXUDFSR_FSCACHE_EFE_OFFSET + uint64_t{part->efe_loc & 0x1Fu} * bsize;
    err = kvxudfsr_metacache_file_read(mp, mp->fsmanage_cache_handle, offset, bsize, block.data(), &done, &cache_err);
    // The call can succeed and still report a cache error or a short read; both count as a failed
    // read.
    if (err == 0 && (cache_err != 0 || done != bsize)) err = EIO;
  } else {
    // The metadata file's entry is a block of the physical partition.
    err = read_disc(mp, kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, part->efe_loc, nullptr), bsize, block);
  }
  if (err == 0 && (block.size() < kPrevLocSalvageByte + 1 || !kvxudfsr_check_udf_tag(reinterpret_cast<const desc_tag*>(block.data()), kEfeTag)))
    err = EIO;
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return;
  }
  mp->salvage_status = block[kPrevLocSalvageByte];
}

// The FS-management cache could not stand for the disc (the disc mount gave
// it up and deleted it: it could not be read whole, or it did not match): the volume is read from the disc instead, in this
// same mount, and the cache is made anew from it on the way.
int mount_from_disc_instead(MountRun& r, const KVXFS_MOUNT_INFORMATION& before, int err) {
  // Undoes what the failed attempt changed in the record and then repeats the mount once from the
  // disc. `before` must be the mount information as it was just ahead of that attempt.
  kvxudfsr_mount* mp = r.mp;
  KVX_LOG(kWarn, kModJexc, "FS cache data is unusable (err=%d). Mount use Disk data.\n", err);
  // What the cache's run left: a partial tree and its marks.
  if (mp->root_node != nullptr) kvxudfsr_cache_term(mp);
  mp->mount_info = before;
  // A mark left from the failed attempt would make finish() report the volume as inconsistent.
  mp->wqd15023 = 0;
  // The old cache file is closed before it is deleted; -1 stands for no open file.
  if (mp->fsmanage_cache_handle != -1) {
    kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
    mp->fsmanage_cache_handle = -1;
  }
  kvxudfsr_metacache_fsmanage_delete(mp, r.ctx);
  int usable = 0, created = 0;
  // Failing to make a new cache is no error: the mount then runs without one. `usable` does not
  // matter here, since the disc is read in any case.
  if (kvxudfsr_metacache_fsmanage_open(mp, r.ctx, &usable, &created) != 0) usable = created = 0;
  // From here on set_salvage_status and finish() treat this as a mount from the disc.
  r.use_cache = 0;
  r.cache_created = created;
  mp->cache_file_state = 1;
  KVX_LOG(kWarn, kModJexc, created ? "Mount use Disk data and FS Cache data are newly created.\n"
                                   : "Mount use Disk data. Not FS Cache Mode.\n");
  // As a mount that never used the cache: the last written disc is loaded.
  if ((kvxudfsr_ext_flags_of(mp) & (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_EXEC_BT)) == 0) {
    wqd_mount_last_slot verify{static_cast<uint32_t>(mp->write_verify_mode)};
    (void)drive_ioctl(mp, WQDIOMOUNTLASTSLOT, &verify, r.ctx);
  }
  return kvxudfsr_do_mount_fs(mp, r.ctx, 0, created);
}

// The inner steps 6-36; the closing steps follow in finish().
int mount_volume(MountRun& r) {
  // Returns 0, EROFS for a volume that is mounted read-only, or another error for a failed mount.
  // It releases nothing on an early return; the caller passes each result on to finish().
  kvxudfsr_mount* mp = r.mp;
  vfs_context* ctx = r.ctx;

  wqd_raw12 mech{};
  int err = drive_ioctl(mp, WQDIOCMECHANISMSTATUS, &mech, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "MECHANISMSTATUS failed on mounting err = %d \n", err);
    return err;
  }
  mp->num_slots = mech.bytes[5];

  mp->metacachedev = kvxudfsr_metacache_alloc(mp);
  if (mp->metacachedev == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp->metacachedev");
    return EINVAL;
  }
  const char* chan_name = kvxudfsr_channel_name(mp->metacachedev);
  wqd_name_record name{};
  // The length counts the terminator.
  name.length = static_cast<uint32_t>(std::strlen(chan_name) + 1);
  name.name = chan_name;
  err = drive_ioctl(mp, WQDIOSETDEVICENAMEFORFSCACHEAGENT, &name, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  // Can succeed only once the agent has opened the channel, so the driver is given the channel's
  // name first. The wait is 30 seconds, passed as 30000 ms.
  if (kvxudfsr_metacache_wait_opened(mp->metacachedev, kAgentWaitSeconds * 1000) != 0) {
    KVX_LOG(kErr, kModFs, "Not open fscache device. time out.\n");
    return EINVAL;
  }
  // The cache channel's open clears bit 0x2, which it also uses for its own
  // agent; the mount program's no-user-agent bit is the arguments' and stays.
  __atomic_fetch_or(&mp->ext_flags, (r.ext_flags_given & KVXUDFSR_EXT_NOZORM) | KVXUDFSR_EXT_CACHE_AGENT,
                    __ATOMIC_ACQ_REL);
  KVX_LOG(kInfo, kModFs, "mount ext flags = 0x%08x\n", kvxudfsr_ext_flags_of(mp));

  if ((kvxudfsr_ext_flags_of(mp) & (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_NOEDIT | KVXUDFSR_EXT_EXEC_BT)) == 0) {
    int usable = 0, created = 0;
    // Three outcomes follow: a usable cache is mounted from, a new one is filled from the disc,
    // and after a failure the mount goes on without a cache.
    if (kvxudfsr_metacache_fsmanage_open(mp, ctx, &usable, &created) != 0) usable = created = 0;
    r.use_cache = usable;
    r.cache_created = created;
    if (usable) {
      KVX_LOG(kWarn, kModJexc, "Mount Use FS cache data\n");
      mp->cache_file_state = 0;
    } else {
      KVX_LOG(kWarn, kModJexc, created ? "Mount use Disk data and FS Cache data are newly created.\n"
                                       : "Mount use Disk data. Not FS Cache Mode.\n");
      mp->cache_file_state = 1;
    }
  } else {
    // A rollback, backtrack or no-edit mount neither uses the cache nor leaves an old one behind.
    mp->cache_file_state = 1;
    kvxudfsr_metacache_fsmanage_delete(mp, ctx);
  }

  err = read_device_information(r);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  const std::string product = text_of(r.devinfo.product, sizeof r.devinfo.product);
  const int second_generation = kvxudfsr_is_second_generation_drive(product.c_str());
  // These drives always verify what they write; on others the auto-verify flag decides.
  if (second_generation) {
    KVX_LOG(kInfo, kModFs, "verify mode on\n");
    mp->write_verify_mode = 1;
  } else {
    mp->write_verify_mode = (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_AUTO_VERIFY) ? 1 : 0;
    KVX_LOG(kInfo, kModFs, mp->write_verify_mode ? "verify mode on\n" : "verify mode off\n");
  }
  std::strncpy(mp->product_id, product.c_str(), sizeof mp->product_id - 1);
  if (kvxudfsr_disc_change_guard_init(mp) != 0) {
    KVX_LOG(kErr, kModFs, "failed allocate memory.\n");
    return ENOMEM;
  }

  // With a usable cache the disc need not be loaded at this point. Rollback and backtrack mounts
  // choose their slot later, in choose_slot.
  if (!r.use_cache && (kvxudfsr_ext_flags_of(mp) & (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_EXEC_BT)) == 0) {
    wqd_mount_last_slot verify{static_cast<uint32_t>(mp->write_verify_mode)};
    (void)drive_ioctl(mp, WQDIOMOUNTLASTSLOT, &verify, ctx);
  }

  // Also fills volume_type_code from the driver's copy.
  err = take_driver_mount_information(r);
  if (err != 0) return err;
  uint32_t mounted_notice = 0;
  (void)drive_ioctl(mp, WQDIONOTIFYUNMOUNT, &mounted_notice, ctx);

  // The globals still hold what the last mounted volume set, for instance no parity, so they go
  // back to the defaults until set_write_parameters runs.
  g_kvxudfsr_parity_mode = 1;
  g_kvxudfsr_write_cluster_blocks = 0x10200;
  g_kvxudfsr_parity_in_cluster_blocks = 0x200;
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) mp->noedit_dirty = 1;

  err = read_device_information(r);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  // The serial field may fill its whole width without a terminator, so the last byte is forced to
  // zero.
  std::memcpy(mp->product_serial, r.devinfo.serial, sizeof r.devinfo.serial);
  mp->product_serial[sizeof mp->product_serial - 1] = '\0';
  // The vendor and product checks use the information just read again, not the first answer.
  if (!supported_vendor(r.devinfo)) {
    KVX_LOG(kErr, kModFs, "unsupport Vendor ID[%s] err:%d \n",
            text_of(r.devinfo.vendor, sizeof r.devinfo.vendor).c_str(), EOPNOTSUPP);
    return EOPNOTSUPP;
  }
  if (!supported_product(r.devinfo)) {
    KVX_LOG(kErr, kModFs, "unsupport Product ID[%s] err:%d \n", product.c_str(), EOPNOTSUPP);
    return EOPNOTSUPP;
  }

  uint32_t block_size = 0;
  uint64_t block_count = 0;
  err = drive_ioctl(mp, DKIOCBLOCKSIZE, &block_size, ctx);
  if (err == 0) err = drive_ioctl(mp, DKIOCBLOCKCOUNT, &block_count, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  mp->logical_sector_size = block_size;
  mp->num_logical_sectors = static_cast<uint32_t>(block_count);
  // Called once the sector size and the sector count are in the record.
  err = kvxudfsr_init_clusters(mp);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "cluster list failed to initialise (error=%d)\n", err);
    return err;
  }
  KVX_LOG(kDebg, kModFs, "kvxudfsrmp->logical_sector_size=%u\n", mp->logical_sector_size);
  KVX_LOG(kDebg, kModFs, "kvxudfsrmp->num_logical_sectors=%u\n", mp->num_logical_sectors);

  // Comes before classify_medium, whose reformat and backtrack deletion can write to the medium.
  err = enable_writing(r);
  if (err != 0) return err;
  err = classify_medium(r);
  if (err != 0) return err;
  kvxudfsr_update_vol_last_modification_time(mp);

  mp->zormdev = kvxudfsr_zormdev_alloc(mp);
  if (mp->zormdev == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp->zormdev");
    return EINVAL;
  }
  const char* zorm_name = kvxudfsr_channel_name(mp->zormdev);
  KVX_LOG(kDebg, kModFs, "( uint32_t )zormdev_name=%08x\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(zorm_name)));
  // Written back into the caller's argument record, which is how the mount program learns the
  // channel's name.
  err = kvxudfsr_mount_args_set_channel_name(r.data, zorm_name);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }

  err = reallocation_control(r);
  if (err != 0) return err;
  err = choose_slot(r);
  if (err != 0) return err;

  // Kept for mount_from_disc_instead: the attempt with the cache may change the status, the access
  // mode and the reasons.
  const KVXFS_MOUNT_INFORMATION before_disc_mount = mp->mount_info;
  err = kvxudfsr_do_mount_fs(mp, ctx, r.use_cache, r.cache_created);
  // EROFS is a finished read-only mount and is not tried again. Any other failure with the cache
  // gets one more attempt from the disc.
  if (err != 0 && err != EROFS && r.use_cache) err = mount_from_disc_instead(r, before_disc_mount, err);
  if (err != 0 && err != EROFS) return err;
  const int inner = err;

  // Cartridge memory and drive disagree about the last written slot, so the cache is removed
  // rather than left for the next mount to trust.
  if (!r.use_cache && (kvxudfsr_ext_flags_of(mp) & kExtRollbackOrBacktrack) == 0 &&
      mp->last_written_slot != mp->cm_last_written_slot) {
    KVX_LOG(kWarn, kModJexc, "Different value CM(%d) and lastwrittenslot(%d). Delete FScache.\n",
            mp->cm_last_written_slot, mp->last_written_slot);
    if (mp->fsmanage_cache_handle != -1) {
      kvxudfsr_metacache_file_close(mp, mp->fsmanage_cache_handle);
      mp->fsmanage_cache_handle = -1;
    }
    kvxudfsr_metacache_fsmanage_delete(mp, ctx);
  }
  if (mp->rewritable_media && (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB))
    mp->mount_info.WriteProtectReasonFlags &= ~KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA;
  // Runs after the disc mount and before the flush below, so the volume's own type decides the
  // cluster size and parity in force when the flush writes.
  set_write_parameters(mp);
  err = kvxudfsr_cluster_read_buff_mount(mp, mp->product_id);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cluster_read_buf_mount err = %d\n", err);
    return err;
  }
  flush_at_mount_end(r);
  mp->mounting_pid = vfs_context_pid(ctx);
  set_salvage_status(r);
  // Hands on the 0 or EROFS of the disc mount; the later steps used `err` for their own results.
  return inner;
}

void log_identity(MountRun& r) {
  // Besides the log lines this stores the medium's unique id and serial number in the record. Both
  // are stored at the very end, so a return for a missing slot or unique id leaves them unset. A
  // missing serial number or an unreadable volume name only leaves its text empty.
  kvxudfsr_mount* mp = r.mp;
  wqd_slot_info si{};
  int err = drive_ioctl(mp, WQDIOCGETSLOTINFO, &si, r.ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "WQDIOCGETSLOTINFO failed. err = %d\n", err);
    return;
  }
  wqd_medium_unique_id uid{};
  uid.length = sizeof mp->medium_unique_id;
  err = drive_ioctl(mp, WQDIOGETMEDIUMUNIQUEID, &uid, r.ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Slot:%d Get Medium Unique ID from INQUIRY failed. err = %d \n", si.current_slot, err);
    return;
  }
  wqd_medium_serial serial{};
  err = drive_ioctl(mp, WQDIOGETMEDIUMSERIALNUM, &serial, r.ctx);
  char serial_text[33] = {};
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "failed to read attribute[ID:0401H]. err=%d\n", err);
  } else {
    std::memcpy(serial_text, serial.serial, 32);
    // Drops the padding from the end of the 32 bytes; the 33rd byte stays zero as the terminator.
    for (int i = 31; i >= 0 && (serial_text[i] == ' ' || serial_text[i] == '\0'); --i) serial_text[i] = '\0';
  }

  std::vector<char> utf8(KVXUDFSR_VOLNAME_BUF, 0), name(KVXUDFSR_VOLNAME_BUF, 0);
  const auto* id = reinterpret_cast<const uint8_t*>(mp->fsd.logvol_id);
  uint32_t len = KVXUDFSR_VOLNAME_BUF - 1;
  err = kvxudfsr_unicode_udf2utf8(id, std::min<uint32_t>(id[127], 127), utf8.data(), &len);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Compression Unicode to UTF8 failed err:%d\n", err);
  } else {
    size_t out = 0;
    err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(utf8.data()), len,
                            reinterpret_cast<uint8_t*>(name.data()), &out, KVXUDFSR_VOLNAME_BUF - 1, 0);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "utf8_normalizestr to NFC failed err:%d\n", err);
      name[0] = '\0';
    }
  }
  const uint8_t* u = uid.id;
  WriteLogA(kWarn, kModJexc, 0x8003, __func__, __LINE__, get_current_thread(),
            "Mount Slot:%d. MediumUniqueID:%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x "
            "MediumSerialNumber:%s VolumeName:%s\n",
            si.current_slot, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
            serial_text, name.data());
  const timestamp& f = mp->vds.pvd.time;
  const timestamp& l = mp->lvid.recording_date_time;
  auto zone = [](const timestamp& t) {
    // The low 12 bits are a signed offset in minutes and the upper four the type: 0x1FC4 gives
    // type 1 and 0xFC4 - 0x1000 = -60.
    int z = t.type_tz & 0xFFF;
    return (z & 0x800) ? z - 0x1000 : z;
  };
  const regid& fi = mp->vds.pvd.imp_id;
  // The integrity descriptor's implementation identifier follows its
  // free-space and size tables.
  const size_t li_at = sizeof(logvol_integrity_desc) + size_t{std::min<uint32_t>(mp->lvid.num_partitions, 64)} * 8;
  // Each partition has one 32-bit entry in both tables, 8 bytes together, so two partitions put
  // the identifier 16 bytes after the descriptor. The cap of 64 keeps a damaged count from moving
  // it more than 512 bytes.
  const auto* li = reinterpret_cast<const regid*>(mp->lvid_buf + li_at);
  WriteLogA(kInfo, kModJexc, 0x8003, __func__, __LINE__, get_current_thread(),
            "Fmt: %04d/%02d/%02d %02d:%02d:%02d(TTZ=%d:%d) OS=%02d/%02d AppVer=0x%02x%02x LastRec: "
            "%04d/%02d/%02d %02d:%02d:%02d(TTZ=%d:%d) OS=%02d/%02d AppVer=0x%02x%02x\n",
            f.year, f.month, f.day, f.hour, f.minute, f.second, f.type_tz >> 12, zone(f), fi.id_suffix[0],
            fi.id_suffix[1], fi.id_suffix[6], fi.id_suffix[7], l.year, l.month, l.day, l.hour, l.minute, l.second,
            l.type_tz >> 12, zone(l), li->id_suffix[0], li->id_suffix[1], li->id_suffix[6], li->id_suffix[7]);
  std::memcpy(mp->medium_unique_id, uid.id, sizeof mp->medium_unique_id);
  std::memcpy(mp->medium_serial, serial_text, sizeof mp->medium_serial);
}

// Steps 37-43.
int finish(MountRun& r, mount_t hostmp, int result) {
  // Completes the mount information, sends it to the driver and writes the operation log, then
  // either forces an unmount or marks the volume mounted. Sending and logging come first because
  // both need the record, which a forced unmount frees.
  kvxudfsr_mount* mp = r.mp;
  vfs_context* ctx = r.ctx;
  log_identity(r);

  KVXFS_MOUNT_INFORMATION& mi = mp->mount_info;
  // The disc mount succeeded but left this mark and no status, so the volume gets an inconsistent
  // status and a driver restriction.
  if (result == 0 && mp->wqd15023 && mi.MountStatus == 0) {
    const uint32_t old_status = mi.MountStatus, old_reasons = mi.WriteProtectReasonFlags;
    mi.MountStatus = KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_PARITY_UNRECOVERABLE;
    mi.WriteProtectReasonFlags |= KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION;
    KVX_LOG(kErr, kModFs,
            "No error but occurred wqd15023. Mountstatus:0x%x->0x%x,WriteProtectReasonFlags:0x%x->0x%x\n",
            old_status, mi.MountStatus, old_reasons, mi.WriteProtectReasonFlags);
  } else if ((result == EROFS && mi.WriteProtectReasonFlags == 0) ||
             (result != 0 && result != EROFS && mi.MountStatus == 0)) {
    // Gives the driver a cause where none was recorded: a read-only result without a reason, or a
    // failure without a status.
    kvxudfsr_update_mntinfo_with_error(mp, result, ctx);
  }
  kvxudfsr_send_mntinfo(mp, ctx);
  kvxudfsr_set_volume_name(mp, ctx);
  kvxudfsr_log_mount(mp, ctx);
  mp->mounting = 0;

  if (mi.AccessMode != KVXFS_ACCESS_MODE_MOUNTABLE) {
    if (!r.use_cache && mp->error_report) kvxudfsr_report_error(mp, 0, ctx);
    KVX_LOG(kErr, kModFs, "force unmount\n");
    // The information already sent showed no error for a refused volume, so a driver error is
    // filled in, the information is sent again and the result becomes EINVAL.
    if (result == 0) {
      const uint32_t old_status = mi.MountStatus, old_reasons = mi.WriteProtectReasonFlags;
      kvxudfsr_mark_volume_raw(mp, mi.AccessMode, KVXFS_MOUNT_STATUS_DRIVER_ERROR,
                               mi.WriteProtectReasonFlags | KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
      kvxudfsr_send_mntinfo(mp, ctx);
      KVX_LOG(kErr, kModFs,
              "<FS>No error in RawMount. Mountstatus:0x%x->0x%x,WriteProtectReasonFlags:0x%x->0x%x\n", old_status,
              mi.MountStatus, old_reasons, mi.WriteProtectReasonFlags);
      result = EINVAL;
    }
    // The forced unmount frees the record: nothing of it is read after this.
    kvxudfsr_vfsop_unmount(hostmp, 1, ctx);
    // A refused volume is not mounted, whatever the inner mount decided.
    return result == EROFS ? EINVAL : result;
  }
  if (result == EROFS) {
    WriteLogA(kDebg, kModFs, kTrace, __func__, __LINE__, get_current_thread(), "[%s](tid=%08x) %s:%d err=%d\n",
              mp->product_serial[0] ? mp->product_serial : "UNKNOWN", get_current_thread(), __func__, __LINE__,
              result);
    // For the caller a read-only mount is a success; the access limits stay in the mount
    // information.
    result = 0;
  }
  if (result != 0) return result;
  mp->mounted = 1;
  (void)drive_ioctl(mp, WQDIOENABLEMEDIAICON, nullptr, ctx);
  // Both flags have to be set for the size to be skipped; either one alone still computes it.
  if ((kvxudfsr_ext_flags_of(mp) & (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_NOEDIT)) ==
      (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_NOEDIT)) {
    KVX_LOG(kWarn, kModFs, "Skip get volume size. slot=%d\n", mp->current_slot);
    return 0;
  }
  const int err = kvxudfsr_get_volume_size_info(mp, ctx, &mp->vol_total_size, &mp->vol_free_size, nullptr, nullptr, 0);
  if (err != 0) {
    // Makes the next getattr work the sizes out again instead of using the cached ones.
    __atomic_store_n(&mp->vol_size_changed, 1, __ATOMIC_RELEASE);
    KVX_LOG(kErr, kModFs, "Get volume size information err.[%d] \n", err);
    return err;
  }
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_vfsop_mount(mount_t hostmp, vnode_t devvp, void* data, vfs_context_t ctx) {
  // Checks the arguments, creates the mount record and runs mount_volume followed by finish().
  // Failures up to the allocation return at once, with no record to close and nothing to send to
  // the driver.
  KVX_ENTER();
  KVX_LOG(kNoti, kModJexc, "Mount start\n");
  // Changing the options of an existing mount is not supported.
  if (vfs_isupdate(hostmp)) return EOPNOTSUPP;

  kvxudfsr_mount_args args{};
  if (data == nullptr) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", EINVAL);
    return EINVAL;
  }
  // The argument record is copied once, and the checks and settings below work on the copy; the
  // caller's pointer is kept only for writing the channel name back.
  int err = copyin(data, &args, sizeof args);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  if (args.magic != KVXUDFSR_MOUNT_ARGS_MAGIC) {
    KVX_LOG(kErr, kModFs, "mount args magic is invalid.%08x shouled be %08x\n", args.magic,
            KVXUDFSR_MOUNT_ARGS_MAGIC);
    return EINVAL;
  }
  if (!volume::services_present()) return EOPNOTSUPP;
  kvxudfsr_trace_mount_init(args.trace_level);

  kvxudfsr_mount* mp = kvxudfsr_mount_alloc();
  if (mp == nullptr) {
    KVX_LOG(kErr, kModFs, "Failed to allocate kvxudfsr mount struct. \n");
    return ENOMEM;
  }
  // The record is attached to the host mount before the inner steps, since the forced unmount in
  // finish() is handed only the host mount.
  vfs_setfsprivate(hostmp, mp);
  mp->host_mount = hostmp;
  mp->devvp = devvp;
  mp->dev = vnode_specrdev(devvp);
  kvxudfsr_mount_args_apply(mp, &args);
  // The locks exist from here on, so every closing path may use them.
  volume::init_mount_locks(mp);

  MountRun run;
  run.mp = mp;
  run.ctx = ctx;
  run.data = data;
  run.ext_flags_given = args.ext_flags;
  const int result = mount_volume(run);
  // `mp` and `run.mp` must not be used after this call, which may have freed the record.
  err = finish(run, hostmp, result);
  KVX_LEAVE();
  return err;
}
