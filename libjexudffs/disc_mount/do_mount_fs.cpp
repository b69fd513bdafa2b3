// Mount of the loaded disc's UDF volume: with the drive checked and the
// right disc loaded, read and check the volume structure (or take it from
// the FS-management cache), set up the partitions, build the node tree,
// check the object limits, read the cartridge memory, fill the volume's
// attributes and flags, and move to a new track when the volume asks for one.
#include <cerrno>
#include <cstring>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>

#include "disc_access.h"
#include "drive_calls.h"
#include "kvxudfsr/cache.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"
#include "partition_internal.h"
#include "wqd_attribute_data.h"
#include "wqd_format_records.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;
using kvxudfsr::partition::reasons_now;

extern "C" {
// Services of the new-track, defect-map and cache-flush parts of the core.
int kvxudfsr_kvxfsctrl_mount_next_track(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int* loaded);
int kvxudfsr_make_defect_map(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int mounting);
int kvxudfsr_flush_descriptor_to_fscache_file(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_flush_descriptor_to_fscache_file_re(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
}

namespace {

// Compared with current_slot to tell that no disc is in the drive; the same value goes to
// kvxudfsr_disc_change as the slot to load.
constexpr uint32_t kNoDisc = KVXUDFSR_SLOT_LAST_WRITTEN;
// Local volume, ownership ignored, no access times.
constexpr uint64_t kVolumeFlags = 0x10201000ull;
constexpr uint32_t kIoSize = 65536;

// One row of an object limit table: the read-only and the refuse limit.
struct LimitRow {
  // Both limits are inclusive. A count up to read_only stays writable, one above it but within
  // refuse gives EROFS, and one above refuse gives EINVAL; a row with equal limits has no
  // read-only band.
  uint8_t medium;
  uint32_t read_only;
  uint32_t refuse;
};
// kvxudfsr_check_object_limit walks exactly 20 rows, so a row added or removed here also changes
// its loop bound and the other table. With medium 0x51, 5000 objects pass, 5001 give EROFS and
// 8001 give EINVAL.
const LimitRow pluvo_disk_attr_voltype_0[20] = {
    {0x51, 5000, 8000},     {0x52, 5000, 8000},     {0x53, 60000, 60000},   {0x55, 6000, 8000},
    {0x56, 6000, 8000},     {0x57, 6000, 8000},     {0x59, 6000, 8000},     {0x5A, 6000, 8000},
    {0x5B, 6000, 8000},     {0xD2, 20000, 20000},   {0xE1, 60000, 60000},   {0xE3, 60000, 60000},
    {0xE7, 60000, 60000},   {0xE5, 60000, 60000},   {0xE2, 60000, 60000},   {0xE4, 60000, 60000},
    {0xE6, 60000, 60000},   {0xE8, 60000, 60000},   {0xF1, 480000, 480000}, {0xF2, 800000, 800000},
};
// Used from volume_type_code 16 upwards. It differs from the table above only in the 0xE1 to 0xE8
// rows, raised to 240000, and in 0xF2, lowered from 800000 to 240000.
const LimitRow pluvo_disk_attr_voltype_1[20] = {
    {0x51, 5000, 8000},     {0x52, 5000, 8000},     {0x53, 60000, 60000},   {0x55, 6000, 8000},
    {0x56, 6000, 8000},     {0x57, 6000, 8000},     {0x59, 6000, 8000},     {0x5A, 6000, 8000},
    {0x5B, 6000, 8000},     {0xD2, 20000, 20000},   {0xE1, 240000, 240000}, {0xE3, 240000, 240000},
    {0xE7, 240000, 240000}, {0xE5, 240000, 240000}, {0xE2, 240000, 240000}, {0xE4, 240000, 240000},
    {0xE6, 240000, 240000}, {0xE8, 240000, 240000}, {0xF1, 480000, 480000}, {0xF2, 240000, 240000},
};

// Without the driver nothing is sent and `data` stays as the caller set it, so callers that ignore
// the result depend on their own initial values.
int drive(kvxudfsr_mount* mp, unsigned long code, void* data, vfs_context* ctx) {
  if (!driver_present()) return kNoDriver;
  return VNOP_IOCTL(mp->devvp, code, data, 0, ctx);
}

// Rewrites the flags word directly with the given bits cleared; the other reasons stay in force.
void remove_reasons(kvxudfsr_mount* mp, uint32_t reasons) {
  mp->mount_info.WriteProtectReasonFlags = reasons_now(mp) & ~reasons;
}

void add_reasons(kvxudfsr_mount* mp, uint32_t reasons, vfs_context* ctx) {
  kvxudfsr_set_mntinfo_wrprot_reason(mp, reasons, 1, ctx);
}

// One run of the mount: its inputs and the decisions taken on the way.
class Run {
 public:
  Run(kvxudfsr_mount* mp, vfs_context* ctx, int use_cache, int cache_created)
      : mp_(mp), ctx_(ctx), use_cache_(use_cache != 0), cache_created_(cache_created != 0) {}

  int execute();

 private:
  // Ends the run with `err`; from the cache it also gives the cache up.
  int fail(int err) {
    // The file is closed before it is deleted, and the handle goes to -1 so that cache_open() is
    // false for the rest of the run. cache_failure_ makes finish() mark the volume raw. A run that
    // reads the disc gets its error back unchanged.
    if (use_cache_) {
      if (mp_->fsmanage_cache_handle != -1) kvxudfsr_metacache_file_close(mp_, mp_->fsmanage_cache_handle);
      mp_->fsmanage_cache_handle = -1;
      kvxudfsr_metacache_fsmanage_delete(mp_, ctx_);
      cache_failure_ = true;
    }
    return err;
  }
  void be_read_only() {
    KVX_LOG(kInfo, kModFs, "be read only with status=%d\n", 0);
    read_only_ = true;
  }
  // The cache file is still there to be written.
  bool cache_open() const { return mp_->fsmanage_cache_handle != -1; }
  bool write_once() const { return mp_->rewritable_media == 0; }

  // The steps return 0 to go on and an errno to end the run. A read-only finding that lets the
  // mount continue is kept in read_only_ and becomes EROFS only in finish().
  int cache_mount_without_disc();
  int disc_information();
  int volume_structure();
  int integrity_descriptor();
  int partitions();
  int partitions_from_cartridge_memory(bool* refused);
  int build_tree();
  int rewrite_descriptors();
  void media_resources();
  int object_limits();
  int cartridge_memory();
  void attributes();
  void vfs_flags();
  int defect_map_and_media_info();
  int new_track();
  int finish(int result);

  kvxudfsr_mount* mp_;
  vfs_context* ctx_;
  bool use_cache_;
  bool cache_created_;
  // Once set it stays set for the run: vfs_flags() turns it into MNT_RDONLY and finish() turns a
  // successful result into EROFS.
  bool read_only_ = false;
  bool cache_failure_ = false;
  // Filled by the structure check in volume_structure() and acted on only in new_track(), after
  // the other steps have succeeded.
  int new_track_needed_ = 0;
  // Set by the structure check or by partitions_from_cartridge_memory(); execute() then has the
  // descriptors written to the disc.
  int rewrite_vds_ = 0;
  // The move to the next track failed for a read-only reason, so finish() reports EROFS in place
  // of that error.
  bool new_track_read_only_ = false;
  // Set once the partitions were set up without EROFS and the tree was built. From then on a
  // cartridge memory or defect map error ends the mount; while it is false those errors let the
  // run go on.
  bool strict_ = false;
  // The partitions themselves came up read-only: media_resources() is skipped and finish() returns
  // before its cache failure handling.
  bool partitions_read_only_ = false;
  // Handed by address to the anchor and descriptor readers, which may change it, and then by value
  // to the LVID reader, so those reads must keep their order.
  int cache_valid_ = 0;
};

// Step 1: the cache stands for a disc that is not loaded.
int Run::cache_mount_without_disc() {
  // The cached media info is read first, because the medium type tested next decides whether a
  // disc has to be loaded at all.
  int err = kvxudfsr_metacache_read_mediainfo(mp_, ctx_);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  if (kvxfs_medium_type_is_rewritable(mp_->medium_type)) return 0;
  uint8_t write_unsupported = 0;
  err = drive(mp_, WQDIOCHECKWRITEUNSUPPORT, &write_unsupported, ctx_);
  uint16_t opc = 0;
  if (err == 0) err = kvxudfsr_get_opc_resource_count(mp_->devvp, &opc, ctx_);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  // Only a count of 0xFFFF, on a drive that does not report writing as unsupported, leads to
  // loading the last written disc and asking again. With any other count the run goes on without a
  // disc.
  if (opc != 0xFFFF || write_unsupported != 0) return 0;
  // The lock covers both the clearing of the drive's cache and the disc change, and is released
  // before the error is looked at, so a failed load does not leave it held.
  disc_mutex_lock(mp_);
  drive(mp_, WQDIOSCSICACHECLEAR, nullptr, ctx_);
  err = kvxudfsr_disc_change(mp_, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx_, 1);
  disc_mutex_unlock(mp_);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Failed to load slot with status %d. \n", err);
    return err;
  }
  err = kvxudfsr_get_opc_resource_count(mp_->devvp, &opc, ctx_);
  if (err != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
  return err;
}

// Steps 2-5: disc status and tracks, the cartridge's protection, empty and
// finalized discs.
int Run::disc_information() {
  // Rewritable media are not asked for disc information and keep 1 and 1, values that pass the
  // empty and reserved status checks below.
  uint32_t status = 1, tracks = 1;
  if (write_once()) {
    uint8_t check = 0;
    drive(mp_, WQDIOSCSICACHECHECK, &check, ctx_);
    const int err = kvxudfsr_read_disc_information(mp_->devvp, &status, &tracks, nullptr, nullptr, ctx_);
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return err;
    }
  }
  mp_->disc_status = status;
  mp_->num_tracks = tracks;

  uint32_t cm_protect = 0;
  // When the call fails the reason flag is left as it was, neither added nor removed.
  if (drive(mp_, WQDIOCMWRITEPROTECT, &cm_protect, ctx_) == 0) {
    if (cm_protect != 0)
      add_reasons(mp_, KVXFS_WRITE_PROTECT_CM_SETTINGS, ctx_);
    else
      remove_reasons(mp_, KVXFS_WRITE_PROTECT_CM_SETTINGS);
  }

  if (status == 0) {
    KVX_LOG(kDebg, kModFs, "Empty Disc.\n");
    KVX_LOG(kWarn, kModFs, "media_status = KVXFS_MEDIA_STATUS_EMPTY. Set RawMount.\n");
    kvxudfsr_mark_volume_raw_no_error_report(mp_, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_BLANK_MEDIA,
                                             KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EINVAL;
  }
  if (status == 3) {
    KVX_LOG(kErr, kModFs, "Invalid Media Status(Reserved Value).\n");
    kvxudfsr_mark_volume_raw(mp_, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA,
                             reasons_now(mp_) | KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA);
    return EINVAL;
  }
  // These cases do not end the run: the disc is still mounted, but read-only. A write-once disc
  // with status 1 stays writable with 2 or 3 tracks, while 1 or 4 tracks add the driver
  // restriction. The reasons added here also hold back the VRS repair and the move to a new track.
  if (write_once()) {
    if (status == 2) {
      KVX_LOG(kInfo, kModFs, "Finalized Disc, Read Only\n");
      read_only_ = true;
      add_reasons(mp_, KVXFS_WRITE_PROTECT_FINALIZED_MEDIA, ctx_);
    } else if (status == 1 && tracks != 2 && tracks != 3) {
      KVX_LOG(kErr, kModFs, "Track num(%d) failed, Read Only\n", tracks);
      read_only_ = true;
      add_reasons(mp_, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, ctx_);
    }
  }
  return 0;
}

// Steps 6-8: zero area, recognition sequence, anchor and descriptors.
int Run::volume_structure() {
  // A run from the cache skips the zero area and recognition sequence checks. In these checks a
  // result of 2 is only worth a warning and the run goes on.
  if (!use_cache_) {
    int err = kvxudfsr_check_zerofillarea(mp_, ctx_);
    if (err == 2) {
      KVX_LOG(kWarn, kModFs, "kvxudfsr_check_zerofillarea() returned: %d\n", err);
    } else if (err != 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_check_zerofillarea() returned: %d\n", err);
      return err;
    }
    if (write_once()) {
      // The check may alter mount_info. On EINVAL the copy is put back before the reasons are
      // tested, so only reasons known before the check can hold back the repair.
      const KVXFS_MOUNT_INFORMATION kept = mp_->mount_info;
      err = kvxudfsr_check_vrs(mp_, ctx_);
      if (err == 2) {
        KVX_LOG(kWarn, kModFs, "kvxudfsr_check_vrs() returned: %d\n", err);
      } else if (err == EINVAL) {
        mp_->mount_info = kept;
        if (reasons_now(mp_) == 0) {
          KVX_LOG(kWarn, kModFs, "Faild to parse VRS. Start Repairing VRS.\n");
          // A failed repair is only logged; the anchor and descriptors are still read.
          const int repair = kvxudfsr_repair_vrs(mp_, ctx_);
          if (repair != 0) KVX_LOG(kWarn, kModFs, "kvxudfsr_repair_vrs() returned: %d\n", repair);
        }
      } else if (err != 0) {
        KVX_LOG(kErr, kModFs, "kvxudfsr_check_vrs() returned: %d\n", err);
        return err;
      }
    } else {
      // There is no repair on rewritable media, so EINVAL ends the run here like other errors.
      err = kvxudfsr_check_vrs_RE(mp_, ctx_);
      if (err == 2) {
        KVX_LOG(kWarn, kModFs, "kvxudfsr_check_vrs_RE() returned: %d\n", err);
      } else if (err != 0) {
        KVX_LOG(kErr, kModFs, "kvxudfsr_check_vrs_RE() returned: %d\n", err);
        return err;
      }
    }
  }

  // Starts as 1 only when a cache file was created for this mount and is still open.
  cache_valid_ = cache_created_ && cache_open() ? 1 : 0;
  if (write_once()) {
    int err = kvxudfsr_read_avdp(mp_, ctx_, 1, use_cache_, &cache_valid_);
    KVX_LOG(kDebg, kModFs, "kvxudfsr_read_avdp err=%d\n", err);
    // EROFS ends the run without going through fail(), so the cache is kept and finish() reports
    // the volume as read-only.
    if (err == EROFS) return EROFS;
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return fail(err);
    }
    const KVXFS_MOUNT_INFORMATION kept = mp_->mount_info;
    err = kvxudfsr_read_vds(mp_, ctx_, 0, 1, use_cache_, &cache_valid_);
    KVX_LOG(kDebg, kModFs, "kvxudfsr_read_vds err=%d\n", err);
    if (err != 0) {
      // From the cache a descriptor error is final. From the disc the run goes on with mount_info
      // as it was before the read, so traces of the failed read do not pass for a verdict.
      if (use_cache_) {
        KVX_LOG(kErr, kModJexc, "err=%d\n", err);
        return err == EROFS ? EROFS : fail(err);
      }
      // The structure check below judges what was read from the disc.
      mp_->mount_info = kept;
    }
  } else {
    const int err = kvxudfsr_read_avdp_RE(mp_, ctx_, 1, use_cache_, &cache_valid_);
    KVX_LOG(kDebg, kModFs, "kvxudfsr_read_avdp_RE err=%d\n", err);
    if (err == EROFS) return EROFS;
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return fail(err);
    }
  }

  // Fills both decisions used later: whether a new track is needed and whether the descriptors
  // must be rewritten. EROFS lets the mount continue read-only.
  const int err = kvxudfsr_check_vds_structure_for_mount(mp_, &new_track_needed_, &rewrite_vds_, ctx_);
  if (err == EROFS) {
    be_read_only();
  } else if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return fail(err);
  }
  return 0;
}

