// The metadata flush of a rewritable volume. It writes in the same order as
// the write-once engine, but at the filesystem's own next writable address
// (re_nwa), which it moves past the defects the drive knows of and past
// every unit a failed write may have damaged; with the session closed it
// also writes the metadata bitmap, its file entry and the unallocated-space
// bitmap, and it leaves the drive running.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include "disc_access.h"
#include "drive_calls.h"
#include "flush_internal.h"
#include "flush_rw_steps.h"
#include "internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/sbmp.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::rw;

namespace {

constexpr uint32_t kMirrorOffset = 16;
// Arguments of the run that finishes the volume on a new track.
constexpr uint32_t kRecursiveFlags = KVXUDFSR_FLUSH_WAIT | KVXUDFSR_FLUSH_SKIP_VNODES;

// Hands the tree over unlocked and runs `again` with the partial policy; its
// failure fails this run, which leaves the volume read-only.
template <typename Flush>
int run_partial(Run& r, Flush again) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_cache_unlock_all_nodes(mp);
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 0, r.ctx);
  const int32_t saved = mp->flushPolicy;
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  const int err = again();
  mp->flushPolicy = saved;
  __atomic_store_n(&mp->sync_state, KVXUDFSR_SYNC_RUNNING, __ATOMIC_RELEASE);
  if (err) {
    KVX_LOG(kWarn, kModFs, "set lvid integrity type failed, closing (Status:%d)\n", err);
    return leave(r, Way::kFatal, EROFS);
  }
  return leave(r, Way::kSuccess, 0);
}

// Finishes the volume after a track switch: the whole run again, on the new
// track.
int finish_on_new_track(Run& r) {
  return run_partial(r, [&] { return kvxudfsr_flush_metadata_and_descriptor_re(r.mp, kRecursiveFlags, 1, 0, r.ctx, 0, 1); });
}

// Step 3: the metadata file's entries at re_nwa, a unit further on after
// each failed pass. Returns -1 to go on, else the run's result.
int write_metadata_entries(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_partition* main = &mp->partition[KVXUDFSR_PART_METADATA];
  kvxudfsr_partition* mirror = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  bool fsd_rebuilt = false;
  int last_err = 0;
  for (int32_t pass = 0;; ++pass) {
    if (rw::retries() < 0) {
      KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. do read only mount.\n");
      return leave(r, Way::kFatal, EINVAL);
    }
    if (!skip_defect(r, "Metadata EFE")) return leave(r, Way::kSoft, EINVAL);
    (void)kvxudfsr_read_track_information_re(mp, 1, nullptr, nullptr, nullptr, r.ctx);

    bool overflow = false;
    int err = rebuild_extents(r, r.flush_mode, &fsd_rebuilt, &overflow);
    if (err) {
      KVX_LOG(kErr, kModFs, "failed rebuild metadata efe data.\n");
      return leave(r, Way::kFatal, err);
    }
    if (overflow && pass == 0) {
      // The remapped list does not fit: the whole file is written anew, a
      // unit past what the partial flush used.
      mp->re_nwa += rw::kUnitSectors;
      mp->flushAllMetadata = 1;
      if (rw::remaining_sectors(mp, r.ctx) == 0) {
        rw::log_no_room();
        return leave(r, Way::kFatal, last_err ? last_err : EIO);
      }
      int tries = 0;
      err = node_flush(r, true, 0, nullptr, &tries);
      if (err) {
        KVX_LOG(kErr, kModFs, "failed metadata extent flush. do read only mount.\n");
        return leave(r, Way::kFatal, err);
      }
      if (!skip_defect(r, "Metadata EFE")) return leave(r, Way::kSoft, EINVAL);
      (void)kvxudfsr_read_track_information_re(mp, 1, nullptr, nullptr, nullptr, r.ctx);
    }

    uint32_t prev_main = main->efe_loc, prev_mirror = mirror->efe_loc;
    if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB) {
      prev_main = prev_mirror = INVALID_LBN;
      main->efe.l_ea = mirror->efe.l_ea = 0;
    }
    const uint32_t lsn = mp->re_nwa;
    const uint32_t new_main = rw::physical_block(mp, lsn);
    const uint32_t new_mirror = rw::physical_block(mp, lsn + kMirrorOffset);
    err = stage_entries(r, new_main, new_mirror, prev_main, prev_mirror);
    if (err) return leave(r, Way::kFatal, err);

    bool soft = false;
    err = write_entry_cluster(r, lsn, &soft, "failed to flush metadata FE with status %d. retry\n");
    if (soft) return leave(r, Way::kSoft, err);
    if (err == 0) {
      main->efe_loc = new_main;
      mirror->efe_loc = new_mirror;
      mp->re_nwa = lsn + rw::kUnitSectors;
      return -1;
    }
    last_err = err;
    rw::refresh_defects(mp, r.ctx);
    if (pass + 1 > rw::retries()) {
      KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. do read only mount.\n");
      return leave(r, Way::kFatal, err);
    }
    mp->re_nwa += rw::kUnitSectors;
    if (rw::remaining_sectors(mp, r.ctx) == 0) {
      rw::log_no_room();
      return leave(r, Way::kFatal, err);
    }
    KVX_LOG(kWarn, kModFs, "metadata flush failed. retry:%d\n", pass);
  }
}

