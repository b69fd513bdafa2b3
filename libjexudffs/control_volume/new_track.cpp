// Writing moves on to the next disc of the cartridge. The full disc gets
// its metadata, the next slot is loaded and formatted by the driver, and the
// volume structures are written to it so that it becomes the last written
// disc. Create and commit (control commands), write next (the flush engine)
// and mount next (the mount) share the next-disc preparation.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jexkern/kern_vnode.h>

#include "cm_internal.h"
#include "ctl_handlers.h"
#include "disc_access.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/flush_rw.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/new_track.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"
#include "wqd_format_records.h"
#include "wqd_ioctl.h"

// The rewritable flushes are linked in where they are built.
#pragma weak kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack
#pragma weak kvxudfsr_flush_metadata_and_descriptor_ex_re

using namespace kvxudfsr;

namespace {

constexpr uint64_t kIdentityArea = 0x10000;
constexpr uint8_t kFormatUnformatted = 1;
constexpr uint8_t kFormatFormatted = 2;
constexpr uint32_t kNoBitmap = 0xFFFFFFFFu;

enum class Road { kCreate, kWriteNext, kMountNext };

const char* road_name(Road road) {
  switch (road) {
    case Road::kCreate: return "CREATE_NEW_TRACK";
    case Road::kWriteNext: return "WRITE_NEXT_TRACK";
    default: return "MOUNT_NEXT_TRACK";
  }
}

bool raw_access(const kvxudfsr_mount* mp) { return kvxudfsr_mntinfo_copy(mp).AccessMode == KVXFS_ACCESS_MODE_RAW; }
bool no_slot_left(const kvxudfsr_mount* mp) { return mp->last_written_slot + 1 >= mp->num_slots; }

void set_device_condition(kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t status, uint32_t reason) {
  kvxudfsr_set_readonly_mount(mp, status, reason, ctx);
  kvxudfsr_report_error(mp, 0, ctx);
}

// The FS-management cache's identity area is zeroed, so that the next
// mount builds the cache again.
int invalidate_fsmanage_cache(kvxudfsr_mount* mp) {
  if (mp->fsmanage_cache_handle == -1) return 0;
  std::vector<uint8_t> zeros;
  try {
    zeros.assign(kIdentityArea, 0);
  } catch (...) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory.\n");
    return ENOMEM;
  }
  uint64_t written = 0;
  int cache_err = 0;
  const int err = kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, 0, kIdentityArea, zeros.data(),
                                                &written, &cache_err);
  if (err != 0 || cache_err != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write(VUVI) is failed. err = %d cache_err = %d\n", err, cache_err);
    return EINVAL;
  }
  return 0;
}

void refresh_medium_type(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  uint8_t medium = 0;
  if (drive_command(mp->devvp, WQDIOGETMEDIUMTYPE, &medium, ctx) != 0) medium = kvxudfsr_mntinfo_copy(mp).MediumType;
  kvxudfsr_mntinfo_set_medium(mp, medium);
}

// The flush of the disc being left, finishing it: on rewritable media its
// own twin, which writes at the volume's writable address and keeps the
// bitmaps (the write-once one looks for a track that such a disc does not
// have).
int flush_leaving_disc(kvxudfsr_mount* mp, int32_t close, struct vfs_context* ctx, int32_t mounting,
                       int32_t mode_off, int32_t* skipped) {
  if (!mp->rewritable_media)
    return kvxudfsr_flush_metadata_and_descriptor_ex(mp, KVXUDFSR_FLUSH_WAIT, close, ctx, 1, mounting, mode_off,
                                                     skipped);
  if (!kvxudfsr_flush_metadata_and_descriptor_ex_re) return EOPNOTSUPP;
  return kvxudfsr_flush_metadata_and_descriptor_ex_re(mp, KVXUDFSR_FLUSH_WAIT, close, ctx, 1, mounting, mode_off,
                                                      skipped);
}

