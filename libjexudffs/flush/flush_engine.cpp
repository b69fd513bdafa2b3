// The metadata flush engine of a write-once volume. One run writes, in this
// order: the changed node entries and directories (a new extent of the
// metadata file), the metadata file's own entries at the next writable
// address, the descriptor sequence when it is linked, the integrity
// descriptor, and the cartridge-memory record. A write that keeps failing
// after its retries leaves the volume read-only, so what a finished run
// reported written stays the last consistent state on the disc.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include "disc_access.h"
#include "drive_calls.h"
#include "flush_frame.h"
#include "flush_internal.h"
#include "internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::flush;

namespace {

// After writing moved to the next track: the session closed, the
// descriptors copied into the FS-management cache file.
int close_after_switch(Run& r) {
  const int err = retried_step([&] { return kvxudfsr_update_session(r.mp, r.ctx, KVXUDFSR_SESSION_CLOSE); },
                               "failed to write lvid with status %d. \n");
  if (err) {
    KVX_LOG(kErr, kModFs, "failed to write lvid with status %d. do read only mount. \n", err);
    return leave(r, Way::kFatal, err);
  }
  kvxudfsr_flush_descriptor_to_fscache_file(r.mp, r.ctx);
  return leave(r, Way::kSuccess, 0);
}

constexpr Ending kEnding{true, 1, "failed to flush lvid retry over %d. do read only mount. \n", false,
                         CartridgeMemory::kFails};

// Step 13 on: the integrity descriptor, the medium, the drive and the
// cartridge memory.
int finish_run(Run& r) {
  if (r.close && !kvxudfsr_is_vds_link(r.mp)) {
    const int err = kvxudfsr_vds_link(r.mp, r.ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
  }
  return finish(r, kEnding);
}

// Step 12's ending when the track has no room left: the next track, or the
// cartridge's last slot worn out.
int next_track_or_worn_out(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  if (mp->last_written_slot + 1 >= mp->num_slots) {
    mark_worn_out(r);
    r.close = 1;
    return finish_run(r);
  }
  int loaded = 0;
  const int err = kvxudfsr_kvxfsctrl_mount_next_track(mp, r.ctx, &loaded);
  if (err) return leave(r, Way::kSoft, err);
  return close_after_switch(r);
}

// Steps 11 and 12: the metadata file's entries at the next writable address.
int write_metadata_entries(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  const EntryRules rules{true,
                         true,
                         r.flush_mode,
                         true,
                         true,
                         true,
                         mp->partition[KVXUDFSR_PART_METADATA].efe_loc,
                         mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc,
                         NwaCache::kMissingIsNoData};
  int err = 0;
  switch (write_entries_at_nwa(r, rules, &err)) {
    case EntriesEnd::kDone:
      break;
    case EntriesEnd::kSoft:
      return leave(r, Way::kSoft, err);
    case EntriesEnd::kExhausted:
      KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. do read only mount.\n");
      return leave(r, Way::kFatal, err);
    case EntriesEnd::kFailed:
      return leave(r, Way::kFatal, err);
  }

  // Step 12: the verified entries are the metadata file now.
  take_new_metadata_location(mp);
  if (kvxudfsr_is_vds_link(mp)) {
    err = flush_sequence(r, Medium::kWriteOnce, 0);
    if (err) {
      // The sequence on the disc still names the old metadata file: no
      // later change could be made to last either.
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kFatal, err);
    }
  }
  int enough = 0;
  err = kvxudfsr_check_media_resources(mp, r.mounting, r.ctx, &enough);
  if (err) return leave(r, Way::kSoft, err);
  if (enough) return finish_run(r);
  if (mp->last_written_slot + 1 < mp->num_slots && next_disc_waits_for_a_close(r)) return finish_run(r);
  return next_track_or_worn_out(r);
}

// Read-only only because the last disc is worn out, set without a device
// error.
bool worn_out_only(const kvxudfsr_mount* mp) {
  const KVXFS_MOUNT_INFORMATION mi = kvxudfsr_mntinfo_copy(mp);
  return mi.MountStatus == KVXFS_MOUNT_STATUS_NO_ERROR &&
         mi.WriteProtectReasonFlags == KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA;
}

// A volume that this flush engine itself closed because its last disc ran
// short of resources still has room for its metadata: the changes made
// since (the close of the file whose data made it short finishes after that
// flush) are written by one more run.
int held(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  if (!r.read_only) return -1;
  if (dirty_nodes(r) == 0 && !r.last_failed) return end_read_only(r);
  if (dirty_nodes(r) == 0 || !worn_out_only(mp)) {
    // Changes acknowledged to their programs that can no longer reach the
    // disc (dirty still, or taken by the run that failed): the caller
    // hears it.
    KVX_LOG(kErr, kModJexc, "%u changed nodes cannot be written: the volume is read-only\n", dirty_nodes(r));
    kvxudfsr_cache_unlock_all_nodes(mp);
    return early_return(r, EROFS);
  }
  KVX_LOG(kWarn, kModFs, "read only for worn-out media with %u dirty nodes: they are written\n", dirty_nodes(r));
  // The session may be updated on such a volume for the length of the run.
  if (!(kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_RECOVER)) {
    __atomic_fetch_or(&mp->ext_flags, KVXUDFSR_EXT_RECOVER, __ATOMIC_ACQ_REL);
    r.recover_entered = true;
  }
  return -1;
}

int body(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  int enough = 0;
  const int res = check_resources(r, &enough);
  if (res != -1) return res;
  int err = 0;
  // Short resources move writing to the next disc; the last disc has no
  // next one, and what room it has left takes this run's metadata (the run
  // then closes the volume as worn out). The sync of a written file's close
  // stays on the disc (see next_disc_waits_for_a_close).
  if (!enough && mp->last_written_slot + 1 < mp->num_slots && !next_disc_waits_for_a_close(r)) {
    err = kvxudfsr_kvxfsctrl_write_next_track(mp, r.ctx);
    if (err) return leave_after_next_disc_failed(r, err);
    return close_after_switch(r);
  }

  mp->flushAllMetadata = r.policy == KVXUDFSR_FLUSH_POLICY_FULL ? 1 : 0;
  int32_t grew = 0;
  int tries = 0;
  err = retried_node_flush(
      r,
      [&](int32_t* write_error) {
        return kvxudfsr_cache_flush(mp, r.ctx, &grew, nullptr, r.flush_mode, write_error, 0);
      },
      &tries);
  if (err) {
    KVX_LOG(kErr, kModFs, "failed metadata extent flush. do read only mount.\n");
    return leave(r, Way::kFatal, err);
  }
  KVX_LOG(kWarn, kModFs, "success to metadata extent with status %d. retry:%d\n", 0, tries);
  if (!grew) return finish_run(r);
  return write_metadata_entries(r);
}

constexpr Steps kSteps = whole_flush(held, reopen_closed_session, body);

}  // namespace

extern "C" int kvxudfsr_flush_metadata_and_descriptor(struct kvxudfsr_mount* mp, uint32_t flags, int32_t close,
                                                      int32_t flush_mode, struct vfs_context* ctx, int32_t mounting) {
  KVX_ENTER();
  if (!mp) return EINVAL;
  Run r{mp, ctx, &kSteps, flags, close, flush_mode, mounting, mp->flushPolicy};
  const int res = run(r);
  if (r.recover_entered) __atomic_fetch_and(&mp->ext_flags, ~KVXUDFSR_EXT_RECOVER, __ATOMIC_ACQ_REL);
  return res;
}
