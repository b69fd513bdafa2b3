// The metadata flushes around a switch of writing to the next disc of a
// write-once cartridge: one that leaves the full disc consistent (what it
// can of the metadata, then always the descriptor sequence marked finished
// and the integrity descriptor), and one that starts the new disc (all
// metadata, the new disc's sequence with one more partition map, the
// integrity descriptor opened for it and the cartridge memory).
#include <cerrno>
#include <cstring>

#include "flush_frame.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/new_track.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::flush;

namespace {

// The node-cache flush of both runs, under the write-once retry rule.
int retried_node_flush(Run& r, int32_t mode, int32_t* grew) {
  int tries = 0;
  return flush::retried_node_flush(
      r,
      [&](int32_t* write_error) {
        return kvxudfsr_cache_flush(r.mp, r.ctx, grew, nullptr, mode, write_error, 1);
      },
      &tries);
}

// The metadata part of the finishing flush; false when it failed.
bool flush_old_metadata(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  int32_t grew = 0;
  int err = retried_node_flush(r, r.mode_off ? 0 : 1, &grew);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "failed metadata extent flush. \n");
    return false;
  }
  if (!grew) return true;
  const uint32_t main = mp->partition[KVXUDFSR_PART_METADATA].efe_loc;
  const uint32_t mirror = mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc;
  const EntryRules rules{true, false, 1, false, false, false, main, mirror, NwaCache::kMissingIsAnyError};
  if (write_entries_at_nwa(r, rules, &err) != EntriesEnd::kDone) {
    mp->partition[KVXUDFSR_PART_METADATA].efe_loc = main;
    mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc = mirror;
    KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. \n");
    return false;
  }
  take_new_metadata_location(mp);
  return true;
}

constexpr Ending kOldDiscEnding{true, 1, "failed to flush lvid retry over %d. \n", false, CartridgeMemory::kReadOk};

// The finishing flush: what it can of the metadata, then always the
// sequence (steps 7-10), the integrity descriptor or the session close, and
// what every run ends with.
int finish_old_disc(Run& r) {
  const bool ok = flush_old_metadata(r);
  if (r.metadata_failed) *r.metadata_failed = ok ? 0 : 1;
  const int err = flush_sequence(r, Medium::kWriteOnce, r.finish_disc);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return leave(r, Way::kSoft, err);
  }
  return finish(r, kOldDiscEnding);
}

int old_disc_body(Run& r) {
  r.mp->flushAllMetadata = r.policy == KVXUDFSR_FLUSH_POLICY_FULL ? 1 : 0;
  return finish_old_disc(r);
}

// A failure of the starting flush: soft on the tentative attempt, so that
// the caller can format again; fatal on the last.
int new_disc_failed(Run& r, const char* last_text, const char* retry_text, int err) {
  KVX_LOG(kErr, kModFs, r.last_attempt ? last_text : retry_text, err);
  return leave(r, r.last_attempt ? Way::kFatal : Way::kSoft, err);
}