// Step 9.
int Run::integrity_descriptor() {
  // Taken from the logical volume descriptor, so volume_structure() must have run; attributes()
  // later reports it as the file system's block size.
  mp_->logical_block_size = mp_->vds.lvd.lb_size;
  int err = kvxudfsr_read_lvid(mp_, ctx_, 0, 1, use_cache_, cache_valid_);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "Failed to Read LVID.\n");
    return err == EROFS || !use_cache_ ? err : fail(err);
  }
  const bool open = mp_->lvid.integrity_type == UDF_LVID_INTEGRITY_OPEN;
  if (open) KVX_LOG(kWarn, kModFs, "type of LVID is Open Integrity Descripter.\n");
  err = kvxudfsr_check_lvid_structure(mp_, ctx_);
  if (err == 0 && open) {
    // Zeroed first because the result of the call is ignored: without a driver, `formatted` stays
    // 0 and the LVID counts as open. A nonzero answer means an open LVID is not recorded as such.
    wqd_get_formated_info formatted{};
    formatted.clear = 0;
    drive(mp_, WQDIOGETAUTOFORMATTEDFLAG, &formatted, ctx_);
    if (formatted.formatted == 0) {
      mp_->lvid_open = 1;
      KVX_LOG(kWarn, kModFs, "LVID open.\n");
    }
  } else if (err == EROFS) {
    be_read_only();
  } else if (err != 0) {
    KVX_LOG(kErr, kModJexc, "Failed to Parse LVID.\n");
    return fail(err);
  }
  return 0;
}

