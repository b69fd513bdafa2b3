// Shared by the rewritable flush, its defect handling and the all-erase
// flush: the medium test, the defect search at the filesystem's own next
// writable address, the retry rule of writers that advance that address,
// and the metadata bitmap's file entry. Not exported.
#pragma once

#include <cerrno>
#include <cstdint>

#include "kvxudfsr/flush_rw.h"
#include "kvxudfsr/ondisc.h"
#include "kvxudfsr/tqfsctrl.h"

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

}  // namespace kvxudfsr::rw