int send_auto_format(kvxudfsr_mount* mp, uint8_t second_part, uint32_t retry, struct vfs_context* ctx) {
  wqd_auto_format_request rq{};
  std::memcpy(rq.volset_prefix, mp->vds.pvd.volset_id + 1, sizeof rq.volset_prefix);
  rq.tag_serial = mp->avdp.tag.serial_num;
  rq.skip_format = second_part;
  rq.attribute_data = reinterpret_cast<wqd_attribute_data*>(mp->cm_record);
  rq.second_request = retry;
  rq.volume_type = (mp->volume_type_code >> 4) != 0 ? 1 : 0;
  rq.drive_verify = mp->write_verify_mode ? 1 : 0;
  const int err = drive_command(mp->devvp, WQDIOAUTOFORMATREQUEST, &rq, ctx);
  if (err != 0) KVX_LOG(kErr, kModFs, "Auto format failed. err = %d\n", err);
  return err;
}

// Steps 2-4 of the preparation, under the disc mutex: whether the new disc
// can take the volume, and its format.
int format_new_disc(kvxudfsr_mount* mp, Road road, struct vfs_context* ctx) {
  if (road != Road::kMountNext && mp->disc_change_guard) return EINVAL;
  drive_command(mp->devvp, WQDIOSCSICACHECLEAR, nullptr, ctx);
  uint8_t capacity[12] = {};
  int err = kvxudfsr_read_format_capacity(mp, capacity, ctx);
  const uint8_t type = capacity[8] & 0x3;
  if (err != 0 || (type != kFormatUnformatted && type != kFormatFormatted)) {
    refresh_medium_type(mp, ctx);
    KVX_LOG(kErr, kModFs, "format complete. Descriptor Type is %d err:%d\n", type, err);
    return EINVAL;
  }
  // The driver's test of the disc: formatted by this system already, or
  // holding recorded data of any volume (however damaged). Either way it is
  // not this volume's to format: the data would be lost.
  wqd_is_formatted answer{};
  err = drive_command(mp->devvp, WQDIOISFORMATTED, &answer, ctx);
  if (err != 0 || answer.formatted || answer.holds_data) {
    refresh_medium_type(mp, ctx);
    KVX_LOG(kErr, kModFs, "part2 formatted.\n");
    if (err == 0 && answer.holds_data)
      KVX_LOG(kErr, kModFs, "The disc in slot %u holds recorded data; it is not formatted.\n", mp->current_slot);
    return EINVAL;
  }
  const uint8_t second_part = type == kFormatFormatted ? 1 : 0;
  return send_auto_format(mp, second_part, 0, ctx);
}

int send_slot_information(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  wqd_slot_info info{mp->current_slot, mp->last_written_slot, mp->state_last_written_slot, mp->cm_last_written_slot};
  const int err = drive_command(mp->devvp, WQDIOCSETSLOTINFO, &info, ctx);
  if (err != 0) KVX_LOG(kErr, kModFs, "WQDIOCSETSLOTINFO Failed. err = %d\n", err);
  return err;
}

int reserve_track(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  DiscLock lock(mp);
  int err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 1);
  if (err != 0 && err != 1) {
    KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    wqd_auto_format_last_info rq{};
    rq.tag_serial = mp->avdp.tag.serial_num;
    rq.drive_verify = mp->write_verify_mode ? 1 : 0;
    err = drive_command(mp->devvp, WQDIORESERVETRACKANDWRITELASTAVDP, &rq, ctx);
    if (err == 0) return 0;
    KVX_LOG(kErr, kModFs, "ReserveTrack and AVDP2 flush failed. err = %d\n", err);
  }
  return err;
}

// The volume descriptors as they were before a new disc's first flush. That
// flush describes the new disc in them (one more disc and partition map);
// when it fails after that, for instance at the recognition sequence, the
// last attempt must describe the disc from the same start, or the volume
// counts the disc twice and no longer mounts.
class HeldDescriptors {
 public:
  explicit HeldDescriptors(kvxudfsr_mount* mp)
      : mp_(mp), vds_(new (std::nothrow) kvxudfsr_vds(mp->vds)), type1_maps_(mp->n_type1_maps) {
    if (!vds_) KVX_LOG(kErr, kModFs, "failed to allocate memory.\n");
  }
  bool kept() const { return vds_ != nullptr; }
  void restore() {
    mp_->vds = *vds_;
    mp_->n_type1_maps = type1_maps_;
  }