// Step 10, when the partitions could not be set up from the descriptors: the
// cartridge memory remembers where the metadata file of the last written
// disc begins.
int Run::partitions_from_cartridge_memory(bool* refused) {
  *refused = true;
  wqd_attribute_data record{};
  // `refused` is true until the location has been accepted, so each early return below tells
  // partitions() to hand the error straight on. The volume is already marked raw then, and the
  // cache is not given up.
  const int aerr = kvxudfsr_read_attribute(mp_, reinterpret_cast<uint8_t*>(&record), sizeof record, 1, 1, ctx_, 1);
  if (aerr != 0) {
    KVX_LOG(kErr, kModFs, "Read Attribute is failed err:%d\n", aerr);
    kvxudfsr_mark_volume_raw(mp_, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA,
                             reasons_now(mp_) | KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EINVAL;
  }
  const uint32_t word = record.vuvi.vuvi_word;
  KVX_LOG(kWarn, kModJexc, "Failed to init partitions. Retry using the value in cartridge memory. Location=0x%x\n",
          word);
  // Bits 26 to 29 are the slot and the low 26 bits the location. For 0x0C000100 the slot is 3 and
  // the low part 256, so `at` is 8192, the metadata file lies at 4096 and its mirror at 4112.
  const uint32_t slot = (word >> 26) & 0xF;
  if (slot != mp_->last_written_slot) {
    KVX_LOG(kErr, kModFs, "Inconsistent Slot Number. lastwrittenslot=%d VUVI=%d\n", mp_->last_written_slot, slot);
    kvxudfsr_mark_volume_raw(mp_, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA,
                             reasons_now(mp_) | KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EINVAL;
  }
  // The word holds the entry's location plus 4096 in units of 32: a smaller
  // value, or an entry beyond the partition, names no location.
  const uint64_t at = uint64_t{word & 0x3FFFFFFu} * 32;
  // at - 4080 is the mirror's location, 16 above the file's, so testing it against the partition
  // length covers both. The first comparison also keeps the subtractions from wrapping below zero.
  if (at < 4096 || at - 4080 >= mp_->vds.pd.part_len) {
    KVX_LOG(kErr, kModFs, "VUVI FE Location is out of range. partition=0x%x:0x%x VUVI=0x%x\n", mp_->vds.pd.start_loc,
            mp_->vds.pd.part_len, word);
    kvxudfsr_mark_volume_raw(mp_, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA,
                             reasons_now(mp_) | KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return EINVAL;
  }
  part_map_metadata& map = mp_->vds.pmap.type2_metadata;
  // The map in the descriptors and the partition table get the same two locations, so that the
  // second try and the rewritten descriptors agree.
  map.file_loc = static_cast<uint32_t>(at - 4096);
  map.mirror_file_loc = static_cast<uint32_t>(at - 4080);
  mp_->partition[KVXUDFSR_PART_METADATA].efe_loc = map.file_loc;
  mp_->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc = map.mirror_file_loc;
  if (!write_once()) {
    // The bitmap locations are cleared before kvxudfsr_set_nwa_from_vds runs, so it no longer
    // finds the old ones in the descriptors.
    mp_->vds.pd.contents_use.phd.unalloc_space_bitmap.len = 0;
    mp_->vds.pd.contents_use.phd.unalloc_space_bitmap.pos = 0;
    map.bitmap_file_loc = 0;
    kvxudfsr_set_nwa_from_vds(mp_, ctx_);
  }
  // The first try may have left a restriction and a raw state in mount_info; they are reset so
  // that only the second try decides.
  remove_reasons(mp_, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  mp_->mount_info.AccessMode = KVXFS_ACCESS_MODE_MOUNTABLE;
  mp_->mount_info.MountStatus = KVXFS_MOUNT_STATUS_NO_ERROR;
  *refused = false;
  const int err = kvxudfsr_init_partitions(mp_, ctx_, use_cache_, cache_created_);
  // Set whatever the second try returned, but it takes effect only if partitions() succeeds, since
  // execute() stops on an error before it looks at it.
  rewrite_vds_ = 1;
  return err;
}

// Steps 10-12: partitions, then the node tree.
int Run::partitions() {
  int err;
  if (mp_->rollback_in_force) {
    mp_->mount_info.MountStatus = KVXFS_MOUNT_STATUS_NO_ERROR;
    // Only the low four bits are replaced: 0x31 becomes 0x34.
    mp_->mount_info.VolumeStatus = static_cast<uint8_t>((mp_->mount_info.VolumeStatus & 0xF0) | 0x04);
    err = kvxudfsr_init_partitions_rollback(mp_, ctx_, 1);
    // A rollback gets its second try with a last argument of 0 and does not turn to the cartridge
    // memory. EROFS counts as an answer and is not tried again.
    if (err != 0 && err != EROFS) err = kvxudfsr_init_partitions_rollback(mp_, ctx_, 0);
  } else {
    err = kvxudfsr_init_partitions(mp_, ctx_, use_cache_, cache_created_);
    if (err != 0 && err != EROFS) {
      bool refused = false;
      err = partitions_from_cartridge_memory(&refused);
      if (refused) return err;
    }
  }
  if (err == EROFS) {
    be_read_only();
    // The tree is what the mount serves: a failed build refuses the
    // volume, a read-only one changes nothing more.
    const int terr = build_tree();
    // EROFS from the tree adds nothing to a mount that is already read-only. This path returns 0
    // with strict_ still false, so later cartridge memory and defect map errors are tolerated.
    if (terr != 0 && terr != EROFS) return terr;
    partitions_read_only_ = true;
    return 0;
  }
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "Failed to init partitions.\n");
    return fail(err);
  }
  // Exactly 1 here, while any nonzero value chose the rollback above. The status gets bits 0x84
  // and loses 0x10, so 0x34 becomes 0xA4.
  if (mp_->rollback_in_force == 1) {
    mp_->mount_info.AccessMode = KVXFS_ACCESS_MODE_MOUNTABLE;
    mp_->mount_info.MediumType = static_cast<uint8_t>(mp_->medium_type);
    mp_->mount_info.VolumeStatus = static_cast<uint8_t>((mp_->mount_info.VolumeStatus & ~0x10u) | 0x84u);
  }
  err = build_tree();
  // A tree that came back read-only still sets strict_ below, unlike partitions that did.
  if (err == EROFS) {
    be_read_only();
  } else if (err != 0) {
    return err;
  }
  strict_ = true;
  return 0;
}

int Run::build_tree() {
  // The tree is also written to the cache only when it is read from the disc and a cache file
  // created for this mount is still open.
  const bool fill = cache_created_ && !use_cache_ && cache_open();
  const KVXFS_MOUNT_INFORMATION before = mp_->mount_info;
  // Cleared just before the build, so that a failure seen afterwards belongs to this tree and not
  // to an earlier read.
  mp_->fsmanage_read_failed = 0;
  const int err = kvxudfsr_cache_init(mp_, ctx_, use_cache_ ? 1 : 0, fill ? 1 : 0);
  if (err != 0 && err != EROFS) {
    KVX_LOG(kErr, kModJexc, "Failed to init cache.\n");
    return fail(err);
  }
  // The FS-management cache is only a copy of the disc: a tree built from
  // it that could not be read whole, or that found damage, is not a verdict
  // on the volume. The run gives the cache up, and the mount reads the disc,
  // which judges the volume on its own.
  if (use_cache_ && (mp_->fsmanage_read_failed || err == EROFS || mp_->mount_info.MountStatus != before.MountStatus ||
                     mp_->mount_info.AccessMode != before.AccessMode)) {
    KVX_LOG(kWarn, kModJexc, "FS cache data disagrees with the disc (read failed=%d err=%d status=0x%x).\n",
            mp_->fsmanage_read_failed, err, mp_->mount_info.MountStatus);
    // EIO replaces even an EROFS from the cache: partitions() would accept EROFS and serve the
    // doubtful tree read-only.
    return fail(EIO);
  }
  return err;
}

// Step 13: descriptors rewritten during the mount go to the disc.
int Run::rewrite_descriptors() {
  wqd_raw12 status{};
  int err = drive(mp_, WQDIOCMECHANISMSTATUS, &status, ctx_);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "failed MechanismStatus.\n");
    return err;
  }
  // Set before the protection is looked at, so it also holds for a cartridge that is not written
  // below.
  mp_->cache_file_state = 1;
  // First slot entry, byte 1 bit 0: the cartridge is write-protected.
  if (status.bytes[9] & 0x01) {
    KVX_LOG(kWarn, kModJexc, "failed to flush vds and fscache file \n");
    // A protected cartridge is no error: the mount goes on with the descriptors as they are in
    // memory.
    return 0;
  }
  // The first attempt is not counted as a retry, so a setting of 2 allows three writes. A setting
  // too large for a signed 32-bit value turns negative and is refused with EINVAL.
  const int32_t retries = static_cast<int32_t>(g_kvxudfsr_max_write_meta_retry);
  if (retries < 0) return EINVAL;
  err = EINVAL;
  for (int32_t attempt = 0; attempt <= retries; ++attempt) {
    int skipped = 0;
    err = write_once() ? kvxudfsr_flush_vds(mp_, &skipped, ctx_, 0) : kvxudfsr_flush_vds_re(mp_, &skipped, ctx_, 0);
    if (err == 0) break;
    KVX_LOG(kWarn, kModJexc, "failed to flush vds.. %d \n", err);
  }
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "failed to write vds.\n");
    return err;
  }
  // Written from a repair or from the cartridge memory after a crash: only
  // a whole flush at the end of the mount shows the volume can be written.
  mp_->repair_to_prove = 1;
  if (write_once()) {
    kvxudfsr_flush_descriptor_to_fscache_file(mp_, ctx_);
    // With the mark cleared, finish() does not delete the FS-management cache on its account.
    mp_->vds_repaired = 0;
  } else {
    kvxudfsr_flush_descriptor_to_fscache_file_re(mp_, ctx_);
  }
  return 0;
}

