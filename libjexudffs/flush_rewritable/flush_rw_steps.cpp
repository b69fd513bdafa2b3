// Steps shared by the rewritable flushes: the
// node-cache flush and the bitmaps under the rewritable retry rule, the
// defect search before a unit is written, and the metadata file's entries
// written, flushed and verified at re_nwa.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <jexkern/kern_support.h>

#include "disc_access.h"
#include "flush_rw_steps.h"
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
// write clusters at re_nwa, with one time for both.
int stage_entries(Run& r, uint32_t main_lbn, uint32_t mirror_lbn, uint32_t prev_main, uint32_t prev_mirror) {
  struct timespec now {};
  nanotime(&now);
  int err = flush::stage_metadata_entry(r, KVXUDFSR_PART_METADATA, main_lbn, r.mp->re_nwa, prev_main, &now);
  if (err) {
    KVX_LOG(kErr, kModFs, "failed metadata main efe for cluster buffer data. err=%d\n", err);
    return err;
  }
  err = flush::stage_metadata_entry(r, KVXUDFSR_PART_METADATA_MIRROR, mirror_lbn, r.mp->re_nwa + kMirrorOffset,
                                    prev_mirror, &now);
  if (err) KVX_LOG(kErr, kModFs, "failed metadata mirror efe for cluster buffer data. err=%d\n", err);
  return err;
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

}  // namespace kvxudfsr::rw