 private:
  kvxudfsr_mount* mp_;
  std::unique_ptr<kvxudfsr_vds> vds_;
  uint32_t type1_maps_;
};

// Steps 6 and 7: the volume structures on the new disc.
int write_new_disc(kvxudfsr_mount* mp, struct vfs_context* ctx, int32_t mounting) {
  if (mp->rewritable_media) {
    if (!kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack) return EOPNOTSUPP;
    std::memset(&mp->vds.pd.contents_use.phd.unalloc_space_bitmap, 0,
                sizeof mp->vds.pd.contents_use.phd.unalloc_space_bitmap);
    mp->vds.pmap.type2_metadata.bitmap_file_loc = kNoBitmap;
    mp->re_nwa = KVXUDFSR_NEW_TRACK_FIRST_BLOCK;
    mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_FULL;
    HeldDescriptors held(mp);
    if (!held.kept()) return ENOMEM;
    int err = kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack(mp, KVXUDFSR_FLUSH_WAIT, ctx, mounting, 0);
    if (err == 0) return 0;
    {
      DiscLock lock(mp);
      send_auto_format(mp, 0, 1, ctx);
    }
    held.restore();
    err = kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack(mp, KVXUDFSR_FLUSH_WAIT, ctx, mounting, 1);
    if (err != 0) KVX_LOG(kErr, kModFs, "kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack Failed. err = %d\n", err);
    return err;
  }
  uint32_t nwa = 0;
  int err = kvxudfsr_read_track_information(mp, 1, &nwa, nullptr, nullptr, ctx, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Read TrackInfo Failed. err = %d\n", err);
    return err;
  }
  if (nwa < KVXUDFSR_NEW_TRACK_FIRST_BLOCK) {
    KVX_LOG(kErr, kModFs, "NWA address error %d.\n", nwa);
    return EINVAL;
  }
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_FULL;
  HeldDescriptors held(mp);
  if (!held.kept()) return ENOMEM;
  err = kvxudfsr_flush_metadata_and_descriptor_for_newtrack(mp, KVXUDFSR_FLUSH_WAIT, 1, ctx, 0, 0);
  if (err != 0) {
    held.restore();
    err = kvxudfsr_flush_metadata_and_descriptor_for_newtrack(mp, KVXUDFSR_FLUSH_WAIT, 1, ctx, 1, 0);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_flush_metadata_and_descriptor_for_newtrack Failed. err = %d\n", err);
      return err;
    }
  }
  return reserve_track(mp, ctx);
}

// What a preparation ended with.
struct Prepared {
  int err = 0;
  bool slot_changed = false;   // the next slot was loaded and counted as last written
  bool refused = false;        // refused before anything changed on the disc (system guard)
  bool load_failed = false;    // the change of slot itself failed
  bool not_formatted = false;  // the new disc cannot take the volume or its format failed: nothing of it written
  int tur_error = 0;           // a TEST UNIT READY error during the change (mount next)
  uint32_t previous_slot = 0;  // the last written slot before
};