// Step 14: results are only logged by the check itself.
void Run::media_resources() {
  // EXEC_BT is tested first, so it wins over the skip, which needs both EXEC_RB and NOEDIT.
  const uint32_t f = kvxudfsr_ext_flags_of(mp_);
  if (f & KVXUDFSR_EXT_EXEC_BT) {
    int word = 0;
    kvxudfsr_check_media_resources(mp_, 1, ctx_, &word);
  } else if ((f & KVXUDFSR_EXT_EXEC_RB) && (f & KVXUDFSR_EXT_NOEDIT)) {
    KVX_LOG(kWarn, kModFs, "Skip get volume size. slot=%d\n", mp_->current_slot);
  } else {
    kvxudfsr_check_media_resources(mp_, 1, ctx_, nullptr);
  }
}

// Steps 15 and 16.
int Run::object_limits() {
  uint32_t files = 0, dirs = 0, limit1 = 0, limit2 = 0;
  kvxudfsr_cache_get_object_count(mp_, 1, &files, &dirs);
  const uint32_t objects = files + dirs;
  // This limit can only make the mount read-only. The table check below still follows and is the
  // one that can refuse the volume.
  if (kvxudfsr_cache_get_max_object_count(mp_, 0, &limit1, &limit2) == EROFS || objects > limit1) be_read_only();

  const int err = kvxudfsr_check_object_limit(mp_, objects);
  if (err == 0) return 0;
  KVX_LOG(kWarn, kModFs, "kvxudfsr_check_object_limit() returned: %d\n", err);
  // With both flags set, a count over the table's limits does not refuse the volume: it stays
  // mountable and is only marked unsupported. Otherwise EROFS makes it read-only; medium 0x55 with
  // 7000 objects, between 6000 and 8000, is such a case.
  const uint32_t both = KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_MERGE_EFE;
  if ((kvxudfsr_ext_flags_of(mp_) & both) == both) {
    mp_->mount_info.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
    mp_->mount_info.AccessMode = KVXFS_ACCESS_MODE_MOUNTABLE;
    return 0;
  }
  if (err == EROFS) {
    read_only_ = true;
    return 0;
  }
  return err;
}

