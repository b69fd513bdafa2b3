// Track and disc information through the driver, the same figures computed
// on rewritable media, the write-resource check and the finalize check.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cm_internal.h"
#include "disc_access.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/volume.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"
#include "tracks_internal.h"
#include "wqd_ioctl.h"

namespace kvxudfsr {

namespace {

// Obtains track, disc and OPC figures, either by driver commands or, on rewritable media, from the
// partition bounds and re_nwa in the mount. The read functions do not load a disc themselves;
// with_cached_datum wraps them when the last written disc may have to be loaded first.
// kvxudfsr_check_media_resources compares the figures with the minimums below and either reports
// the verdict or write-protects the mount. kvxudfsr_check_finalize_disc combines the disc status
// with the operational status in the LVID, falling back to the first disc if the current one has
// no readable LVID.
constexpr uint32_t kMinRemainingSectors = 0x40001;
constexpr uint32_t kMinPowMapEntries = 257;
// The limits named Above are exclusive, unlike the Min ones before them: 100 updates are too few
// and 101 suffice, while 257 map entries already suffice.
constexpr uint32_t kMinPowUpdatesAbove = 100;
constexpr uint16_t kMinOpcCountAbove = 8;
constexpr uint16_t kRewritableOpcCount = 128;
constexpr uint8_t kDiscComplete = 2;

// Copies instead of casting, so p needs no alignment. The bytes are taken in host order without
// swapping.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool finalized(const kvxudfsr_mount* mp) {
  const uint32_t r = __atomic_load_n(&mp->mount_info.WriteProtectReasonFlags, __ATOMIC_ACQUIRE);
  // An all-ones word has the finalized bit set too, so it is excluded first and counts as not
  // finalized.
  return r != 0xFFFFFFFFu && (r & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA);
}

// Rewritable figures exist only for the rewritable media; any other medium
// is no volume this reader knows.
bool rewritable_or_raw(kvxudfsr_mount* mp) {
  // More than a test: on any other medium it also marks the volume raw, and the callers then
  // return EINVAL.
  if (kvxfs_medium_type_is_rewritable(mp->medium_type)) return true;
  kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME,
                           KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  return false;
}

// Blocks of the partition the rewritable NWA has not reached yet.
uint32_t rewritable_room(const kvxudfsr_mount* mp) {
  // The sum is made in 64 bits so it cannot wrap. With start 288 and length 1000 the end is 1288:
  // re_nwa 300 leaves 988 blocks, and 1288 or beyond leaves 0.
  const uint64_t end = uint64_t{mp->vds.pd.start_loc} + mp->vds.pd.part_len;
  return mp->re_nwa >= end ? 0 : static_cast<uint32_t>(end - mp->re_nwa);
}

// Makes the mount read-only, reports the error and returns EROFS whatever the drive's own error
// was, so that a caller can return its result directly.
int track_read_failed(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  KVX_LOG(kErr, kModFs, "do read only mount\n");
  kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS, ctx);
  kvxudfsr_report_error(mp, 0, ctx);
  return EROFS;
}

}  // namespace

int with_cached_datum(kvxudfsr_mount* mp, uint8_t datum, struct vfs_context* ctx, const std::function<int()>& read) {
  uint8_t d = datum;
  // Zero means the driver holds the datum, so the read needs neither the disc mutex nor a disc
  // change.
  if (drive_command(mp->devvp, WQDIOSCSICACHECHECK, &d, ctx) == 0) return read();
  disc_mutex_lock(mp);
  int err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
  if (err != 0 && err != 1) {
    disc_mutex_unlock(mp);
    KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  // Runs before the unlock, since another thread could otherwise have a different disc loaded in
  // between. The caller gets either the load error or the result of read, with nothing to tell
  // them apart.
  err = read();
  disc_mutex_unlock(mp);
  return err;
}

}  // namespace kvxudfsr

using namespace kvxudfsr;