// The next-disc preparation (steps 1-8). `after_write` runs between
// steps 7 and 8 (the commit's session open).
template <typename AfterWrite>
Prepared prepare_next_disc(kvxudfsr_mount* mp, Road road, int vds_linked_at_start, struct vfs_context* ctx,
                           AfterWrite after_write) {
  Prepared p;
  const int32_t mounting = road == Road::kMountNext ? 1 : 0;
  p.previous_slot = mp->last_written_slot;
  {
    DiscLock lock(mp);
    const uint32_t next = mp->last_written_slot + 1;
    int err = kvxudfsr_disc_change_ex(mp, next, 1, ctx, mounting, &p.tur_error);
    KVX_LOG(kWarn, kModFs, "Disc Change for %s Slot(%d)=>(%d)\n", road_name(road), p.previous_slot, next);
    if (err != 0 && err != 1 && !(road == Road::kMountNext && p.tur_error != 0)) {
      p.err = err;
      p.load_failed = true;
      return p;
    }
    mp->last_written_slot = next;
    p.slot_changed = true;
    if (p.tur_error != 0) {
      // The slot is loaded but the disc does not answer: the mount goes
      // back to the disc it came from.
      KVX_LOG(kErr, kModFs, "TEST UNIT READY error %d ignore, disc change continue", p.tur_error);
      __atomic_store_n(&mp->current_slot, next, __ATOMIC_RELEASE);
      p.err = p.tur_error;
      return p;
    }
    mp->track_change_state = KVXUDFSR_TRACK_CHANGE_PREPARING;
    if (road != Road::kMountNext && mp->disc_change_guard) {
      p.err = EINVAL;
      p.refused = true;
      return p;
    }
    err = format_new_disc(mp, road, ctx);
    if (err != 0) {
      p.err = err;
      p.not_formatted = true;
      return p;
    }
  }
  send_slot_information(mp, ctx);
  if ((p.err = write_new_disc(mp, ctx, mounting)) != 0) return p;
  mp->track_change_state = KVXUDFSR_TRACK_CHANGE_WRITTEN;
  if ((p.err = after_write()) != 0) return p;
  if (road != Road::kMountNext && !vds_linked_at_start && kvxudfsr_is_vds_link(mp)) {
    if ((p.err = kvxudfsr_vds_unlink(mp, ctx)) != 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_vds_unlink Failed. err = %d\n", p.err);
      return p;
    }
  }
  if ((p.err = kvxudfsr_check_media_resources(mp, mounting, ctx, nullptr)) != 0)
    KVX_LOG(kErr, kModFs, "CheckMediaResources Error. err = %d\n", p.err);
  return p;
}

// Steps 7 and 8 of create: the metadata of the full disc.
int flush_full_disc(kvxudfsr_mount* mp, bool commit, struct vfs_context* ctx) {
  int enough = 0;
  int err = 0;
  if (!commit) {
    mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
    int32_t skipped = 0;
    err = flush_leaving_disc(mp, 0, ctx, 0, 0, &skipped);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "Partial flush failed. err = %d\n", err);
      return err;
    }
    if (skipped) {
      KVX_LOG(kErr, kModFs, "Partial flush failed. -- skip\n");
      kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_CLOSE);
      return 0;
    }
  }
  if ((err = kvxudfsr_check_media_resources(mp, 0, ctx, &enough)) != 0) return err;
  if (enough) {
    mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_FULL;
    int32_t skipped = 0;
    err = flush_leaving_disc(mp, 1, ctx, 0, 0, &skipped);
    if (err != 0) KVX_LOG(kErr, kModFs, "Full flush failed. err = %d\n", err);
    if (err == 0 && skipped) KVX_LOG(kErr, kModFs, "Full flush failed. -- skip\n");
    return err;
  }
  const int32_t retry = static_cast<int32_t>(g_kvxudfsr_max_write_meta_retry);
  const int tries = retry < 0 ? 0 : retry + 1;
  err = tries == 0 ? EINVAL : 0;
  for (int i = 0; i < tries; ++i) {
    int skipped = 0;
    if ((err = kvxudfsr_flush_vds(mp, &skipped, ctx, 1)) == 0) break;
    KVX_LOG(kWarn, kModFs, "failed to write vds with status %d. \n", err);
  }
  if (err == 0) err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_CLOSE);
  return err;
}

// The defect-list summary of the loaded disc: the 128-byte record the
// driver fills (byte 0 the medium type, the list from byte 4 on, the header
// words of its first unit in host order).
constexpr uint32_t kDflRecord = 128;

