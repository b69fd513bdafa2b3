// Control commands on tracks, write resources, disc usage, verify and the
// drive cache.
#include <cerrno>
#include <cstring>

#include "cm_internal.h"
#include "disc_access.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mountinfo.h"
#include "log.h"
#include "tracks_internal.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;

namespace {

// Answers control requests on a mounted volume by combining fields of the mount with figures read
// from the drive. Handlers that need track or write-resource figures branch on rewritable_media:
// rewritable media use the functions computed from the mount, other media go through
// with_cached_datum, which may load the last written disc under the disc mutex. The usage request
// builds on kvxudfsr_check_media_resources and turns its verdict into a state. Verify holds the
// disc mutex itself, because it needs a particular disc loaded while it works.
constexpr uint32_t kNoOffset = 0xFFFFFFFFu;
constexpr uint32_t kDefectWindow = 32;

// An all-ones flags word counts as no reason and must be ruled out first, since it would still be
// nonzero after the restriction bit is masked off. The single atomic load makes both tests see the
// same value.
bool other_reason_than_restriction(const kvxudfsr_mount* mp) {
  const uint32_t r = __atomic_load_n(&mp->mount_info.WriteProtectReasonFlags, __ATOMIC_ACQUIRE);
  return r != 0xFFFFFFFFu && (r & ~KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION) != 0;
}

bool long_track_medium(const kvxudfsr_mount* mp) { return mp->medium_type == kMediumType241 || mp->medium_type == kMediumType242; }

}  // namespace

extern "C" {

int kvxudfsr_kvxfsctrl_get_volume_track_information(struct kvxudfsr_mount* mp, KVXFS_TRACK_INFORMATION_BUFFER* info,
                                                    struct vfs_context* ctx) {
  if (mp == nullptr || info == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp && info");
    return EINVAL;
  }
  info->MaxCreatableTrackCount = mp->num_slots;
  wqd_slot_info slots{};
  // A drive that cannot report its slots does not fail the request. The mount's own slot number is
  // used instead, and the mount gains the driver restriction reason, which the usage state below
  // deliberately masks out.
  if (drive_command(mp->devvp, WQDIOCGETSLOTINFO, &slots, ctx) == 0) {
    info->TrackId = slots.last_written_slot;
  } else {
    info->TrackId = mp->last_written_slot;
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, ctx);
  }
  uint32_t nwa = 0, remaining = 0, size = 0;
  if (mp->rewritable_media) {
    int moved = 0;
    // This may move re_nwa past a defect, so it has to run before the track read, which copies
    // re_nwa into nwa.
    if (kvxudfsr_find_defect_and_change_NWA(mp, ctx, mp->re_nwa, kDefectWindow, &moved) == EINVAL) {
      KVX_LOG(kErr, kModFs, "Failed to find defect or change NWA. \n");
      return EINVAL;
    }
    if (moved) KVX_LOG(kNoti, kModFs, "Hit defect and change NWA, New NWA = 0x%x\n", mp->re_nwa);
    if (int err = kvxudfsr_read_track_information_re(mp, 1, &nwa, &remaining, &size, ctx)) return err;
  } else {
    // The final argument 1 selects the mounting behaviour: a failed read or a set damage bit turns
    // the mount read-only and yields EROFS, which is reported here as EIO.
    const int err = with_cached_datum(
        mp, kDatumTrackInfo, ctx, [&] { return kvxudfsr_read_track_information(mp, 1, &nwa, &remaining, &size, ctx, 1); });
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "Failed to read track information err=%d. \n", err);
      KVX_LOG(kErr, kModFs, "Failed to read track with status %d.\n", err);
      return EIO;
    }
  }
  const uint32_t start = mp->vds.pd.start_loc;
  // Converts a device sector to a partition offset. With start 288, nwa 1000 gives 712, while nwa
  // 200 lies before the partition and gives kNoOffset instead of a wrapped difference.
  info->NextWritableBlockOffset = nwa < start ? kNoOffset : nwa - start;
  // The rewritable size is already the partition length, whereas the drive's track size has the
  // partition start taken off: 10000 with start 288 gives 9712.
  info->NumberOfBlocks = mp->rewritable_media ? size : size - start;
  return 0;
}

int kvxudfsr_kvxfsctrl_get_volume_track_write_resource_information(struct kvxudfsr_mount* mp,
                                                                   KVXFS_TRACK_WRITE_RESOURCE_INFORMATION* info,
                                                                   struct vfs_context* ctx) {
  if (mp == nullptr || info == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp && info");
    return EINVAL;
  }
  // Set before the reads, so it is filled even when the call fails; the three counters are written
  // only after both reads succeed.
  info->TrackId = mp->last_written_slot;
  uint32_t map = 0, updates = 0;
  uint16_t opc = 0;
  int err = 0;
  if (mp->rewritable_media) {
    err = kvxudfsr_read_disc_information_re(mp, mp->devvp, nullptr, nullptr, &map, &updates, ctx);
    if (err == 0) err = kvxudfsr_get_opc_resource_count_re(mp, mp->devvp, &opc, ctx);
  } else {
    // The two figures are separate cache entries in the driver, so each is checked, and if need be
    // read from the loaded disc, on its own.
    err = with_cached_datum(mp, kDatumPowResources, ctx, [&] {
      return kvxudfsr_read_disc_information(mp->devvp, nullptr, nullptr, &map, &updates, ctx);
    });
    if (err == 0)
      err = with_cached_datum(mp, kDatumOpcCount, ctx,
                              [&] { return kvxudfsr_get_opc_resource_count(mp->devvp, &opc, ctx); });
  }
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  info->OpcResourceCount = opc;
  info->RemainingPowReallocationMapEntries = map;
  info->NumberOfRemainingPowUpdates = updates;
  return 0;
}