extern "C" {

// Fills whichever outputs are not null. With mounting set, a failed command or a damaged track 1
// makes the mount read-only and returns EROFS; otherwise the drive's error is returned and damage
// is only logged.
int kvxudfsr_read_track_information(struct kvxudfsr_mount* mp, uint32_t track, uint32_t* nwa, uint32_t* remaining,
                                    void* track_size, struct vfs_context* ctx, int mounting) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  wqd_track_info ti{};
  ti.track = track;
  int err = drive_command(mp->devvp, WQDIOCREADTRACKINFO, &ti, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "WQDIOCREADTRACKINFO failed/%d\n", err);
    return mounting ? track_read_failed(mp, ctx) : err;
  }
  const uint32_t next = load32(ti.data + WQD_TRACK_INFO_NWA);
  const uint32_t free_blocks = load32(ti.data + WQD_TRACK_INFO_FREE_BLOCKS);
  const uint32_t size = load32(ti.data + 24);
  uint32_t held_back = 0;
  if (mp->medium_type == kMediumType241) held_back = 1536;
  if (mp->medium_type == kMediumType242) held_back = 2560;
  // The reserve is subtracted without wrapping: 2000 free blocks leave 464 on kMediumType241, and
  // 0 on kMediumType242, where the reserve is larger.
  const uint32_t left = free_blocks < held_back ? 0 : free_blocks - held_back;
  if (nwa) *nwa = next;
  if (remaining) *remaining = left;
  // The caller's buffer is untyped and must have room for four bytes.
  if (track_size) std::memcpy(track_size, &size, sizeof size);
  if (track == 1) {
    // An invalid next writable address marks the mount write-protected and corrupted, yet the
    // function goes on and can still return 0 with the outputs filled. Finalized media skip this
    // test.
    if (!finalized(mp) && !(ti.data[7] & 0x01)) {
      KVX_LOG(kErr, kModFs, "Next Writable Area of UDF TRACK is not valid.\n");
      kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_MEDIA_CONDITIONS, 1, ctx);
      kvxudfsr_update_mntinfo_mntstatus(mp, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA, 1, ctx);
    }
    if (ti.data[5] & 0x20) {
      KVX_LOG(kErr, kModFs, "damage bit is set on track information of UDF TRACK.\n");
      // The outputs have been written by now, so a caller must look at the result before using
      // them.
      if (mounting) return track_read_failed(mp, ctx);
    }
  }
  KVX_LOG(kInfo, kModFs, "Track No.%d NWA=%d, RemainSects=%d, TrackSects=%d\n", track, next, left, size);
  return 0;
}

// Counterpart of the drive read for rewritable media. The track number has no influence: the whole
// partition is treated as one track whose size is part_len.
int kvxudfsr_read_track_information_re(struct kvxudfsr_mount* mp, uint32_t track, uint32_t* nwa, uint32_t* remaining,
                                       void* track_size, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  if (!rewritable_or_raw(mp)) return EINVAL;
  if (nwa) *nwa = mp->re_nwa;
  if (remaining) *remaining = rewritable_room(mp);
  const uint32_t size = mp->vds.pd.part_len;
  if (track_size) std::memcpy(track_size, &size, sizeof size);
  return 0;
}