// Step 17.
int Run::cartridge_memory() {
  int read_only = 0;
  int err = kvxudfsr_read_write_attribute_for_mount(mp_, &read_only, ctx_);
  // Taken over even when the call failed, since an error that is tolerated must not hide a
  // read-only finding.
  if (read_only) read_only_ = true;
  if (err != 0 && strict_) return err;
  // Only a cache file that is still open has an identity to bring in line.
  if (!cache_open()) return 0;
  err = kvxudfsr_metacache_ajust_for_mount(mp_, ctx_, use_cache_ ? 1 : 0, cache_created_ ? 1 : 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "metacache write vuvi failed. status=%d\n", err);
    if (strict_) return err;
  }
  return 0;
}

// Step 18 (kvxudfsr_init_fs_attributes).
void Run::attributes() {
  kvxudfsr_fs_attributes& a = mp_->fs_attr;
  a.io_size = kIoSize;
  a.block_size = mp_->logical_block_size;
  a.fsid[0] = static_cast<int32_t>(mp_->dev);
  a.fsid[1] = mp_->host_mount ? vfs_typenum(mp_->host_mount) : 0;
  a.capabilities = KVXUDFSR_FS_CAP_SYMBOLIC_LINKS | KVXUDFSR_FS_CAP_CASE_PRESERVING | KVXUDFSR_FS_CAP_2TB_FILES;
  a.attributes = KVXUDFSR_FS_ATTR_NAME | KVXUDFSR_FS_ATTR_TIMES | KVXUDFSR_FS_ATTR_SIZE | KVXUDFSR_FS_ATTR_MODE;
  // This is the time of the mount, not one read from the volume.
  nanotime(&a.create_time);
  // fs_attr is complete at this point; only the kernel's own statistics need a host mount.
  if (mp_->host_mount == nullptr) return;
  vfs_setlocklocal(mp_->host_mount);
  struct vfsstatfs* sf = vfs_statfs(mp_->host_mount);
  if (sf == nullptr) return;
  sf->f_bsize = a.block_size;
  sf->f_iosize = a.io_size;
  uint32_t limit = 0, unused = 0, free_objects = 0;
  kvxudfsr_cache_get_max_object_count(mp_, 0, &limit, &unused);
  kvxudfsr_cache_get_free_object_count(mp_, 0, &free_objects);
  // The total is the limit before the volume turns read-only, not the number of objects present.
  sf->f_files = limit;
  sf->f_ffree = free_objects;
}

