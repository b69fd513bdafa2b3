// How large a cartridge volume is and how much of it can still be written,
// across every disc slot, and the volume-isolation marks of the integrity
// descriptor.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "disc_access.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"
#include "volume_ops_internal.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;

namespace {

// Clusters of 32 sectors.
struct MediumConstants {
  uint32_t held_back;     // at the end of a track
  uint32_t disc_reserve;  // every disc but the last slot's
  uint32_t last_reserve;  // the last slot's disc
  uint32_t end_margin;    // before the end of the volume
};

MediumConstants constants_of(uint32_t medium_type) {
  switch (medium_type) {
    case 0xF1: return {160, 0xC000, 0x18000, 36};
    case 0xF2: return {192, 0xC000, 0x20000, 80};
    case 0xE5: return {128, 0x4000, 0x4000, 36};
    default: return {128, 0x4000, 0x4000, 9};
  }
}

constexpr uint32_t kPartitionStart = 4096;
constexpr uint32_t kEmptyDiscSectors = 8192;
constexpr uint8_t kTrackCache = 3;

// Track size and next writable address of track 1.
int track_figures(kvxudfsr_mount* mp, vfs_context* ctx, int caller, uint32_t* size, uint32_t* nwa) {
  if (mp->rewritable_media) {
    *size = kvxudfsr_track_sectors_re(mp);
    *nwa = mp->re_nwa;
    return 0;
  }
  uint8_t datum = kTrackCache;
  if (drive_ioctl(mp, WQDIOSCSICACHECHECK, &datum, ctx) == 0)
    return kvxudfsr_read_track_information(mp, 1, nwa, nullptr, size, ctx, 0);
  SlotLock lock(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, caller);
  if (lock.error() != 0) return -lock.error();
  return kvxudfsr_read_track_information(mp, 1, nwa, nullptr, size, ctx, 0);
}

}  // namespace

extern "C" uint32_t kvxudfsr_track_sectors_re(const struct kvxudfsr_mount* mp) {
  const uint64_t blocks = mp->partition[KVXUDFSR_PART_PHYSICAL].length / (mp->logical_block_size ? mp->logical_block_size : 2048);
  return static_cast<uint32_t>((blocks + 4127) & ~uint64_t{31});
}

// The margins are made for full-size discs, which are many times larger.
// On a small disc they would take most of it or all of it (one file per
// disc, or none), so a disc keeps an eighth of what it can hold when that
// is less. Both the user agent (through the write policy) and the resource
// check take it from here, so that they find a disc full at the same point.
extern "C" uint32_t kvxudfsr_disc_full_margin(uint32_t medium_type, uint32_t track_sectors, uint32_t full_size) {
  const int64_t usable = int64_t{track_sectors / 32} - constants_of(medium_type).held_back;
  // No size to go by: the full margin.
  if (usable <= 0) return full_size;
  return std::min(full_size, static_cast<uint32_t>(usable / 8 * 32));
}

extern "C" int kvxudfsr_get_track_sectors(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t* sectors) {
  if (mp == nullptr || sectors == nullptr) return EINVAL;
  uint32_t size = 0, nwa = 0;
  const int err = track_figures(mp, ctx, 0, &size, &nwa);
  if (err < 0) return -err;
  if (err == 0) *sectors = size;
  return err;
}