// Two independent queries, each sent only if one of its outputs is wanted. Their data types, 0 and
// 2, equal kDatumDiscInfo and kDatumPowResources, so a caller going through with_cached_datum
// should ask for one group at a time. If the second query fails, outputs of the first stay set.
int kvxudfsr_read_disc_information(struct vnode* devvp, uint32_t* disc_status, uint32_t* tracks,
                                   uint32_t* pow_map_entries, uint32_t* pow_updates, struct vfs_context* ctx) {
  if (disc_status || tracks) {
    wqd_disc_info di{};
    di.data_type = 0;
    const int err = drive_command(devvp, WQDIOCREADDISCINFO, &di, ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    const uint32_t status = di.data[2] & 0x3u;
    // The track count is split over two bytes, low part in byte 6 and high part in byte 11: 0x02
    // and 0x01 make 258.
    const uint32_t count = uint32_t{di.data[6]} | uint32_t{di.data[11]} << 8;
    if (disc_status) *disc_status = status;
    if (tracks) *tracks = count;
    KVX_LOG(kInfo, kModFs, "Disc Info MediaStatus=%d, Number of All Tracks=%d\n", status, count);
  }
  if (pow_map_entries || pow_updates) {
    wqd_disc_info di{};
    di.data_type = 2;
    const int err = drive_command(devvp, WQDIOCREADDISCINFO, &di, ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    if (pow_map_entries) *pow_map_entries = load32(di.data + 8);
    if (pow_updates) *pow_updates = load32(di.data + 12);
  }
  return 0;
}

int kvxudfsr_read_disc_information_re(struct kvxudfsr_mount* mp, struct vnode*, uint32_t* disc_status,
                                      uint32_t* tracks, uint32_t* pow_map_entries, uint32_t* pow_updates,
                                      struct vfs_context*) {
  if (mp == nullptr) return EINVAL;
  if (!rewritable_or_raw(mp)) return EINVAL;
  const uint32_t room = rewritable_room(mp);
  // A fixed status that differs from kDiscComplete, so rewritable media never look complete
  // through this function.
  if (disc_status) *disc_status = 1;
  if (tracks) *tracks = 1;
  if (pow_map_entries) *pow_map_entries = room;
  // One update is counted per 32 free blocks, rounded down: 1000 blocks give 31.
  if (pow_updates) *pow_updates = room / 32;
  return 0;
}

int kvxudfsr_get_opc_resource_count(struct vnode* devvp, uint16_t* count, struct vfs_context* ctx) {
  uint16_t value = 0;
  const int err = drive_command(devvp, WQDIOCGETOPCRESOURCEDATA, &value, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "WQDIOCGETOPCRESOURCEDATA failed/%lu\n", static_cast<unsigned long>(err));
    return err;
  }
  // Written only on success, so after a failure the caller's value is unchanged.
  if (count) *count = value;
  return 0;
}

int kvxudfsr_get_opc_resource_count_re(struct kvxudfsr_mount* mp, struct vnode*, uint16_t* count,
                                       struct vfs_context*) {
  if (mp == nullptr) return EINVAL;
  if (!rewritable_or_raw(mp)) return EINVAL;
  if (count) *count = kRewritableOpcCount;
  return 0;
}

// Checks free sectors, then POW entries and updates, then the OPC count. A non-null enough
// receives the verdict; with a null one, a shortage on the last slot write-protects the mount
// instead. The return value tells only whether the reads worked, so a shortage alone still returns
// 0.
int kvxudfsr_check_media_resources(struct kvxudfsr_mount* mp, int mounting, struct vfs_context* ctx, int* enough) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  bool short_of = false;
  int result = 0;
  uint32_t remain = 0, map = 0, updates = 0, track_sectors = 0;
  uint16_t opc = 0;
  // Finalized media skip the free-space test, and remain then stays 0 without counting as a
  // shortage.
  if (!finalized(mp)) {
    const int err = mp->rewritable_media
                        ? kvxudfsr_read_track_information_re(mp, 1, nullptr, &remain, nullptr, ctx)
                        : with_cached_datum(mp, kDatumTrackInfo, ctx, [&] {
                            return kvxudfsr_read_track_information(mp, 1, nullptr, &remain, &track_sectors, ctx,
                                                                   mounting);
                          });
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      // A failed read is no evidence of a shortage, so the error alone carries the news.
      if (enough) *enough = 1;
      return err;
    }
    // The rewritable read above was given no size pointer, so the sector count is fetched
    // separately here.
    if (mp->rewritable_media) track_sectors = kvxudfsr_track_sectors_re(mp);
    // A small disc is short where the user agent's scaled margin begins,
    // not below a figure larger than the whole disc.
    const uint32_t needed = track_sectors == 0 ? kMinRemainingSectors
                                               : kvxudfsr_disc_full_margin(mp->medium_type, track_sectors,
                                                                           kMinRemainingSectors);
    // If the track size is unknown (0), the fixed minimum of 0x40001 sectors applies: 262144
    // remaining is short, 262145 is not.
    if (remain < needed) {
      KVX_LOG(kErr, kModFs, "Insufficent resource. remain sector size is %d\n", remain);
      short_of = true;
    }
  }
  // Rewritable media are judged by free sectors alone.
  if (!mp->rewritable_media) {
    result = with_cached_datum(mp, kDatumPowResources, ctx, [&] {
      return kvxudfsr_read_disc_information(mp->devvp, nullptr, nullptr, &map, &updates, ctx);
    });
    if (result == 0) {
      if (map < kMinPowMapEntries || updates <= kMinPowUpdatesAbove) {
        KVX_LOG(kErr, kModFs, "Insufficent resource. pow map entry is %d and pow remain updates is %d \n", map,
                updates);
        short_of = true;
      }
      // Read even when the POW figures were already short, so that the log names each shortage
      // found.
      result = with_cached_datum(mp, kDatumOpcCount, ctx,
                                 [&] { return kvxudfsr_get_opc_resource_count(mp->devvp, &opc, ctx); });
      // While mounting, an unreadable OPC count must not fail the mount. The error is cleared
      // after adding the restriction, and the zeroed count then falls under the limit below, so it
      // is treated as a shortage.
      if (result != 0 && mounting) {
        kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, ctx);
        KVX_LOG(kErr, kModFs, "Failed to get opc count with status %d, be Read Only\n", result);
        opc = 0;
        result = 0;
      } else if (result != 0) {
        KVX_LOG(kErr, kModFs, "failed to get opc count with status %d \n", result);
      }
      if (result == 0 && opc <= kMinOpcCountAbove) {
        KVX_LOG(kErr, kModFs, "Insufficent resource. opc count is %d\n", opc);
        short_of = true;
      }
    }
  }
  if (result == 0)
    KVX_LOG(kInfo, kModFs, "remain_sector_size=0x%08x pow_map_entry=0x%08x pow_remain_updates=0x%08x opc_count=0x%04x\n",
            remain, map, updates, opc);
  if (enough) {
    *enough = short_of ? 0 : 1;
  } else if (short_of && mp->num_slots > 0 && mp->current_slot == mp->num_slots - 1) {
    // Applied only on the last slot, because on an earlier one a further slot remains. The
    // num_slots test keeps num_slots - 1 from being evaluated for zero slots.
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, 1, ctx);
    KVX_LOG(kErr, kModFs, "Insufficent resource. be Read Only Mount\n");
  }
  return result;
}