// Step 19; also after a late read-only decision (step 22).
void Run::vfs_flags() {
  // write_enable_failed is read again at each call, so a failure since the previous call also
  // makes the mount read-only.
  const bool read_only = read_only_ || mp_->write_enable_failed != 0;
  if (mp_->host_mount) vfs_setflags(mp_->host_mount, kVolumeFlags | (read_only ? MNT_RDONLY : 0));
  // Setting mp_->read_only makes the alarm print once, and it also tells finish() that the flags
  // need no second pass.
  if (read_only && mp_->read_only == 0) {
    mp_->read_only = 1;
    kvxudfsr_print_alarmcode(mp_->devvp, ctx_);
  }
}

// Step 20.
int Run::defect_map_and_media_info() {
  // Both the defect map and the media info need a disc, so a run standing on the cache alone has
  // nothing to do here.
  if (mp_->current_slot == kNoDisc) return 0;
  if (!write_once()) {
    const int err = kvxudfsr_make_defect_map(mp_, ctx_, 1);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "can't make defect map. err = %d\n", err);
      if (strict_) return err;
    }
  }
  // Only a cache file created for this mount is filled; cache_mount_without_disc() reads this
  // record back in a later mount. A failed write ends the run whatever strict_ says.
  if (cache_created_ && cache_open()) {
    const int err = kvxudfsr_metacache_write_mediainfo(mp_, ctx_);
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return err;
    }
  }
  return 0;
}