extern "C" int kvxudfsr_get_volume_size_info(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t* total,
                                             uint32_t* free_size, uint32_t* disc_capacity, uint32_t* disc_free,
                                             int caller) {
  KVX_ENTER();
  if (mp == nullptr) return EINVAL;
  uint64_t t = 0, f = 0, cap = 0, dfree = 0;
  int result = 0;
  const bool f2 = mp->medium_type == 0xF2;
  if (mp->disc_status != 0 && mp->disc_status != 3 && mp->num_tracks != 0) {
    uint32_t track_size = 0, nwa = 0;
    result = track_figures(mp, ctx, caller, &track_size, &nwa);
    // A failed disc load leaves the callers' figures alone.
    if (result < 0) return -result;
    const MediumConstants k = constants_of(mp->medium_type);
    const int64_t slots = mp->num_slots;
    const int64_t u = int64_t{track_size / 32} - k.held_back;
    // The reserves are the discs' full margins in clusters, scaled as the
    // writers scale them, so that the free figure is what can be written.
    auto reserve_of = [&](int64_t r) {
      return int64_t{kvxudfsr_disc_full_margin(mp->medium_type, track_size, static_cast<uint32_t>(r * 32)) / 32};
    };
    const int64_t disc_reserve = reserve_of(k.disc_reserve);
    const int64_t last_reserve = reserve_of(k.last_reserve);
    const int64_t d = u - 256 - disc_reserve;
    const int64_t c = u - 256 - last_reserve;
    int64_t tot = (slots - 1) * d + c;
    const int64_t x = int64_t{nwa} - kPartitionStart;
    bool partly_written = false;
    auto disc_free_of = [&](int64_t reserve, int64_t empty_value) -> int64_t {
      if (x < kEmptyDiscSectors) return empty_value;
      if (x >= (u - reserve) * 32) return 0;
      const int64_t r = (u - reserve) - x / 32;
      if (r > u) {
        KVX_LOG(kInfo, kModFs, "NDRS underflow -> NDRS = 0\n");
        return 0;
      }
      partly_written = true;
      return r;
    };
    int64_t fr, dcap, dfr;
    if (mp->last_written_slot + 1 >= mp->num_slots) {
      dfr = disc_free_of(last_reserve, c);
      dcap = c;
      fr = dfr;
    } else {
      dfr = disc_free_of(disc_reserve, d);
      dcap = d;
      const int64_t blocks = int64_t(mp->partition[KVXUDFSR_PART_METADATA].efe.inf_len /
                                     (mp->logical_block_size ? mp->logical_block_size : 2048));
      const int64_t g = blocks > 512 ? (blocks + 31) / 32 : 0;
      fr = (slots - 2 - int64_t{mp->last_written_slot}) * (d - g) + c + dfr - g;
    }
    const int64_t total_before = tot;
    if ((mp->volume_type_code >> 4) == 0) {
      tot = tot * 2048 / 2064;
      fr = fr * 2048 / 2064;
      dcap = dcap * 2048 / 2064;
      dfr = dfr * 2048 / 2064;
    }
    const uint32_t status = kvxudfsr_mntinfo_copy(mp).MountStatus;
    const bool closed = mp->lvid.integrity_type == 1;
    if (partly_written && ((status == 0 && (closed || mp->lvid_open)) ||
                           status == KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME)) {
      const int64_t margin = f2 ? 4 : 1;
      if (fr > margin) fr -= margin;
      if (dfr > margin) dfr -= margin;
    }
    // A volume too small for the fixed end keeps an eighth of it instead.
    const int64_t end_keep =
        total_before - kEmptyDiscSectors - int64_t{k.end_margin} > 0 ? int64_t{kEmptyDiscSectors} : total_before / 8;
    if (mp->disc_status == 1 &&
        (nwa < kPartitionStart || int64_t{nwa / 32} >= total_before - end_keep - k.end_margin)) {
      tot = fr = dcap = dfr = 0;
    } else if (mp->disc_status == 2) {
      fr = dfr = 0;
    }
    auto clamp = [](int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); };
    t = clamp(tot);
    f = clamp(fr);
    cap = clamp(dcap);
    dfree = clamp(dfr);
  }
  const uint64_t unit = f2 ? 128 : 32;
  auto sectors = [unit](uint64_t clusters) {
    const uint64_t s = clusters * 32 / unit * unit;
    return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
  };
  if (total) *total = sectors(t);
  if (free_size) *free_size = sectors(f);
  if (disc_capacity) *disc_capacity = sectors(cap);
  if (disc_free) *disc_free = sectors(dfree);
  KVX_LOG(kInfo, kModFs, "err=%d", result);
  return result;
}

namespace {

imp_use_logvol_integrity_desc* isolation_fields(kvxudfsr_mount* mp) {
  // Behind the integrity descriptor's free-space and size tables.
  const size_t at = sizeof(logvol_integrity_desc) + size_t{mp->lvid.num_partitions} * 8;
  if (at + sizeof(imp_use_logvol_integrity_desc) > sizeof mp->lvid_buf) return nullptr;
  return reinterpret_cast<imp_use_logvol_integrity_desc*>(mp->lvid_buf + at);
}

}  // namespace

extern "C" int kvxudfsr_get_volume_isolation(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  KVX_ENTER();
  imp_use_logvol_integrity_desc* iu = mp ? isolation_fields(mp) : nullptr;
  if (iu == nullptr) return 4;
  const uint16_t min_read = iu->min_udf_read_rev, min_write = iu->min_udf_write_rev,
                 max_write = iu->max_udf_write_rev;
  if (min_read > 0x250) {
    KVX_LOG(kWarn, kModFs, "Minimum UDF Read Revision(%xh) is higher than 2.50\n", min_read);
    kvxudfsr_mark_volume_raw(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME,
                             mp->mount_info.WriteProtectReasonFlags | KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
    return 4;
  }
  if (min_write <= 0x260 && max_write >= 0x260) return 1;
  KVX_LOG(kWarn, kModFs, "Unsuported Write Revision.min(%xh), max(%xh)\n", min_write, max_write);
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION, 1, ctx);
  mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;
  return 5;
}

extern "C" void kvxudfsr_mark_volume_awaiting_isolation_check(struct kvxudfsr_mount* mp) {
  KVX_ENTER();
  imp_use_logvol_integrity_desc* iu = mp ? isolation_fields(mp) : nullptr;
  if (iu == nullptr) return;
  iu->min_udf_read_rev = 0xFFFF;
  iu->min_udf_write_rev = 0xCACA;
  iu->max_udf_write_rev = 0x0260;
}