int kvxudfsr_kvxfsctrl_get_disc_usage_info(struct kvxudfsr_mount* mp, KVXFS_DISC_USAGE_INFORMATION* info,
                                           struct vfs_context* ctx) {
  if (mp == nullptr || info == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp && info");
    return EINVAL;
  }
  std::memset(info, 0, sizeof *info);
  info->NumberOfSlots = static_cast<uint8_t>(mp->num_slots);
  info->CurrentSlot = static_cast<uint8_t>(mp->current_slot);
  info->LastWrittenSlot = static_cast<uint8_t>(mp->last_written_slot);
  int enough = 0;
  // Passing &enough makes a shortage come back as an answer; with a null pointer the check could
  // mark the mount as worn out.
  int err = kvxudfsr_check_media_resources(mp, 0, ctx, &enough);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Check media resources err.[%d] \n", err);
    return err;
  }
  uint32_t capacity = 0, free_blocks = 0;
  err = kvxudfsr_get_volume_size_info(mp, ctx, nullptr, nullptr, &capacity, &free_blocks, 0);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Get volume size information err.[%d] \n", err);
    return err;
  }
  // Widened before multiplying: 3000000 blocks of 2048 bytes are 6144000000 bytes, more than 32
  // bits hold.
  info->DiscCapacityBytes = uint64_t{capacity} * mp->logical_block_size;
  info->DiscFreeBytes = uint64_t{free_blocks} * mp->logical_block_size;
  // The thresholds are 3 GiB for the two long-track media and 1 GiB for the others.
  const uint64_t running_short = long_track_medium(mp) ? 0xC0000000ull : 0x40000000ull;
  const bool last_slot = mp->num_slots > 0 && mp->last_written_slot == mp->num_slots - 1;
  // The order matters, as the first match wins. With 2 GiB free and enough resources, a long-track
  // medium gets 1 and another gets 0. A shortage gives 2 only once the last slot has been written;
  // before that it gives 1.
  if (other_reason_than_restriction(mp))
    info->UsageState = 2;
  else if (last_slot && (info->DiscFreeBytes == 0 || !enough))
    info->UsageState = 2;
  else if (info->DiscFreeBytes < running_short || !enough)
    info->UsageState = 1;
  else
    info->UsageState = 0;
  return 0;
}

int kvxudfsr_kvxfsctrl_verify_range(struct kvxudfsr_mount* mp, const KVXFS_SPACE_ENTRY* space_entry,
                                    struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (space_entry == nullptr) {
    KVX_COND_FAILED("space_entry != NULL");
    return EINVAL;
  }
  // ZoneId is used as a slot index, so the valid range is 0 to num_slots - 1.
  if (space_entry->ZoneId >= mp->num_slots) {
    KVX_LOG(kErr, kModFs, "Invalid Zone Id (%d).\n", space_entry->ZoneId);
    return EINVAL;
  }
  // Partition reference 2 maps block numbers straight onto the partition.
  if (space_entry->BlockOffset >= mp->vds.pd.part_len) {
    KVX_COND_FAILED("lsn != INVALID_LSN");
    return EINVAL;
  }
  const uint32_t lsn = mp->vds.pd.start_loc + space_entry->BlockOffset;
  // Held from the disc change until the verify ends, so that the chosen disc stays loaded; each
  // exit after this point has to unlock.
  disc_mutex_lock(mp);
  int err = kvxudfsr_disc_change(mp, space_entry->ZoneId, 0, ctx, 0);
  // The disc change reports success as either 0 or 1.
  if (err != 0 && err != 1) {
    disc_mutex_unlock(mp);
    KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  // With write_verify_mode off nothing is verified, and the call still returns 0.
  if (mp->write_verify_mode)
    kvxudfsr_verify_range(mp->devvp, lsn, space_entry->NumberOfBlocks, ctx, mp);
  else
    KVX_LOG(kNoti, kModFs, "verify write mode off but call verify fsctl \n");
  disc_mutex_unlock(mp);
  return 0;
}

int kvxudfsr_kvxfsctrl_sync_drive_cache(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  // Data held in node clusters has to reach the drive before the drive's own cache is synced. If
  // the flush fails, the sync is not attempted.
  int err = kvxudfsr_flush_all_node_cluster(mp, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  err = kvxudfsr_sync_drive_cache(mp, ctx);
  if (err != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
  return err;
}

}  // extern "C"