int new_disc_body(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  mp->flushAllMetadata = 1;
  int32_t grew = 0;
  int err = retried_node_flush(r, r.flush_mode, &grew);
  if (err != 0)
    return new_disc_failed(r, "failed metadata extent flush. do read only mount. err = %d\n",
                           "failed metadata extent flush. do auto format retry. err = %d\n", err);
  const EntryRules rules{false, false, 1, false, false, false, 0, 0, NwaCache::kMissingIsAnyError};
  const EntriesEnd end = write_entries_at_nwa(r, rules, &err);
  if (end == EntriesEnd::kSoft) return leave(r, Way::kSoft, err);
  if (end != EntriesEnd::kDone)
    return new_disc_failed(r, "failed metadata main/mirror efe flush. do read only mount. err = %d\n",
                           "failed metadata main/mirror efe flush. do auto format retry. err = %d\n", err);
  take_new_metadata_location(mp);

  // The new disc's sequence; what was held before comes back if it cannot
  // be written.
  bool copy_failed = false;
  err = write_new_track_sequence(r, Medium::kWriteOnce, "failed allocate memory for local_vds\n", &copy_failed);
  if (copy_failed) return leave(r, Way::kSoft, err);
  if (err != 0)
    return new_disc_failed(r, "failed MVDS/RVDS flush. do read only mount. err=%d\n",
                           "failed MVDS/RVDS flush. do auto format retry. Status=%d\n", err);

  const uint32_t partitions_before = mp->lvid.num_partitions;
  mp->lvid.num_partitions = mp->last_written_slot + 2;
  const bool already_open = (kvxudfsr_get_lvid_integrity_type(mp) & 1) == 0;
  err = already_open ? kvxudfsr_flush_lvid(mp, 0, r.ctx, 1)
                     : kvxudfsr_set_lvid_integrity_type(mp, UDF_LVID_INTEGRITY_OPEN, UDF_LVID_INTEGRITY_CLOSE, r.ctx);
  if (err != 0) {
    KVX_LOG(kWarn, kModFs, "failed to write vds with status %d. \n", err);
    mp->lvid.num_partitions = partitions_before;
    return new_disc_failed(r, "failed LVID flush. do read only mount. err=%d\n",
                           "failed LVID flush. do auto format retry. Status=%d\n", err);
  }
  // A record that cannot be read is left as it is.
  bool read_failed = false;
  int write_err = 0;
  err = record_cartridge_memory(r, &read_failed, &write_err);
  if (read_failed) err = 0;
  if (write_err) err = write_err;
  if (err != 0)
    return new_disc_failed(r, "WRITE ATTRIBUTE failed on metadata flush. err = %d\n",
                           "WRITE ATTRIBUTE failed on metadata flush. do auto format retry. err = %d\n", err);
  return leave(r, Way::kSuccess, 0);
}

// The finishing flush writes only for the partial and full policies and
// opens the session; the starting one writes whatever the policy.
constexpr Steps kOldDisc{.lock_timeout = kLockTimedOut,
    .checks_policy = true,
    .busy_first = true,
    .vnode_pass = false,
    .cleans_inactive = true,
    .opens_session = true,
    .logs_end = false,
    .read_only_while_mounting = false,
    .held = end_if_read_only,
    .closed_session = nullptr,
    .body = old_disc_body};
constexpr Steps kNewDisc{.lock_timeout = kLockTimedOut,
    .checks_policy = false,
    .busy_first = true,
    .vnode_pass = false,
    .cleans_inactive = false,
    .opens_session = false,
    .logs_end = false,
    .read_only_while_mounting = false,
    .held = end_if_read_only,
    .closed_session = nullptr,
    .body = new_disc_body};

}  // namespace

extern "C" {

int kvxudfsr_flush_metadata_and_descriptor_ex(struct kvxudfsr_mount* mp, uint32_t flags, int32_t close,
                                              struct vfs_context* ctx, int32_t finish_disc, int32_t mounting,
                                              int32_t mode_off, int32_t* metadata_failed) {
  KVX_ENTER();
  if (metadata_failed) *metadata_failed = 0;
  if (mp == nullptr) return EINVAL;
  Run r{mp, ctx, &kOldDisc, flags, close, 0, mounting, mp->flushPolicy};
  r.finish_disc = finish_disc;
  r.mode_off = mode_off;
  r.metadata_failed = metadata_failed;
  return run(r);
}

int kvxudfsr_flush_metadata_and_descriptor_for_newtrack(struct kvxudfsr_mount* mp, uint32_t flags, int32_t flush_mode,
                                                        struct vfs_context* ctx, int32_t last_attempt, int32_t) {
  KVX_ENTER();
  if (mp == nullptr) return EINVAL;
  Run r{mp, ctx, &kNewDisc, flags, 0, flush_mode, 0, mp->flushPolicy};
  r.last_attempt = last_attempt;
  return run(r);
}

}  // extern "C"
