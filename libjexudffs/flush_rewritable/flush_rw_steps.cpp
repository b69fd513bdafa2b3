// Steps shared by the rewritable flushes: the ways out of a run, the
// node-cache flush and the bitmaps under the rewritable retry rule, the
// defect search before a unit is written, and the metadata file's entries
// written, flushed and verified at re_nwa.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <jexkern/kern_support.h>

#include "disc_access.h"
#include "flush_rw_internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "log.h"

using namespace kvxudfsr;

namespace kvxudfsr::rw {

namespace {
constexpr uint32_t kMirrorOffset = 16;
}  // namespace

// Every way out once the run has started.
int leave(Run& r, Way way, int err) {
  kvxudfsr_mount* mp = r.mp;
  if (way == Way::kFatal) {
    KVX_LOG(kWarn, kModFs, "Metadata flush failed. set readonly. status = %d \n", err);
    kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, r.ctx);
    kvxudfsr_report_error(mp, 0, r.ctx);
  }
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 0, r.ctx);
  if (way == Way::kSuccess) {
    err = 0;
    mp->sync_state = KVXUDFSR_SYNC_IDLE;
  } else if (mp->sync_state == KVXUDFSR_SYNC_RUNNING) {
    mp->sync_state = KVXUDFSR_SYNC_FAILED;
  }
  mp->vol_last_partial_flush_time = 0;
  kvxudfsr_cache_unlock_all_nodes(mp);
  if (r.close) mp->fscache_incoherent = 0;
  KVX_LOG(kWarn, kModJexc, "Metadata and Descriptor Flush End result=%d\n", err);
  KVX_LEAVE();
  return err;
}