// Returns 0 when the disc qualifies for finalizing, and EINVAL when it is already complete or its
// LVID does not say recording; other values are errors from the reads.
int kvxudfsr_check_finalize_disc(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  KVX_LOG(kInfo, kModFs, "ALL Erase check finalize disc \n");
  const auto disc_complete = [&](int* complete) {
    uint32_t status = 0;
    // status starts at 0, so after a failed read complete is false and the returned error decides.
    const int err = with_cached_datum(mp, kDatumDiscInfo, ctx, [&] {
      return kvxudfsr_read_disc_information(mp->devvp, &status, nullptr, nullptr, nullptr, ctx);
    });
    if (err != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    *complete = status == kDiscComplete;
    return err;
  };
  // Recording when the implementation identifier's operational-status byte is 1.
  const auto recording = [&] {
    // A missing implementation identifier counts as not recording.
    const uint8_t* impl = lvid_implementation_id(mp);
    return impl != nullptr && impl[28] == 1;
  };
  int complete = 0;
  // The status query goes to the drive, so it is left out for rewritable media, whose status is
  // only a computed constant.
  if (!mp->rewritable_media) {
    if (int err = disc_complete(&complete)) return err;
    if (complete) return EINVAL;
  }
  int err = kvxudfsr_read_lvid(mp, ctx, 1, 0, 0, 0);
  // A readable LVID settles the matter at once; the first disc is consulted only when this read
  // fails.
  if (err == 0) return recording() ? 0 : EINVAL;
  // Slot 0 is already the first disc, so there is nothing to fall back on.
  if (mp->current_slot == 0) return err;
  if (mp->rewritable_media) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  // The first disc, read under the disc mutex.
  uint32_t status = 0;
  disc_mutex_lock(mp);
  err = kvxudfsr_disc_change(mp, 0, 1, ctx, 0);
  // The status is read under the same lock as the change to slot 0, so it belongs to that disc. If
  // the change fails, its error is kept in err and reported after the unlock.
  if (err == 0 || err == 1) err = kvxudfsr_read_disc_information(mp->devvp, &status, nullptr, nullptr, nullptr, ctx);
  disc_mutex_unlock(mp);
  if (err != 0 && err != 1) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  // The earlier completeness test concerned the last written disc, so the first disc needs its
  // own.
  if (status == kDiscComplete) return EINVAL;
  // Repeats the LVID read after the change to the first disc; this time a failure is final.
  err = kvxudfsr_read_lvid(mp, ctx, 1, 0, 0, 0);
  if (err != 0) return err;
  if (!recording()) {
    KVX_LOG(kErr, kModFs, "Lvid operational status not recording.\n");
    return EINVAL;
  }
  return 0;
}

}  // extern "C"
