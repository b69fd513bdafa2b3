// The flush that finishes a rewritable track before writing moves to the
// next one: it writes what it can of the metadata (and, with the session
// closed, the bitmaps), records whether that part failed, and always goes on
// to the descriptor sequence and the integrity descriptor, so that the track
// is left consistent.
#include <cerrno>
#include <ctime>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vnode.h>

#include "flush_internal.h"
#include "flush_rw_steps.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/sbmp.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::rw;

namespace {


// The metadata file's entries after a node-cache flush that grew it; false
// when the metadata part failed (the previous entries stay the volume's).
bool write_entries(Run& r, int32_t mode) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_partition* main = &mp->partition[KVXUDFSR_PART_METADATA];
  kvxudfsr_partition* mirror = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  const uint32_t kept_main = main->efe_loc, kept_mirror = mirror->efe_loc;
  auto fail = [&]() {
    main->efe_loc = kept_main;
    mirror->efe_loc = kept_mirror;
    KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. \n");
    return false;
  };
  bool fsd_rebuilt = false;
  for (int32_t pass = 0;; ++pass) {
    if (retries() < 0) return fail();
    if (!skip_defect(r, "Metadata EFE")) return fail();
    (void)kvxudfsr_read_track_information_re(mp, 1, nullptr, nullptr, nullptr, r.ctx);
    bool overflow = false;
    if (rebuild_extents(r, mode, &fsd_rebuilt, &overflow)) {
      KVX_LOG(kErr, kModFs, "failed rebuild metadata efe data.\n");
      return fail();
    }
    if (overflow && pass == 0) {
      mp->flushAllMetadata = 1;
      if (node_flush(r, true, 1, nullptr, nullptr)) return fail();
      if (!skip_defect(r, "Metadata EFE")) return fail();
    }
    const uint32_t lsn = mp->re_nwa;
    const uint32_t new_main = physical_block(mp, lsn);
    const uint32_t new_mirror = physical_block(mp, lsn + 16);
    if (stage_entries(r, new_main, new_mirror, main->efe_loc, mirror->efe_loc)) return fail();
    bool soft = false;
    const int err = write_entry_cluster(r, lsn, &soft, "failed to flush metadata FE with status %d. \n");
    if (soft) return fail();
    if (err == 0) {
      main->efe_loc = new_main;
      mirror->efe_loc = new_mirror;
      mp->re_nwa = lsn + kUnitSectors;
      return true;
    }
    refresh_defects(mp, r.ctx);
    if (pass + 1 > retries()) return fail();
    mp->re_nwa += kUnitSectors;
    if (remaining_sectors(mp, r.ctx) == 0) {
      log_no_room();
      return fail();
    }
    KVX_LOG(kWarn, kModFs, "Metadata EFE flush failed. retry:%d\n", pass);
  }
}

// With the session closed: the metadata bitmap, its entry and the
// unallocated-space bitmap; false when one of them failed.
bool write_bitmaps(Run& r, int32_t mode) {
  kvxudfsr_mount* mp = r.mp;
  struct short_ad extent {};
  int err = bitmap_retried(
      r, [&](uint32_t* reserved) { return kvxudfsr_update_metadata_bitmap(mp, &extent, r.ctx, reserved, mode); },
      "failed to write metadata bitmap Status=%d.\n");
  if (err) {
    KVX_LOG(kErr, kModFs, "failed metadata bitmap flush err=%d\n", err);
    return false;
  }
  bool defect_soft = false;
  err = write_bitmap_entry(mp, r.ctx, extent, r.mounting, &defect_soft);
  if (err) {
    KVX_LOG(kErr, kModFs, "failed metadata bitmap efe flush err=%d\n", err);
    return false;
  }
  err = bitmap_retried(
      r, [&](uint32_t* reserved) { return kvxudfsr_update_usb(mp, &extent, nullptr, r.ctx, reserved, mode); },
      "failed to write vds with status %d. \n");
  if (err) {
    KVX_LOG(kErr, kModFs, "failed USB flush err=%d\n", err);
    return false;
  }
  return true;
}

constexpr flush::Ending kEnding{false, 0, "failed to flush lvid retry over %d. \n", true,
                                flush::CartridgeMemory::kReadOrWriteOk};

// The sequence, the integrity descriptor or the session close, and what
// every run ends with.
int finish_track(Run& r) {
  const int err = flush::flush_sequence(r, flush::Medium::kRewritable, r.finish_disc);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return leave(r, Way::kSoft, err);
  }
  return flush::finish(r, kEnding);
}

int body(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  mp->flushAllMetadata = r.policy == KVXUDFSR_FLUSH_POLICY_FULL ? 1 : 0;
  const int32_t mode = r.mode_off ? 0 : 1;
  r.flush_mode = mode;
  bool metadata_ok = true;
  int32_t grew = 0;
  const int err = node_flush(r, false, 1, &grew, nullptr);
  if (err) {
    KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. \n");
    metadata_ok = false;
  } else if (grew) {
    metadata_ok = write_entries(r, mode);
  }
  if (metadata_ok && r.close) metadata_ok = write_bitmaps(r, mode);
  if (r.metadata_failed) *r.metadata_failed = metadata_ok ? 0 : 1;
  return finish_track(r);
}

// A recovering mount finishes the track even while it is read-only.
int held(Run& r) {
  return r.mp->read_only && !(kvxudfsr_ext_flags_of(r.mp) & KVXUDFSR_EXT_RECOVER) ? flush::end_read_only(r) : -1;
}

// A fatal failure while mounting leaves the volume writable: the mount
// decides.
constexpr flush::Steps kSteps{.lock_timeout = flush::kLockTimedOut,
    .checks_policy = true,
    .busy_first = false,
    .vnode_pass = false,
    .cleans_inactive = true,
    .opens_session = true,
    .logs_end = true,
    .read_only_while_mounting = false,
    .held = held,
    .closed_session = nullptr,
    .body = body};

}  // namespace

extern "C" int kvxudfsr_flush_metadata_and_descriptor_ex_re(struct kvxudfsr_mount* mp, uint32_t flags, int32_t close,
                                                            struct vfs_context* ctx, int32_t finish_disc,
                                                            int32_t mounting, int32_t mode_off,
                                                            int32_t* metadata_failed) {
  KVX_ENTER();
  if (metadata_failed) *metadata_failed = 0;
  if (!mp) return EINVAL;
  Run r{mp, ctx, &kSteps, flags, close, 0, mounting, mp->flushPolicy};
  r.finish_disc = finish_disc;
  r.mode_off = mode_off;
  r.metadata_failed = metadata_failed;
  if (!medium_is_rewritable(mp)) {
    if (close) mp->fscache_incoherent = 0;
    if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 0, ctx);
    return EINVAL;
  }
  return flush::run(r);
}