const char* dfl_medium_name(uint32_t type) {
  switch (type) {
    case KVXFS_MEDIUM_TYPE_BD_SL_R: return "BD_SL-R";
    case KVXFS_MEDIUM_TYPE_BD_SL_RE: return "BD_SL-RE";
    case KVXFS_MEDIUM_TYPE_BD_DL_R: return "BD_DL-R";
    case KVXFS_MEDIUM_TYPE_BD_DL_RE: return "BD_DL-RE";
    case KVXFS_MEDIUM_TYPE_BD_TL_R: return "BD_TL-R";
    case KVXFS_MEDIUM_TYPE_BD_TL_RE: return "BD_TL-RE";
    case KVXFS_MEDIUM_TYPE_BD_QL_R: return "BD_QL-R";
    case KVXFS_MEDIUM_TYPE_AD_TL_R: return "AD_TL-R";
    case KVXFS_MEDIUM_TYPE_AD2_TL_R: return "AD2_TL-R";
    case KVXFS_MEDIUM_TYPE_KW_SL_RE: return "KW_SL-RE";
    case KVXFS_MEDIUM_TYPE_KW_QL_R: return "KW_QL-R";
    default: return "Unknown";
  }
}

// Counts of the list's header: after the update count (record byte 8) and
// the number of entries (16) come the counts by entry kind, from byte 20.
struct DflCounts {
  int c[4] = {};
};

int read_dfl_counts(kvxudfsr_mount* mp, uint32_t unit, DflCounts* out, struct vfs_context* ctx) {
  uint8_t rec[kDflRecord] = {};
  rec[0] = static_cast<uint8_t>(mp->medium_type);
  wqd_dfl_request rq{};
  rq.buffer = rec;
  rq.address = unit;
  rq.length = kDflRecord;
  const int err = drive_command(mp->devvp, WQDIOGETDFL, &rq, ctx);
  if (err != 0) return err;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* w = rec + 20 + 4 * i;
    uint32_t v = 0;
    if (unit == 0) {
      std::memcpy(&v, w, sizeof v);  // turned to host order by the driver
    } else {
      v = uint32_t{w[0]} << 24 | uint32_t{w[1]} << 16 | uint32_t{w[2]} << 8 | w[3];
    }
    out->c[i] = static_cast<int>(v);
  }
  return 0;
}

// Logged when writing leaves a full disc; failures only log.
void log_defect_summary(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  char serial[sizeof(wqd_medium_serial::serial) + 1] = {};
  wqd_medium_serial ms{};
  int err = drive_command(mp->devvp, WQDIOGETMEDIUMSERIALNUM, &ms, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
  } else {
    std::memcpy(serial, ms.serial, sizeof ms.serial);
    for (int i = static_cast<int>(sizeof ms.serial) - 1; i >= 0 && (serial[i] == ' ' || serial[i] == '\0'); --i)
      serial[i] = '\0';
  }
  const uint32_t type = mp->medium_type;
  const int slot = static_cast<int>(mp->current_slot);
  DflCounts a, b;
  if ((err = read_dfl_counts(mp, 0, &a, ctx)) != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return;
  }
  if (type == KVXFS_MEDIUM_TYPE_AD_TL_R || type == KVXFS_MEDIUM_TYPE_AD2_TL_R) {
    // One list per side: the first unit is side A's, the second side B's.
    if ((err = read_dfl_counts(mp, 1, &b, ctx)) != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return;
    }
    KVX_LOG(kWarn, kModFs,
            "DFL Summary: MediumSN=%s, SlotNo=%d, Type=%s, Side-A: Def/Rep=%d, Ext=%d / Side-B: Def/Rep=%d, Ext=%d",
            serial, slot, dfl_medium_name(type), a.c[0], a.c[1], b.c[0], b.c[1]);
  } else if (mp->rewritable_media) {
    KVX_LOG(kWarn, kModFs, "DFL Summary: MediumSN=%s, SlotNo=%d, Type=%s, RAD=%d, NRD=%d, SPR=%d, PBA=%d\n", serial,
            slot, dfl_medium_name(type), a.c[0], a.c[1], a.c[2], a.c[3]);
  } else {
    KVX_LOG(kWarn, kModFs, "DFL Summary: MediumSN=%s, SlotNo=%d, Type=%s, RAD/CRD=%d, NRD=%d\n", serial, slot,
            dfl_medium_name(type), a.c[0], a.c[1]);
  }
}

