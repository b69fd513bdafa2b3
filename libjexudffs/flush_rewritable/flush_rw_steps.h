// Shared by the rewritable flushes, their defect handling and the all-erase
// flush, over the frame of every flush (flush_frame.h): the medium test, the defect search at the filesystem's own next
// writable address, the retry rule of writers that advance that address,
// and the metadata bitmap's file entry. Not exported.
#pragma once

#include <cerrno>
#include <cstdint>

#include "flush_frame.h"
#include "kvxudfsr/flush_rw.h"
#include "kvxudfsr/tqfsctrl.h"
#include "udf_ondisc.h"

struct kvxudfsr_mount;
struct vfs_context;

namespace kvxudfsr::rw {

// Sectors the filesystem's own writes are placed and moved in.
constexpr uint32_t kUnitSectors = 32;

// True for a rewritable medium; any other is marked RAW (access mode 2,
// unknown volume, driver restriction).
bool medium_is_rewritable(struct kvxudfsr_mount* mp);

// Asks the drive to record its defect report after a failed write; the
// answer is not needed.
void refresh_defects(struct kvxudfsr_mount* mp, struct vfs_context* ctx);

// The remaining sectors of the track from the filesystem's NWA (0 when they
// cannot be read).
uint32_t remaining_sectors(struct kvxudfsr_mount* mp, struct vfs_context* ctx);

// One attempt of a writer that moves the NWA: its result, whether it failed
// writing (another attempt may succeed) and how many sectors it used.
struct Attempt {
  int err = 0;
  int write_error = 0;
  uint32_t advance = 0;
};

// Runs `attempt` (returning an Attempt) under the rewritable retry rule: a
// failure that was not a write error stops at once; a write error moves the
// NWA past what the attempt used and tries again while the track has room
// and the tunable allows. `per_failure` (one %d, the error) is logged for
// each failed attempt; null gives the node-cache flush's texts. *tries gets
// the last attempt counter. A negative tunable fails with EINVAL.
template <typename F>
int retried_re(struct kvxudfsr_mount* mp, struct vfs_context* ctx, F attempt, const char* per_failure, int* tries);

// The metadata bitmap's file entry (file type 252) over `extent`, written at
// the NWA and verified, with its retries. On success the metadata partition
// map names it. `defect_soft` (out): the defect search answered EINVAL.
int write_bitmap_entry(struct kvxudfsr_mount* mp, struct vfs_context* ctx, const struct short_ad& extent,
                       int32_t mounting, bool* defect_soft);

// The partition block of sector `lsn` of the physical partition; INVALID_LBN
// before the partition.
uint32_t physical_block(const struct kvxudfsr_mount* mp, uint32_t lsn);

void log_no_room();
int32_t retries();
void advance_nwa(struct kvxudfsr_mount* mp, uint32_t sectors);
uint32_t nwa(const struct kvxudfsr_mount* mp);
void log_failed_attempt(const char* per_failure, int err, int counter, bool write_error,
                        const struct kvxudfsr_mount* mp);

template <typename F>
int retried_re(struct kvxudfsr_mount* mp, struct vfs_context* ctx, F attempt, const char* per_failure, int* tries) {
  int err = 0;
  for (int32_t c = 0;; ++c) {
    if (tries) *tries = c;
    if (retries() < 0) return EINVAL;
    const Attempt a = attempt();
    err = a.err;
    if (err == 0) return 0;
    if (!a.write_error) {
      log_failed_attempt(per_failure, err, c, false, mp);
      return err;
    }
    advance_nwa(mp, a.advance);
    if (remaining_sectors(mp, ctx) == 0) {
      log_failed_attempt(per_failure, err, c, true, mp);
      log_no_room();
      return err;
    }
    log_failed_attempt(per_failure, err, c, true, mp);
    if (c + 1 > retries()) return err;
  }
}

// --- One run of a rewritable flush: the shared frame's ----------------------

using flush::early_return;
using flush::leave;
using flush::rebuild_extents;
using flush::retried_step;
using flush::Run;
using flush::Way;

// Sectors of `blocks` logical blocks.
uint32_t sectors_of(const struct kvxudfsr_mount* mp, uint32_t blocks);
// The node-cache flush (partial, or full), under the rewritable retry rule.
int node_flush(Run& r, bool full, int32_t keep_dirty, int32_t* grew, int* tries);
// Moves re_nwa past a defect in the next unit (logged with `what`). False
// when the search answered EINVAL; other errors change nothing.
bool skip_defect(Run& r, const char* what);
// Stages the metadata file's entries (main at re_nwa, mirror 16 sectors on).
int stage_entries(Run& r, uint32_t main_lbn, uint32_t mirror_lbn, uint32_t prev_main, uint32_t prev_mirror);
// Writes, flushes and verifies the entries' cluster at `lsn`; *soft when
// the disc could not be loaded. `write_failure` (one %d) is logged when the
// cluster write fails.
int write_entry_cluster(Run& r, uint32_t lsn, bool* soft, const char* write_failure);
// A bitmap writer (it moves re_nwa itself when it succeeds) under the
// rewritable retry rule; what it reserved is skipped after a failed write.
template <typename W>
int bitmap_retried(Run& r, W writer, const char* per_failure) {
  return retried_re(
      r.mp, r.ctx,
      [&] {
        Attempt a;
        uint32_t reserved = 0;
        a.err = writer(&reserved);
        // A bad size, a failed defect search or no memory will not change.
        a.write_error = a.err != EINVAL && a.err != ENOMEM;
        a.advance = reserved;
        return a;
      },
      per_failure, nullptr);
}

}  // namespace kvxudfsr::rw