// Step 4: with the session closed, the bitmaps and the metadata bitmap's
// entry. Returns -1 to go on, else the run's result.
int write_bitmaps(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  struct short_ad extent {};
  int err = bitmap_retried(
      r,
      [&](uint32_t* reserved) {
        return kvxudfsr_update_metadata_bitmap(mp, &extent, r.ctx, reserved, r.flush_mode);
      },
      "failed to write metadata bitmap with status %d. \n");
  if (err) {
    KVX_LOG(kErr, kModFs, "failed metadata bitmap flush err=%d\n", err);
    return leave(r, Way::kFatal, err);
  }
  bool defect_soft = false;
  err = rw::write_bitmap_entry(mp, r.ctx, extent, r.mounting, &defect_soft);
  if (defect_soft) return leave(r, Way::kSoft, err);
  if (err) return leave(r, Way::kFatal, err);
  err = bitmap_retried(
      r,
      [&](uint32_t* reserved) {
        return kvxudfsr_update_usb(mp, &extent, nullptr, r.ctx, reserved, r.flush_mode);
      },
      "failed to write vds with status %d. \n");
  if (err) {
    KVX_LOG(kErr, kModFs, "failed USB flush err=%d\n", err);
    return leave(r, Way::kFatal, err);
  }
  if (!kvxudfsr_is_vds_link(mp)) {
    err = kvxudfsr_vds_link(mp, r.ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
  }
  return -1;
}

constexpr flush::Ending kEnding{false, 0, "failed to flush lvid retry over %d. do read only mount. \n", true,
                                flush::CartridgeMemory::kReadOrWriteOk};

// Steps 7 and 8: the integrity descriptor (a rewritable drive is left
// running after a session close), the defect map, the cartridge memory and
// the cache-file copy.
int finish_run(Run& r) { return flush::finish(r, kEnding); }

// Steps 3-8 once the node cache is on the disc.
int after_node_flush(Run& r, int32_t grew) {
  kvxudfsr_mount* mp = r.mp;
  if (grew) {
    const int res = write_metadata_entries(r);
    if (res != -1) return res;
  }
  if (r.close) {
    const int res = write_bitmaps(r);
    if (res != -1) return res;
  }
  if (kvxudfsr_is_vds_link(mp)) {
    const int err = flush::flush_sequence(r, flush::Medium::kRewritable, 0);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
  }
  int enough = 0;
  const int res = flush::check_resources(r, &enough);
  if (res != -1) return res;
  int err = 0;
  if (enough) return finish_run(r);
  if (mp->last_written_slot + 1 < mp->num_slots) {
    if (flush::next_disc_waits_for_a_close(r)) return finish_run(r);
    int loaded = 0;
    err = kvxudfsr_kvxfsctrl_mount_next_track(mp, r.ctx, &loaded);
    if (err) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_kvxfsctrl_mount_next_track is failed err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
    return finish_on_new_track(r);
  }
  // The cartridge's last slot is used up: its session is closed.
  flush::mark_worn_out(r);
  if (r.close) return finish_run(r);
  // An open run closes the last disc through the track-finishing flush.
  return run_partial(r, [&] {
    return kvxudfsr_flush_metadata_and_descriptor_ex_re(mp, KVXUDFSR_FLUSH_WAIT, 1, r.ctx, 0, 0, 0, nullptr);
  });
}

int body(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  int enough = 0;
  const int res = flush::check_resources(r, &enough);
  if (res != -1) return res;
  int err = 0;
  if (!enough && !(mp->last_written_slot + 1 < mp->num_slots && flush::next_disc_waits_for_a_close(r))) {
    err = kvxudfsr_kvxfsctrl_write_next_track(mp, r.ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_kvxfsctrl_write_next_track is failed err=%d\n", err);
      return flush::leave_after_next_disc_failed(r, err);
    }
    return finish_on_new_track(r);
  }

  mp->flushAllMetadata = r.policy == KVXUDFSR_FLUSH_POLICY_FULL ? 1 : 0;
  int32_t grew = 0;
  int tries = 0;
  err = node_flush(r, false, 0, &grew, &tries);
  if (err) {
    KVX_LOG(kErr, kModFs, "failed metadata extent flush. do read only mount.\n");
    return leave(r, Way::kFatal, err);
  }
  KVX_LOG(kWarn, kModFs, "success to metadata extent with status %d. retry:%d\n", 0, tries);
  return after_node_flush(r, grew);
}

constexpr flush::Steps kSteps = flush::whole_flush(flush::end_if_read_only, flush::reopen_closed_session, body);

}  // namespace

extern "C" int kvxudfsr_flush_metadata_and_descriptor_re(struct kvxudfsr_mount* mp, uint32_t flags, int32_t close,
                                                         int32_t flush_mode, struct vfs_context* ctx,
                                                         int32_t defect_map, int32_t mounting) {
  KVX_ENTER();
  if (!mp) return EINVAL;
  Run r{mp, ctx, &kSteps, flags, close, flush_mode, mounting, mp->flushPolicy};
  r.defect_map = defect_map;
  if (!rw::medium_is_rewritable(mp)) return leave(r, Way::kSoft, EINVAL);
  return flush::run(r);
}