int vnode_pass(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp->host_mount == nullptr) return 0;
  const kvxudfsr_vnode_iterate_args args = kvxudfsr_sync_all_vnodes(mp, ctx);
  if (args.result != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", args.result);
    return args.result;
  }
  KVX_LOG(kInfo, kModFs, "vnode_iterate count %d\n", args.count);
  return 0;
}

}  // namespace

extern "C" {

int kvxudfsr_create_new_track(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int pid, int commit) {
  if (mp == nullptr) return EINVAL;
  KVX_LOG(kWarn, kModFs, commit ? "Start Commit New Track\n" : "Start Create New Track\n");
  if (!commit) {
    if (kvxudfsr_privileged_pid_of(mp) == 0) {
      KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp->privileged_pid");
      return EINVAL;
    }
    if (pid != kvxudfsr_privileged_pid_of(mp)) return EPERM;
  }
  if (raw_access(mp)) {
    KVX_LOG(kErr, kModFs, "err AccessMode is RAW \n");
    return EINVAL;
  }
  if (no_slot_left(mp)) {
    KVX_LOG(kErr, kModFs, "LastWrittenSlot is Over slot:[%d] \n", mp->last_written_slot);
    return EINVAL;
  }
  if (kvxudfsr_mntinfo_is_readonly(mp)) {
    KVX_LOG(kErr, kModFs, "CREATE_NEW_TRACK is called but media is read only.\n");
    return EROFS;
  }
  int err = invalidate_fsmanage_cache(mp);
  if (err != 0) {
    KVX_LOG(kWarn, kModFs, "CREATE NEW TRACK failed. set readonly. status = %d \n", err);
    set_device_condition(mp, ctx, KVXFS_MOUNT_STATUS_DRIVER_ERROR, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return err;
  }
  if (commit && (kvxudfsr_get_lvid_integrity_type(mp) & 1)) {
    kvxudfsr_update_vol_last_modification_time(mp);
    if ((err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN)) != 0)
      KVX_LOG(kErr, kModFs, "update_session LvidOpen fail %d \n", err);
    kvxudfsr_update_vol_last_partial_flush_time(mp);
  }
  const int32_t level = mp->flushPolicy;
  const int linked = kvxudfsr_is_vds_link(mp);
  sleep(1);
  if ((err = vnode_pass(mp, ctx)) != 0) return err;
  if ((err = kvxudfsr_cache_lock_all_nodes(mp, KVXUDFSR_NO_TIME_LIMIT)) != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_lock_all_nodes() seems to be timed out.status=%d\n", err);
    return err;
  }
  auto failed = [&](int e) {
    KVX_LOG(kWarn, kModFs, "CREATE NEW TRACK failed. set readonly. status = %d \n", e);
    set_device_condition(mp, ctx, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
    mp->flushPolicy = level;
    kvxudfsr_cache_unlock_all_nodes(mp);
    return e;
  };
  if ((err = flush_full_disc(mp, commit != 0, ctx)) != 0) return failed(err);
  if (mp->disc_change_delay_guard && !kvxudfsr_privileged_mode_of(mp)) {
    mp->flushPolicy = level;
    kvxudfsr_cache_unlock_all_nodes(mp);
    return EINVAL;
  }
  if (mp->current_slot != KVXUDFSR_SLOT_LAST_WRITTEN) log_defect_summary(mp, ctx);
  const Prepared p = prepare_next_disc(mp, Road::kCreate, linked, ctx, [&] {
    if (!commit) return 0;
    kvxudfsr_update_vol_last_modification_time(mp);
    const int e = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
    if (e != 0) KVX_LOG(kErr, kModFs, "update_session Failed. err = %d\n", e);
    kvxudfsr_update_vol_last_partial_flush_time(mp);
    return e;
  });
  if (p.err != 0) {
    if (p.load_failed) {
      KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", p.err);
      mp->flushPolicy = level;
      kvxudfsr_cache_unlock_all_nodes(mp);
      return p.err;
    }
    if (p.refused) {
      mp->flushPolicy = level;
      kvxudfsr_cache_unlock_all_nodes(mp);
      return EINVAL;
    }
    return failed(p.err);
  }
  mp->flushPolicy = level;
  kvxudfsr_cache_unlock_all_nodes(mp);
  KVX_LOG(kWarn, kModFs, commit ? "End Commit New Track\n" : "End Create New Track\n");
  return 0;
}

KVXUDFSR_CTL_HANDLER(create_new_track, void) {
  (void)node, (void)rec;
  return kvxudfsr_create_new_track(kvxudfsrmp, ctx, pid, 0);
}

KVXUDFSR_CTL_HANDLER(commit_new_track, void) {
  (void)node, (void)rec;
  kvxudfsr_mount* mp = kvxudfsrmp;
  if (mp == nullptr) return EINVAL;
  if (kvxudfsr_privileged_mode_of(mp) && pid != kvxudfsr_privileged_pid_of(mp)) {
    KVX_LOG(kErr, kModFs, "this process is not privileged mode return EINVAL \n");
    return EINVAL;
  }
  // A new disc changes the cartridge: root callers only.
  if (!kvxudfsr_caller_may_modify(pid)) return EPERM;
  const int err = kvxudfsr_create_new_track(mp, ctx, pid, 1);
  if (err != 0) KVX_LOG(kErr, kModFs, "create new track is err:%d\n", err);
  return err;
}

int kvxudfsr_kvxfsctrl_write_next_track(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  if (raw_access(mp)) return EINVAL;
  if (no_slot_left(mp)) {
    KVX_LOG(kErr, kModFs, "LastWrittenSlot is Over slot:[%d] \n", mp->last_written_slot);
    return EINVAL;
  }
  if (kvxudfsr_mntinfo_is_readonly(mp)) {
    KVX_LOG(kErr, kModFs, "WRITE_NEXT_TRACK failed. The media is read only.\n");
    return EROFS;
  }
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 1, ctx);
  int err = invalidate_fsmanage_cache(mp);
  if (err != 0) {
    KVX_LOG(kWarn, kModFs, "WRITE NEXT TRACK failed. set readonly. status = %d \n", err);
    set_device_condition(mp, ctx, KVXFS_MOUNT_STATUS_DRIVER_ERROR, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return err;
  }
  const int32_t level = mp->flushPolicy;
  const int linked = kvxudfsr_is_vds_link(mp);
  auto failed = [&](int e) {
    KVX_LOG(kWarn, kModFs, "WRITE NEXT TRACK failed. set readonly. status = %d \n", e);
    set_device_condition(mp, ctx, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
    mp->flushPolicy = level;
    return e;
  };
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  int32_t skipped = 0;
  err = flush_leaving_disc(mp, 0, ctx, 0, 1, &skipped);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Partial flush failed. err = %d\n", err);
    return failed(err);
  }
  if (skipped) {
    KVX_LOG(kErr, kModFs, "Partial flush failed. -- skip\n");
  } else {
    mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_FULL;
    err = flush_leaving_disc(mp, 1, ctx, 0, 1, &skipped);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "Full flush failed. err = %d\n", err);
      return failed(err);
    }
    if (skipped) KVX_LOG(kErr, kModFs, "Full flush failed. -- skip\n");
  }
  const bool full_disc_written = skipped == 0;
  if (mp->disc_change_delay_guard && !kvxudfsr_privileged_mode_of(mp)) {
    mp->flushPolicy = level;
    return EINVAL;
  }
  const Prepared p = prepare_next_disc(mp, Road::kWriteNext, linked, ctx, [] { return 0; });
  mp->flushPolicy = level;
  if (p.err == 0) return 0;
  if (p.load_failed) {
    KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", p.err);
    return p.err;
  }
  if (p.refused) return EINVAL;
  // The flushes of the full disc wrote every change and kept the marks for
  // the new disc's flush. With the new disc not taken that flush never
  // runs, and the full disc stays the volume's last.
  if (p.not_formatted && full_disc_written) kvxudfsr_flush_forget_written_marks(mp);
  return failed(p.err);
}