// Step 21: a full last written disc moves the volume to the next one.
int Run::new_track() {
  // A mount with EXEC_RB or EXEC_BT stays on its disc even when a new track is needed.
  if (!new_track_needed_ || (kvxudfsr_ext_flags_of(mp_) & (KVXUDFSR_EXT_EXEC_RB | KVXUDFSR_EXT_EXEC_BT))) return 0;
  const uint32_t reasons = reasons_now(mp_);
  if (reasons != 0) {
    KVX_LOG(kInfo, kModFs, "WriteProtectReasonFlags exists!![0x%x] skip stride.\n", reasons);
    // Any write-protect reason, such as a finalized disc, turns the needed move into a read-only
    // mount instead of an error.
    read_only_ = true;
    return 0;
  }
  int loaded = 0;
  const int err = kvxudfsr_kvxfsctrl_mount_next_track(mp_, ctx_, &loaded);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "failed to kvxudfsr_kvxfsctrl_mount_next_track. err = %d\n", err);
    // Either the call said EROFS or the mount had already become read-only; finish() then reports
    // EROFS, so the volume stays usable for reading.
    new_track_read_only_ = err == EROFS || mp_->read_only != 0;
    return err;
  }
  mp_->flush_at_mount_end = 1;
  mp_->cache_file_state = 1;
  return 0;
}