int early_return(Run& r, int err) {
  if (r.mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(r.mp, 0, r.ctx);
  r.mp->sync_state = err ? KVXUDFSR_SYNC_FAILED : KVXUDFSR_SYNC_IDLE;
  KVX_LEAVE();
  return err;
}

// Sectors of `blocks` logical blocks.
uint32_t sectors_of(const kvxudfsr_mount* mp, uint32_t blocks) {
  const uint32_t ss = mp->logical_sector_size ? mp->logical_sector_size : 1;
  return blocks * (mp->logical_block_size / ss ? mp->logical_block_size / ss : 1);
}

// The node-cache flush (partial, or full), under the rewritable retry rule.
int node_flush(Run& r, bool full, int32_t keep_dirty, int32_t* grew, int* tries) {
  kvxudfsr_mount* mp = r.mp;
  return retried_re(
      mp, r.ctx,
      [&] {
        Attempt a;
        uint32_t blocks = 0;
        int32_t write_error = 0;
        a.err = full ? kvxudfsr_cache_flush_full(mp, r.ctx, &blocks, r.flush_mode, &write_error, keep_dirty)
                     : kvxudfsr_cache_flush(mp, r.ctx, grew, &blocks, r.flush_mode, &write_error, keep_dirty);
        a.write_error = write_error;
        a.advance = sectors_of(mp, blocks);
        return a;
      },
      nullptr, tries);
}

// Moves re_nwa past a defect in the next unit. False when the search
// answered EINVAL (the run ends softly); other errors change nothing.
bool skip_defect(Run& r, const char* what) {
  int moved = 0;
  const int err = kvxudfsr_find_defect_and_change_NWA(r.mp, r.ctx, r.mp->re_nwa, kUnitSectors, &moved);
  if (err == EINVAL) {
    KVX_LOG(kErr, kModFs, "Failed to find defect or change NWA. \n");
    return false;
  }
  if (err == 0 && moved) KVX_LOG(kWarn, kModFs, "Hit defect and change NWA for %s New NWA is 0x%x\n", what, r.mp->re_nwa);
  return true;
}

// Writes the metadata file entries (main, and mirror 16 sectors on) into the
// write clusters at re_nwa.
int stage_entries(Run& r, uint32_t main_lbn, uint32_t mirror_lbn, uint32_t prev_main, uint32_t prev_mirror) {
  kvxudfsr_mount* mp = r.mp;
  const uint32_t bs = mp->logical_block_size;
  struct timespec now {};
  nanotime(&now);
  const struct {
    int which;
    uint32_t lbn, prev, lsn;
    const char* fail;
  } entries[] = {
      {KVXUDFSR_PART_METADATA, main_lbn, prev_main, mp->re_nwa,
       "failed metadata main efe for cluster buffer data. err=%d\n"},
      {KVXUDFSR_PART_METADATA_MIRROR, mirror_lbn, prev_mirror, mp->re_nwa + kMirrorOffset,
       "failed metadata mirror efe for cluster buffer data. err=%d\n"},
  };
  for (const auto& e : entries) {
    kvxudfsr_partition* part = &mp->partition[e.which];
    uint64_t total = 0;
    for (auto* x = TAILQ_FIRST(&part->extent_list.entries); x; x = TAILQ_NEXT(x, link))
      total += EXTENT_LENGTH(x->extent.len);
    extended_file_entry& efe = part->efe;
    efe.inf_len = efe.object_size = total;
    part->length = total;
    efe.logblks_rec = (total + bs - 1) / bs;
    kvxudfsr_timespec2timestamp(mp, &now, &efe.mtime);
    efe.atime = efe.attrtime = efe.mtime;
    const int err = kvxudfsr_flush_extended_file_entry(mp, KVXUDFSR_PART_PHYSICAL, e.lbn, e.lbn, KVXUDFSR_PERM_MASK_ALL,
                                                       &efe, &part->extent_list, r.ctx, nullptr, e.lsn, nullptr,
                                                       e.prev, e.which == KVXUDFSR_PART_METADATA_MIRROR ? 1 : 0);
    if (err) {
      KVX_LOG(kErr, kModFs, e.fail, err);
      return err;
    }
  }
  return 0;
}

// Writes, flushes and verifies the cluster of the entries at `lsn`.
int write_entry_cluster(Run& r, uint32_t lsn, bool* soft, const char* write_failure) {
  kvxudfsr_mount* mp = r.mp;
  *soft = false;
  SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
  if (slot.error()) {
    *soft = true;
    return slot.error();
  }
  int err = kvxudfsr_flush_cluster_buffer(mp, lsn, 1, r.ctx);
  if (err) {
    KVX_LOG(kWarn, kModFs, write_failure, err);
    return err;
  }
  err = kvxudfsr_sync_drive_cache(mp, r.ctx);
  if (err) {
    KVX_LOG(kWarn, kModFs, "failed to sync cache with status %d. \n", err);
    return err;
  }
  err = kvxudfsr_verify_range(mp->devvp, lsn, kUnitSectors, r.ctx, mp);
  if (err)
    KVX_LOG(kWarn, kModFs, "failed to verify range with status %d. Lsn=%d,LenSects=%d\n", err, lsn, kUnitSectors);
  return err;
}

// Rebuilds the metadata file's extent list after a partial flush; *overflow
// when its descriptors no longer fit.
int rebuild_extents(Run& r, int32_t mode, bool* fsd_rebuilt, bool* overflow) {
  kvxudfsr_mount* mp = r.mp;
  *overflow = false;
  if (r.policy != KVXUDFSR_FLUSH_POLICY_PARTIAL || mp->flushAllMetadata == 1) {
    mp->fsd_rewrite_pending = 0;
    return 0;
  }
  int32_t extra = *fsd_rebuilt ? 2 : 0;
  if (mp->fsd_rewrite_pending) {
    int over = 0;
    const int err = kvxudfsr_rebuild_metadata_extent_list_for_fsd(mp, &over);
    mp->fsd_rewrite_pending = 0;
    if (err) return err;
    if (over) {
      *overflow = true;
      return 0;
    }
    *fsd_rebuilt = true;
    extra = 2;
  }
  int over = 0;
  mp->metadata_extra_blocks = extra;
  mp->replace_applied_count = static_cast<uint32_t>(extra);
  const int err = kvxudfsr_rebuild_metadata_extent_list_ex(mp, mp->root_node, mode, &over);
  mp->metadata_extra_blocks = 0;
  if (!over && err) return err;
  int32_t aed_over = 0;
  if (!over) kvxudfsr_cache_check_metadata_aed(mp, 0, &aed_over, 0);
  *overflow = over || aed_over;
  return 0;
}

}  // namespace kvxudfsr::rw