int kvxudfsr_kvxfsctrl_mount_next_track(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int* loaded) {
  if (loaded) *loaded = 0;
  if (mp == nullptr) return EINVAL;
  if (raw_access(mp) || no_slot_left(mp)) return EINVAL;
  if (kvxudfsr_mntinfo_is_readonly(mp)) {
    KVX_LOG(kErr, kModFs, "MOUNT_NEXT_TRACK failed. The media is read only.\n");
    return EROFS;
  }
  int err = invalidate_fsmanage_cache(mp);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "revert slot to %d", KVXUDFSR_SLOT_LAST_WRITTEN);
    DiscLock lock(mp);
    const int lerr = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 1);
    if (lerr != 0 && lerr != 1) {
      KVX_LOG(kErr, kModFs, "Failed to load slot %d with status %d. \n", KVXUDFSR_SLOT_LAST_WRITTEN, lerr);
      return lerr;
    }
    lock.unlock();
    KVX_LOG(kWarn, kModFs, "MOUNT NEXT TRACK failed. set readonly. status = %d \n", err);
    set_device_condition(mp, ctx, KVXFS_MOUNT_STATUS_DRIVER_ERROR, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return err;
  }
  const int32_t level = mp->flushPolicy;
  bool skip_to_change = false;
  if (kvxudfsr_get_lvid_integrity_type(mp) & 1) {
    skip_to_change = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN) != 0;
  } else {
    int enough = 0;
    kvxudfsr_check_media_resources(mp, 1, ctx, &enough);
    if (enough) {
      mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_FULL;
      int32_t skipped = 0;
      err = flush_leaving_disc(mp, 1, ctx, 1, 0, &skipped);
      if (err != 0) KVX_LOG(kErr, kModFs, "Full flush failed. err = %d\n", err);
      if (err == 0 && skipped) KVX_LOG(kErr, kModFs, "Full flush failed. -- skip\n");
    }
  }
  if (err == 0 && !skip_to_change) {
    const bool soft_wp = (mp->vds.lvd.domain_id.id_suffix[2] & 0x2) != 0;
    if (!soft_wp) {
      const int32_t retry = static_cast<int32_t>(g_kvxudfsr_max_write_meta_retry);
  const int tries = retry < 0 ? 0 : retry + 1;
      for (int i = 0; i < tries; ++i) {
        int skipped = 0;
        if (kvxudfsr_flush_vds(mp, &skipped, ctx, 1) == 0) break;
        KVX_LOG(kWarn, kModFs, "failed to write vds with status %d. \n", EIO);
      }
    }
    kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_CLOSE);
  }
  const Prepared p = err != 0 ? Prepared{err} : prepare_next_disc(mp, Road::kMountNext, 1, ctx, [] { return 0; });
  mp->flushPolicy = level;
  if (p.err == 0 && p.tur_error == 0) {
    if (loaded) *loaded = 1;
    return 0;
  }
  if (p.load_failed) {
    KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", p.err);
    return p.err;
  }
  // Back to the disc the volume was on; it stays the last written one.
  KVX_LOG(kErr, kModFs, "revert slot to %d", p.previous_slot);
  DiscLock lock(mp);
  const int lerr = kvxudfsr_disc_change(mp, p.previous_slot, 0, ctx, 1);
  if (lerr != 0 && lerr != 1) {
    KVX_LOG(kErr, kModFs, "Failed to load slot %d with status %d. \n", p.previous_slot, lerr);
    return lerr;
  }
  if (p.slot_changed) mp->last_written_slot = p.previous_slot;
  lock.unlock();
  const int result = p.err != 0 ? p.err : p.tur_error;
  KVX_LOG(kWarn, kModFs, "MOUNT NEXT TRACK failed. set readonly. status = %d \n", result);
  set_device_condition(mp, ctx, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS);
  return result;
}

}  // extern "C"