// The order matters: disc information supplies the reasons that later steps test, the descriptors
// give the block size and partitions, and the tree must exist before objects are counted. An error
// up to the partitions goes straight to finish(); later steps run only while err is 0.
int Run::execute() {
  int err = 0;
  if (use_cache_ && mp_->current_slot == kNoDisc) err = cache_mount_without_disc();
  if (err == 0) err = disc_information();
  if (err == 0) err = volume_structure();
  if (err == 0) err = integrity_descriptor();
  if (err == 0) err = partitions();
  if (err != 0) return finish(err);

  const bool rewrite_allowed =
      (kvxudfsr_ext_flags_of(mp_) & KVXUDFSR_EXT_EXEC_RB) == 0 || mp_->current_slot == mp_->last_written_slot;
  // With EXEC_RB the descriptors are rewritten only on the last written slot.
  if (rewrite_vds_ && rewrite_allowed) err = rewrite_descriptors();
  if (err == 0 && !partitions_read_only_) media_resources();
  if (err == 0) err = object_limits();
  if (err == 0) err = cartridge_memory();
  if (err == 0) {
    attributes();
    // A medium this drive cannot record (by its generation or the drive's
    // own word) is read-only before the first change reaches the drive.
    if (reasons_now(mp_) & KVXFS_WRITE_PROTECT_UNRECORDABLE_MEDIA) read_only_ = true;
    // The attributes and flags come before the defect map and the new track, so a read-only
    // decision known by now is visible to the kernel before those steps run.
    vfs_flags();
    err = defect_map_and_media_info();
  }
  if (err == 0) err = new_track();
  return finish(err);
}

// Steps 22-26.
int Run::finish(int result) {
  // EROFS is how the caller learns of a mount that works but is read-only, so success with
  // read_only_ set is reported that way. Other errors pass unchanged unless the track change
  // failed for a read-only reason.
  if (result == 0 && read_only_) result = EROFS;
  if (result != 0 && new_track_read_only_) result = EROFS;
  // A read-only verdict reached after the flags were set still reaches them.
  if (result == EROFS && !read_only_) read_only_ = true;
  // If mp_->read_only is already set, the flags went out earlier and the alarm is not printed
  // again.
  if (result == EROFS && mp_->read_only == 0) vfs_flags();

  if (mp_->vds_repaired) {
    // The FS-management cache holds the descriptors as they were read: it goes.
    if (mp_->fsmanage_cache_handle != -1) {
      kvxudfsr_metacache_file_close(mp_, mp_->fsmanage_cache_handle);
      mp_->fsmanage_cache_handle = -1;
    }
    kvxudfsr_metacache_fsmanage_delete(mp_, ctx_);
    mp_->vds_repaired = 0;
  }
  if (partitions_read_only_) {
    mp_->mount_info.AccessMode = KVXFS_ACCESS_MODE_MOUNTABLE;
    KVX_LOG(kInfo, kModFs, "err=%d\n", EROFS);
    return result;
  }
  if (cache_failure_) {
    // The status is cleared before the volume is marked raw, and the reasons already found are
    // kept beside the new one.
    mp_->mount_info.VolumeStatus = 0;
    kvxudfsr_mark_volume_raw(mp_, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME_UNRECOVERABLE,
                             reasons_now(mp_) | KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS);
  }
  if (result != 0 && result != EROFS) KVX_LOG(kErr, kModFs, "Failed to do mount fs(%08X)\n", result);
  return result;
}

}  // namespace

extern "C" int kvxudfsr_check_object_limit(struct kvxudfsr_mount* mp, uint32_t objects) {
  // A medium in neither row set is refused with EINVAL, so support for a new medium needs a row in
  // both tables.
  const LimitRow* table = mp->volume_type_code >= 16 ? pluvo_disk_attr_voltype_1 : pluvo_disk_attr_voltype_0;
  for (int i = 0; i < 20; ++i) {
    if (table[i].medium != mp->medium_type) continue;
    if (objects <= table[i].read_only) return 0;
    return objects <= table[i].refuse ? EROFS : EINVAL;
  }
  return EINVAL;
}

// Returns 0 for a writable mount, EROFS for a read-only one and another error when the volume is
// refused. After a failed run from the cache that went through fail(), the cache file is gone, so
// another try has to read the disc with use_cache 0.
extern "C" int kvxudfsr_do_mount_fs(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int use_cache,
                                    int cache_created) {
  KVX_ENTER();
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  // The decisions live only for this one call; whatever must outlast it is written to `mp`.
  Run run(mp, ctx, use_cache, cache_created);
  const int result = run.execute();
  KVX_LEAVE();
  return result;
}
