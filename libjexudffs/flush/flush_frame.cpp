/*
 * Runs one metadata flush from start to end for engines that supply a table of steps. run() marks
 * the volume busy, opens a new staging file, writes out open files' data, locks the node tree,
 * checks the session and hands over to the engine's body. The body uses the other functions here
 * to write the metadata file's two entries, the descriptor sequence, the integrity descriptor and
 * the cartridge memory. Steps that may end a run return -1 for "go on"; another value is the
 * result of a run that leave() or early_return() has already closed. The outcome stays in
 * mp->sync_state, which the next run reads to learn whether the last one failed.
 */
#include "flush_frame.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include "cm_internal.h"
#include "disc_access.h"
#include "drive_calls.h"
#include "internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/flush_rw.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/unicode.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"

namespace kvxudfsr::flush {

namespace {

// Limit on the wait for the node tree when the caller did not pass KVXUDFSR_FLUSH_WAIT; with that
// flag the wait has no limit.
constexpr int32_t kTreeLockMs = 500;
constexpr uint32_t kTrackCacheItem = 3;
// One verify covers both entries: the main one at the writable address and the mirror
// kMirrorOffset sectors after it, so 16 + 16 sectors.
constexpr uint32_t kVerifySectors = 32;
constexpr uint32_t kMirrorOffset = 16;
constexpr uint32_t kLabelUnits = 80;  // 160-byte text label of attribute 0803h
constexpr int kMntWait = 1;
constexpr char kNewVolumeId[] = "JEXFS VOL";
// Compression ID of OSTA compressed Unicode with 8 bits per character; it goes into the first byte
// of a volume identifier.
constexpr uint8_t kCs0 = 8;

// Block of the physical partition at sector `lsn`; INVALID_LBN before it.
uint32_t partition_block(const kvxudfsr_mount* mp, uint32_t lsn) {
  // A sector size of 0 counts as 1, and a block is at least one sector, so neither division can be
  // by zero. With 2048-byte sectors and blocks and a partition that starts at sector 288, sector
  // 320 is block 32.
  const uint32_t ss = mp->logical_sector_size ? mp->logical_sector_size : 1;
  const uint32_t per_block = std::max<uint32_t>(mp->logical_block_size / ss, 1);
  return lsn < mp->first_physical_lsn ? INVALID_LBN : (lsn - mp->first_physical_lsn) / per_block;
}

// Copies `value` into a field of the packed cartridge-memory record (of the
// same size), marking `bit` for writing when it changes.
template <typename T>
void refresh(kvxudfsr_mount* mp, void* field, const T& value, uint32_t bit) {
  // The field holds what was just read from the cartridge, so an unchanged value sets no bit. Bits
  // set earlier stay set.
  if (std::memcmp(field, &value, sizeof value) == 0) return;
  std::memcpy(field, &value, sizeof value);
  mp->cm_update_flags |= bit;
}

// The entries' cluster at `main_lsn` written and the drive cache flushed
// (under the slot lock), then the cluster from `nwa` verified (under it
// again).
enum class ClusterStep { kDone, kSlot, kWrite, kSync, kVerify };
// The returned step says where it stopped and *err holds the status. The caller needs both: a slot
// failure ends the attempt softly, the other failures lead to another pass.
ClusterStep write_verified_cluster(Run& r, uint32_t main_lsn, uint32_t nwa, int* err) {
  kvxudfsr_mount* mp = r.mp;
  {
    // The inner scope destroys this lock object before the second one is built below, so the two
    // never overlap.
    SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
    if ((*err = slot.error()) != 0) return ClusterStep::kSlot;
    if ((*err = kvxudfsr_flush_cluster_buffer(mp, main_lsn, 1, r.ctx)) != 0) return ClusterStep::kWrite;
    // Comes before the verify, so that the check does not run while the entries may still be only
    // in the drive's cache.
    if ((*err = kvxudfsr_sync_drive_cache(mp, r.ctx)) != 0) {
      KVX_LOG(kWarn, kModFs, "failed to sync cache with status %d. \n", *err);
      return ClusterStep::kSync;
    }
  }
  SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
  if ((*err = slot.error()) != 0) return ClusterStep::kSlot;
  if ((*err = kvxudfsr_verify_range(mp->devvp, nwa, kVerifySectors, r.ctx, mp)) != 0) {
    KVX_LOG(kWarn, kModFs, "failed to verify range with status %d. Lsn=%d,LenSects=%d\n", *err, nwa, kVerifySectors);
    return ClusterStep::kVerify;
  }
  return ClusterStep::kDone;
}

}  // namespace

// Counts repeats, not tries: 0 still gives one pass in write_entries_at_nwa and 3 gives four. A
// negative value makes that function give up with EINVAL.
int32_t retries() { return static_cast<int32_t>(g_kvxudfsr_max_write_meta_retry); }

// Ends a run and releases what it holds: the staging file and the node tree. kSuccess returns 0
// whatever `err` was; the other ways hand `err` back to the caller.
int leave(Run& r, Way way, int err) {
  kvxudfsr_mount* mp = r.mp;
  // Only a fatal ending makes the volume read-only. During a mount it does so only if the engine's
  // steps ask for it; otherwise the mounting code just gets the error.
  if (way == Way::kFatal && (r.steps->read_only_while_mounting || !r.mounting)) {
    KVX_LOG(kWarn, kModFs, "Metadata flush failed. set readonly. status = %d \n", err);
    kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, r.ctx);
    kvxudfsr_report_error(mp, 0, r.ctx);
  }
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 0, r.ctx);
  if (way == Way::kSuccess) {
    err = 0;
    __atomic_store_n(&mp->sync_state, KVXUDFSR_SYNC_IDLE, __ATOMIC_RELEASE);
  } else if (way == Way::kNothingLost) {
    // The caller still gets the error, but the state returns to idle, so the next run does not
    // take this one for a run that lost changes.
    __atomic_store_n(&mp->sync_state, KVXUDFSR_SYNC_IDLE, __ATOMIC_RELEASE);
  } else if (__atomic_load_n(&mp->sync_state, __ATOMIC_ACQUIRE) == KVXUDFSR_SYNC_RUNNING) {
    // Reached for kSoft and kFatal. A state other than RUNNING is left as it was found.
    __atomic_store_n(&mp->sync_state, KVXUDFSR_SYNC_FAILED, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&mp->vol_last_partial_flush_time, 0, __ATOMIC_RELEASE);
  kvxudfsr_cache_unlock_all_nodes(mp);
  if (r.close) mp->fscache_incoherent = 0;
  if (r.steps->logs_end) KVX_LOG(kWarn, kModJexc, "Metadata and Descriptor Flush End result=%d\n", err);
  KVX_LEAVE();
  return err;
}

// For endings where the node tree is not locked: before run() takes the lock, or after the caller
// has released it. Unlike leave(), it does not unlock the nodes or make the volume read-only, and
// it sets the state whatever it was before.
int early_return(Run& r, int err) {
  if (r.mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(r.mp, 0, r.ctx);
  __atomic_store_n(&r.mp->sync_state, err ? KVXUDFSR_SYNC_FAILED : KVXUDFSR_SYNC_IDLE, __ATOMIC_RELEASE);
  KVX_LEAVE();
  return err;
}

// Unlocks first because early_return() does not. The result is 0: a read-only volume with nothing
// to write is no failure.
int end_read_only(Run& r) {
  kvxudfsr_cache_unlock_all_nodes(r.mp);
  return early_return(r, 0);
}

// Fits the `held` step of an engine that writes nothing at all on a read-only volume.
int end_if_read_only(Run& r) { return r.read_only ? end_read_only(r) : -1; }

namespace {

// A changed node that a flush writes.
bool writable_dirty_node(const kvxudfsr_cache_node* node) {
  // Shared by the count and by clean_written(), so the marks that are cleared are exactly those
  // that were counted. Nodes with an open entry, parity streams and nodes without UDF data are
  // left out, even when dirty.
  return node->cache_dirty && node->status != KVXUDFSR_NODE_STATUS_INACTIVE && !node->open_entry &&
         !node->parity_owner && node->udf_data != nullptr &&
         (node->type == KVXUDFSR_NODE_TYPE_UDF || node->type == KVXUDFSR_NODE_TYPE_MASTER);
}

// Counts the node itself and, for a directory, everything below it: a changed directory with two
// changed files gives 3. A missing tree gives 0.
uint32_t writable_dirty(const kvxudfsr_cache_node* node) {
  if (node == nullptr) return 0;
  uint32_t n = writable_dirty_node(node) ? 1 : 0;
  if (node->file_char & UDF_FILE_CHAR_DIR)
    for (auto* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) n += writable_dirty(c);
  return n;
}

// Walks the tree as writable_dirty() does. A dirty node that fails the test keeps its mark.
void clean_written(kvxudfsr_cache_node* node) {
  if (node == nullptr) return;
  if (writable_dirty_node(node)) node->cache_dirty = 0;
  if (node->file_char & UDF_FILE_CHAR_DIR)
    for (auto* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) clean_written(c);
}

}  // namespace

// Counted only where the answer decides (a read-only volume, a closed
// session): a walk of every node would otherwise cost each flush.
uint32_t dirty_nodes(Run& r) {
  // The sum over both trees is kept in r.dirty for the rest of the run. Code that needs a count
  // after nodes may have changed must reset it first.
  if (!r.dirty) r.dirty = writable_dirty(r.mp->root_node) + writable_dirty(r.mp->shadow_node);
  return *r.dirty;
}

int leave_after_next_disc_failed(Run& r, int err) {
  // The nodes are counted again, since an earlier answer may be out of date. With none left dirty
  // the failed disc change has cost no data, so the state goes idle; otherwise it becomes FAILED.
  r.dirty.reset();
  return leave(r, dirty_nodes(r) == 0 ? Way::kNothingLost : Way::kSoft, err);
}

// A true answer also sets next_disc_held, so ask only when a move to the next disc is really due,
// after the tests for room and for a remaining slot.
bool next_disc_waits_for_a_close(Run& r) {
  if (__atomic_load_n(&r.mp->closes_under_way, __ATOMIC_ACQUIRE) == 0) return false;
  __atomic_store_n(&r.mp->next_disc_held, 1, __ATOMIC_RELEASE);
  KVX_LOG(kWarn, kModFs, "a file close is under way: the next disc is taken by a later flush\n");
  return true;
}

// With no changed node the run ends here as a success and writes nothing. Otherwise the session is
// opened and -1 lets run() go on to its session check and the body.
int reopen_closed_session(Run& r) {
  if (dirty_nodes(r) == 0) {
    KVX_LOG(kInfo, kModFs, "LVID is already closed.\n");
    return leave(r, Way::kSuccess, 0);
  }
  KVX_LOG(kWarn, kModFs, "LVID is closed with %u dirty nodes: the session is opened again\n", dirty_nodes(r));
  const int err = kvxudfsr_update_session(r.mp, r.ctx, KVXUDFSR_SESSION_OPEN);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return leave(r, Way::kSoft, err);
  }
  return -1;
}

int run(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  const Steps& s = *r.steps;
  r.read_only = kvxudfsr_mount_is_read_only(mp) != 0;
  // Must be read before the state is set to RUNNING below, which wipes out the result of the
  // previous run.
  r.last_failed = __atomic_load_n(&mp->sync_state, __ATOMIC_ACQUIRE) == KVXUDFSR_SYNC_FAILED;
  // Engines differ in when they show themselves as busy: before the checks below or only after
  // them. The early returns therefore put the state right only if it was already set here.
  if (s.busy_first) __atomic_store_n(&mp->sync_state, KVXUDFSR_SYNC_RUNNING, __ATOMIC_RELEASE);
  if (!mp->root_node) {
    if (s.busy_first) __atomic_store_n(&mp->sync_state, KVXUDFSR_SYNC_FAILED, __ATOMIC_RELEASE);
    return EINVAL;
  }
  if (s.checks_policy && r.policy != KVXUDFSR_FLUSH_POLICY_PARTIAL && r.policy != KVXUDFSR_FLUSH_POLICY_FULL) {
    // Under any other policy this engine has nothing to do: the call succeeds before a file is
    // opened or a lock taken.
    if (s.busy_first) __atomic_store_n(&mp->sync_state, KVXUDFSR_SYNC_IDLE, __ATOMIC_RELEASE);
    return 0;
  }
  if (!s.busy_first) __atomic_store_n(&mp->sync_state, KVXUDFSR_SYNC_RUNNING, __ATOMIC_RELEASE);

  // A new FS local cache file holds the clusters this run stages.
  mp->cluster_cache_next = 0;
  // A handle other than -1 is left over from an earlier run and is dropped before the new file is
  // opened.
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 1, r.ctx);
  int err = kvxudfsr_cache_local_cache_open(mp, KVXUDFSR_LOCAL_CACHE_OPEN_MODE, r.ctx);
  if (err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_local_cache_open is failed err=%d\n", err);
    return leave(r, Way::kFatal, err);
  }

  // Data still held for open files goes out first; a read-only mount has
  // none to write.
  if (s.vnode_pass && !(r.flags & KVXUDFSR_FLUSH_SKIP_VNODES) && mp->host_mount && !r.read_only) {
    // The node tree is not locked yet, so a failure here ends through early_return().
    err = kvxudfsr_flush_all_node_cluster(mp, r.ctx);
    if (err) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return early_return(r, err);
    }
  }

  // Without the wait flag a busy tree ends the run after kTreeLockMs. Nothing has been written
  // from the tree by then, but the state still becomes FAILED.
  err = kvxudfsr_cache_lock_all_nodes(mp, (r.flags & KVXUDFSR_FLUSH_WAIT) ? KVXUDFSR_NO_TIME_LIMIT : kTreeLockMs);
  if (err) {
    KVX_LOG(kInfo, kModFs, s.lock_timeout, err);
    return early_return(r, err);
  }
  // Done under the lock and before `held`, so inactive nodes are dealt with before changed ones
  // are counted.
  if (s.cleans_inactive) kvxudfsr_cache_clean_up_inactive_tree(mp);
  if (s.held) {
    const int res = s.held(r);
    if (res != -1) return res;
  }

  if (s.opens_session) {
    // Bit 0 of the integrity type is set when the volume was closed. An engine without a
    // closed_session step then ends as a success; one with it decides whether to open the session
    // again.
    if (kvxudfsr_get_lvid_integrity_type(mp) & 1) {
      if (!s.closed_session) {
        KVX_LOG(kInfo, kModFs, "LVID is already closed.\n");
        return leave(r, Way::kSuccess, 0);
      }
      const int res = s.closed_session(r);
      if (res != -1) return res;
    }
    // A failure is only logged: the run goes on to the body.
    err = kvxudfsr_update_session(mp, r.ctx, KVXUDFSR_SESSION_CHECK);
    if (err) KVX_LOG(kWarn, kModFs, "failed to update lvid with Status=%d\n", err);
    KVX_LOG(kWarn, kModJexc, "Metadata and Descriptor Flush Start\n");
  }
  // Empties the cluster buffer, so that clusters staged before this run are not written along with
  // its own.
  kvxudfsr_clear_all_clusters(mp);
  return s.body(r);
}

// The medium picks the writer. `skipped` belongs to a single try and goes no further, so callers
// see only the final status.
int flush_sequence(Run& r, Medium medium, int32_t finish_disc) {
  return retried_step(
      [&] {
        int skipped = 0;
        return medium == Medium::kRewritable ? kvxudfsr_flush_vds_re(r.mp, &skipped, r.ctx, finish_disc)
                                             : kvxudfsr_flush_vds(r.mp, &skipped, r.ctx, finish_disc);
      },
      "failed to write vds with status %d. \n");
}

// On -1 the run goes on and *enough tells the caller whether the medium has room. A failed query
// ends the run softly, without making the volume read-only.
int check_resources(Run& r, int* enough) {
  const int err = kvxudfsr_check_media_resources(r.mp, r.mounting, r.ctx, enough);
  if (!err) return -1;
  KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return leave(r, Way::kSoft, err);
}

// Edits the descriptors in memory, then writes them, and undoes the edit if the write fails.
// *copy_failed separates a lack of memory for the backup, when nothing was touched or written,
// from an error of the write.
int write_new_track_sequence(Run& r, Medium medium, const char* no_memory, bool* copy_failed) {
  kvxudfsr_mount* mp = r.mp;
  *copy_failed = false;
  // describe_new_track() raises sequence numbers in place. Without this copy a failed write would
  // leave them raised and the next attempt would raise them again: 4 would become 5, then 6.
  std::unique_ptr<kvxudfsr_vds> copy(new (std::nothrow) kvxudfsr_vds(mp->vds));
  if (!copy) {
    KVX_LOG(kErr, kModFs, "%s", no_memory);
    *copy_failed = true;
    return ENOMEM;
  }
  // This count lies outside mp->vds, so the copy does not cover it.
  const uint32_t type1_before = mp->n_type1_maps;
  describe_new_track(mp);
  const int err = flush_sequence(r, medium, 0);
  if (err) {
    mp->vds = *copy;
    mp->n_type1_maps = type1_before;
  }
  return err;
}

void mark_worn_out(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  KVX_LOG(kWarn, kModFs, "LastWrittenSlot is Over slot:[%d] \n", mp->last_written_slot);
  kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, 1, r.ctx);
  if (driver_present()) {
    // Copied after the reason is set, so that the driver receives the new flag.
    KVXFS_MOUNT_INFORMATION info = kvxudfsr_mntinfo_copy(mp);
    drive_ioctl(mp, WQDIOSETMOUNTINFO, &info, r.ctx);
  }
}

// False has two causes: the query failed, and *err gets its status, or no sector is left, and *err
// stays as it was.
bool track_has_room(Run& r, int* err) {
  uint32_t remaining = 0;
  const int terr = kvxudfsr_read_track_information(r.mp, 1, nullptr, &remaining, nullptr, r.ctx, 0);
  if (terr) {
    KVX_LOG(kErr, kModFs, "read_track_information fail %d \n", terr);
    *err = terr;
    return false;
  }
  if (remaining == 0) {
    KVX_LOG(kErr, kModFs, "remain_sector_size = 0 \n");
    return false;
  }
  return true;
}

// Gets the next writable address. If the driver's cache lacks the track information, the last
// written slot is loaded first.
int read_nwa(Run& r, uint32_t* nwa, NwaCache cached) {
  kvxudfsr_mount* mp = r.mp;
  uint8_t item = kTrackCacheItem;
  const int answer = drive_ioctl(mp, kWqdioScsiCacheCheck, &item, r.ctx);
  // The engines read the driver's answer differently: for one rule only ENODATA means "not
  // cached", for the other any error does.
  const bool missing = cached == NwaCache::kMissingIsNoData ? answer == ENODATA : answer != 0;
  int err = 0;
  if (missing) {
    // Held over the disc change and the track read, so that the address comes from the disc just
    // loaded.
    DiscLock lock(mp);
    err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
    // Under kMissingIsAnyError a status of 1 from the disc change is no failure, and the track is
    // read all the same.
    if (err && !(cached == NwaCache::kMissingIsAnyError && err == 1)) {
      lock.unlock();
      KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
      return err;
    }
    err = kvxudfsr_read_track_information(mp, 1, nwa, nullptr, nullptr, r.ctx, 1);
  } else {
    err = kvxudfsr_read_track_information(mp, 1, nwa, nullptr, nullptr, r.ctx, 1);
  }
  if (err) KVX_LOG(kWarn, kModFs, "failed to read track info with status %d. \n", err);
  return err;
}

// Brings one entry up to date from its extent list and stages it for block `lbn`;
// write_verified_cluster() puts it on the disc later. Without `now`, each call takes its own time.
int stage_metadata_entry(Run& r, int which, uint32_t lbn, uint32_t write_lsn, uint32_t prev_loc,
                         const struct timespec* now) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_partition* part = &mp->partition[which];
  const uint32_t bs = mp->logical_block_size;
  uint64_t total = 0;
  for (auto* e = TAILQ_FIRST(&part->extent_list.entries); e; e = TAILQ_NEXT(e, link)) total += EXTENT_LENGTH(e->extent.len);
  extended_file_entry& efe = part->efe;
  efe.inf_len = efe.object_size = total;
  part->length = total;
  // Rounded up to whole blocks: 5000 bytes in 2048-byte blocks give 3.
  efe.logblks_rec = (total + bs - 1) / bs;
  struct timespec taken {};
  if (!now) {
    nanotime(&taken);
    now = &taken;
  }
  kvxudfsr_timespec2timestamp(mp, now, &efe.mtime);
  efe.atime = efe.attrtime = efe.mtime;
  return kvxudfsr_flush_extended_file_entry(mp, KVXUDFSR_PART_PHYSICAL, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                            &part->extent_list, r.ctx, nullptr, write_lsn, nullptr, prev_loc,
                                            which == KVXUDFSR_PART_METADATA_MIRROR ? 1 : 0);
}

// Used by partial flushes only. An extent list that no longer fits is reported through *overflow
// with result 0, because the caller answers it with a full flush and not with a failure.
int rebuild_extents(Run& r, int32_t mode, bool* fsd_rebuilt, bool* overflow) {
  kvxudfsr_mount* mp = r.mp;
  *overflow = false;
  if (r.policy != KVXUDFSR_FLUSH_POLICY_PARTIAL || mp->flushAllMetadata == 1) {
    // A full flush laid out a new file; a pending label went with it.
    mp->fsd_rewrite_pending = 0;
    return 0;
  }
  // If an earlier pass already moved the file set descriptor, its pending mark is gone but the
  // blocks are still two places off, so the 2 must be applied again.
  int32_t extra = *fsd_rebuilt ? 2 : 0;
  if (mp->fsd_rewrite_pending) {
    int over = 0;
    const int err = kvxudfsr_rebuild_metadata_extent_list_for_fsd(mp, &over);
    // Cleared before the result is looked at, so a failed or overflowing rebuild is not tried
    // again through this mark.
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
  // Each replacement taken out of the new extent moves the blocks after it
  // one place down; the file set descriptor's copy moved two.
  mp->replace_applied_count = static_cast<uint32_t>(extra);
  const int err = kvxudfsr_rebuild_metadata_extent_list_ex(mp, mp->root_node, mode, &over);
  mp->metadata_extra_blocks = 0;
  // An error that comes with an overflow is dropped: the full flush that follows replaces this
  // list anyway.
  if (!over && err) return err;
  int32_t aed_over = 0;
  if (!over) kvxudfsr_cache_check_metadata_aed(mp, 0, &aed_over, 0);
  *overflow = over || aed_over;
  return 0;
}

// Each pass reads the address again, stages both entries there, then writes and verifies them.
// Failed writes, cache flushes and verifies lead to another pass; the other failures end the loop
// at once.
EntriesEnd write_entries_at_nwa(Run& r, const EntryRules& rules, int* err) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_partition* main = &mp->partition[KVXUDFSR_PART_METADATA];
  kvxudfsr_partition* mirror = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  bool fsd_rebuilt = false;
  for (int32_t pass = 0;; ++pass) {
    // With retries() at 3, passes 0 to 3 run and the fifth round ends here. The last pass's own
    // status is replaced by EIO.
    if (retries() < 0 || pass > retries()) {
      *err = retries() < 0 ? EINVAL : EIO;
      return EntriesEnd::kExhausted;
    }
    uint32_t nwa = 0;
    if ((*err = read_nwa(r, &nwa, rules.nwa)) != 0) return EntriesEnd::kSoft;

    // Remap the replaced blocks of a partial flush into the file's extents.
    bool overflow = false;
    if (rules.rebuild) {
      // Unless the engine keeps it, what an earlier pass did to the file set descriptor is
      // forgotten and the extra shift starts from 0.
      if (!rules.fsd_extra_kept) fsd_rebuilt = false;
      if ((*err = rebuild_extents(r, rules.mode, &fsd_rebuilt, &overflow)) != 0) {
        KVX_LOG(kErr, kModFs, "failed rebuild metadata efe data.\n");
        return EntriesEnd::kFailed;
      }
    } else {
      mp->fsd_rewrite_pending = 0;
    }
    // Once flushAllMetadata is 1, rebuild_extents() returns at once without an overflow, so later
    // passes keep the new layout.
    if (overflow && pass == 0) {
      // The remapped list does not fit: the whole file is written anew.
      mp->flushAllMetadata = 1;
      int tries = 0;
      const auto full = [&](int32_t* write_error) {
        return kvxudfsr_cache_flush_full(mp, r.ctx, nullptr, rules.mode, write_error, 0);
      };
      if (rules.full_flush_retried) {
        *err = retried_node_flush(r, full, &tries);
      } else {
        int32_t write_error = 0;
        *err = full(&write_error);
      }
      if (*err) {
        KVX_LOG(kErr, kModFs, "failed metadata extent flush. do read only mount.\n");
        return EntriesEnd::kFailed;
      }
      KVX_LOG(kWarn, kModFs, "success to metadata extent with status %d. retry:%d\n", 0, tries);
      // The full flush has written blocks of its own, so the address read before it is out of
      // date.
      if ((*err = read_nwa(r, &nwa, rules.nwa)) != 0) return EntriesEnd::kSoft;
    }

    uint32_t prev_main = rules.prev_main, prev_mirror = rules.prev_mirror;
    // After a rollback the new entries point back to no earlier ones and carry no extended
    // attributes, hence the length of 0 in both.
    if (rules.rollback_clears_prev && (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB)) {
      prev_main = prev_mirror = INVALID_LBN;
      main->efe.l_ea = mirror->efe.l_ea = 0;
    }
    const uint32_t new_main = partition_block(mp, nwa);
    // The offset is in sectors and is added before the conversion to blocks.
    const uint32_t new_mirror = partition_block(mp, nwa + kMirrorOffset);
    if ((*err = stage_metadata_entry(r, KVXUDFSR_PART_METADATA, new_main, INVALID_LBN, prev_main, nullptr)) != 0) {
      KVX_LOG(kErr, kModFs, "failed metadata main efe for cluster buffer data. err=%d\n", *err);
      return EntriesEnd::kFailed;
    }
    if ((*err = stage_metadata_entry(r, KVXUDFSR_PART_METADATA_MIRROR, new_mirror, INVALID_LBN, prev_mirror,
                                     nullptr)) != 0) {
      KVX_LOG(kErr, kModFs, "failed metadata mirror efe for cluster buffer data. err=%d\n", *err);
      return EntriesEnd::kFailed;
    }

    const uint32_t main_lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, new_main, nullptr);
    switch (write_verified_cluster(r, main_lsn, nwa, err)) {
      case ClusterStep::kDone:
        // The new locations are taken over only once both entries are verified. After any other
        // ending the mount still names the old ones.
        main->efe_loc = new_main;
        mirror->efe_loc = new_mirror;
        return EntriesEnd::kDone;
      case ClusterStep::kSlot:
        return EntriesEnd::kSoft;
      case ClusterStep::kWrite:
        if (rules.write_needs_room) {
          // A separate variable, so that *err keeps the status of the write. A full track ends the
          // loop at once, as another pass would find no room either.
          int room_err = *err;
          if (!track_has_room(r, &room_err)) return EntriesEnd::kExhausted;
        }
        KVX_LOG(kWarn, kModFs, "failed to flush metadata FE with status %d. \n", *err);
        // The failed cluster may still be staged for this address; the next pass stages the
        // entries afresh.
        kvxudfsr_clear_all_clusters(mp);
        break;
      case ClusterStep::kSync:
      case ClusterStep::kVerify:
        // The write itself went through but the entries are not proved good, so the next pass
        // stages and writes both again.
        break;
    }
  }
}

// Changes only the descriptors in memory; they reach the disc with the next flush_sequence().
void take_new_metadata_location(kvxudfsr_mount* mp) {
  auto& bitmap = mp->vds.pd.contents_use.phd.unalloc_space_table;
  std::memset(&bitmap, 0, sizeof bitmap);
  mp->vds.pmap.type2_metadata.alloc_unit_size = mp->partition[KVXUDFSR_PART_METADATA].alloc_unit_size;
}

// Prepares the descriptors in memory for the track in last_written_slot, which counts from 0. Each
// call raises the sequence numbers and the map count, so a caller whose write fails must restore
// the old values, as write_new_track_sequence() does.
void describe_new_track(kvxudfsr_mount* mp) {
  kvxudfsr_vds& v = mp->vds;
  const uint32_t slot = mp->last_written_slot;
  v.pvd.vds_num = static_cast<uint16_t>(v.pvd.vds_num + 1);
  char text[31] = {};
  // Slot 1 gives "JEXFS VOL02".
  std::snprintf(text, sizeof text, "%s%02u", kNewVolumeId, slot + 1);
  std::memset(v.pvd.vol_id, 0, sizeof v.pvd.vol_id);
  v.pvd.vol_id[0] = static_cast<char>(kCs0);
  std::memcpy(v.pvd.vol_id + 1, text, std::strlen(text));
  // The last byte of the field holds the used length including the compression ID: 11 characters
  // give 12.
  v.pvd.vol_id[sizeof v.pvd.vol_id - 1] = static_cast<char>(std::strlen(text) + 1);
  struct timespec now {};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &v.pvd.time);
  v.pmap.type2_metadata.vol_seq_num = static_cast<uint16_t>(v.pmap.type2_metadata.vol_seq_num + 1);
  const uint32_t old_maps = v.lvd.n_pm;
  // One type 1 map for each slot up to this one, plus the metadata map. For slot 1 that is two
  // type 1 maps and one metadata map, which matches n_pm going from 2 to 3.
  v.lvd.mt_l = slot * UDF_PART_MAP_TYPE1_LEN + UDF_PART_MAP_METADATA_LEN + UDF_PART_MAP_TYPE1_LEN;
  v.lvd.n_pm = old_maps + 1;
  // Entry i - 1 maps partition 0 of volume i. Both the loop and the count below stop at
  // KVXUDFSR_MAX_SLOTS, the limit of the array.
  for (uint32_t i = 1; i <= old_maps && i <= KVXUDFSR_MAX_SLOTS; ++i)
    v.pmap.type1[i - 1] = part_map_type1{UDF_PART_MAP_TYPE1, UDF_PART_MAP_TYPE1_LEN, static_cast<uint16_t>(i), 0};
  mp->n_type1_maps = std::min<uint32_t>(old_maps, KVXUDFSR_MAX_SLOTS);
  kvxudfsr_init_regid(mp, &v.pvd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  kvxudfsr_init_regid(mp, &v.iuvd.lv_imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  kvxudfsr_init_regid(mp, &v.pd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  kvxudfsr_init_regid(mp, &v.lvd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  kvxudfsr_init_regid(mp, &v.iuvd.imp_id, KVXUDFSR_REGID_LV_INFO);
  kvxudfsr_init_regid(mp, &v.pmap.type2_metadata.id, KVXUDFSR_REGID_METADATA_PART);
}

// Reads the whole record, changes the fields that differ and writes it back, so the other fields
// keep their values. A failed read or write returns EIO and is told apart by the two optional
// outputs; a label that cannot be decoded returns EINVAL and sets neither.
int record_cartridge_memory(Run& r, bool* read_failed, int* write_err) {
  kvxudfsr_mount* mp = r.mp;
  if (read_failed) *read_failed = false;
  if (write_err) *write_err = 0;
  std::vector<uint8_t> raw(KVXUDFSR_CM_RECORD_SIZE, 0);
  int err = kvxudfsr_read_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, 0, r.ctx, r.mounting);
  if (err) {
    KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed on metadata flush err = %d\n", err);
    if (read_failed) *read_failed = true;
    return EIO;
  }
  auto* rec = reinterpret_cast<wqd_attribute_data*>(raw.data());
  // Text label: the file set descriptor's volume identifier in 16-bit units.
  const auto* id = reinterpret_cast<const uint8_t*>(mp->fsd.logvol_id);
  // The last byte of the identifier is its used length; 0 means no name and gives an empty label.
  const uint8_t id_len = id[sizeof mp->fsd.logvol_id - 1];
  uint16_t units[128] = {};
  const int n = id_len ? udf_UncompressUnicode(std::min<int>(id_len, 127), id, units) : 0;
  if (n < 0) {
    KVX_LOG(kErr, kModFs, "could not uncompress unicode - invalid compressionID=%d", id[0]);
    return EINVAL;
  }
  uint16_t label[kLabelUnits] = {};
  // Cut to 80 units. A shorter name leaves zeros behind it, so nothing of a longer old label
  // remains.
  std::memcpy(label, units, sizeof(uint16_t) * std::min<uint32_t>(static_cast<uint32_t>(n), kLabelUnits));
  refresh(mp, rec->label, label, KVXUDFSR_CM_BIT_LABEL);
  uint32_t files = 0, dirs = 0;
  kvxudfsr_cache_get_object_count(mp, 1, &files, &dirs);
  refresh(mp, &rec->a1503, files, KVXUDFSR_CM_BIT_1503);
  refresh(mp, &rec->a1504, dirs, KVXUDFSR_CM_BIT_1504);
  uint32_t total = 0, free_blocks = 0;
  // If the sizes cannot be read, the record keeps its old ones and the run goes on.
  if (kvxudfsr_get_volume_size_info(mp, r.ctx, &total, &free_blocks, nullptr, nullptr, 0) == 0) {
    refresh(mp, &rec->a1501, uint64_t{total} * mp->logical_block_size, KVXUDFSR_CM_BIT_1501);
    refresh(mp, &rec->a1502, uint64_t{free_blocks} * mp->logical_block_size, KVXUDFSR_CM_BIT_1502);
  }
  // Names the slot and the metadata file's main entry, so the record must be made after the new
  // entry location has been taken over.
  refresh(mp, &rec->vuvi.vuvi_word,
          kvxudfsr_make_vuvi(mp->last_written_slot, mp->partition[KVXUDFSR_PART_METADATA].efe_loc),
          KVXUDFSR_CM_BIT_VUVI);
  // Held just for the read of the next unique ID, not during the slow attribute write.
  pthread_mutex_lock(&mp->lvid_mutex);
  const uint64_t next = mp->lvid._lvid_use.unique_id;
  pthread_mutex_unlock(&mp->lvid_mutex);
  refresh(mp, &rec->vuvi.last_unique_id, kvxudfsr_cm_unique_id_word(next), KVXUDFSR_CM_BIT_VUVI);
  err = kvxudfsr_write_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, r.ctx, r.mounting);
  if (err) {
    KVX_LOG(kErr, kModFs, "WRITE ATTRIBUTE failed on metadata flush err = %d\n", err);
    if (write_err) *write_err = err;
    return EIO;
  }
  return 0;
}

// Ends a run whose metadata is written. The cartridge memory comes after the integrity descriptor
// and the device sync, so a failure in those leaves the old record in place.
int finish(Run& r, const Ending& how) {
  kvxudfsr_mount* mp = r.mp;
  int err = 0;
  if (r.close) {
    err = kvxudfsr_update_session(mp, r.ctx, KVXUDFSR_SESSION_CLOSE);
    if (err) {
      KVX_LOG(kWarn, kModFs, "failed to write lvid with status %d. \n", err);
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
    if (how.stops_drive) {
      err = kvxudfsr_start_stop_unit(mp->devvp, 0, r.ctx);
      if (err) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        return leave(r, Way::kSoft, err);
      }
    }
  } else {
    // Written, and left open.
    err = retried_step([&] { return kvxudfsr_flush_lvid(mp, 0, r.ctx, how.lvid_media); },
                       "failed to write vds with status %d. \n");
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      // When writing the integrity descriptor keeps failing, the volume becomes read-only unless
      // disc_change_guard is set; then the run ends softly and the volume stays writable.
      if (!mp->disc_change_guard) {
        KVX_LOG(kErr, kModFs, how.retry_over, retries());
        return leave(r, Way::kFatal, err);
      }
      return leave(r, Way::kSoft, err);
    }
  }
  // Only a failure counts here; the null pointer means that the answer about room is not wanted.
  err = kvxudfsr_check_media_resources(mp, r.mounting, r.ctx, nullptr);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return leave(r, Way::kSoft, err);
  }
  struct timespec end {};
  nanotime(&end);
  KVX_LOG(kDebg, kModFs, "( uint32_t )end.tv_sec=%u\n", static_cast<uint32_t>(end.tv_sec));
  KVX_LOG(kDebg, kModFs, "( uint32_t )end.tv_nsec=%u\n", static_cast<uint32_t>(end.tv_nsec));
  if (mp->devvp && mp->host_mount) {
    err = VNOP_FSYNC(mp->devvp, (r.flags & KVXUDFSR_FLUSH_WAIT) ? kMntWait : 0, r.ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
  }
  if (how.rewritable && r.defect_map == 1) {
    // A failure is only logged, and `err` is overwritten by the cartridge-memory step below.
    err = kvxudfsr_make_defect_map(mp, r.ctx, r.mounting);
    if (err) KVX_LOG(kErr, kModFs, "can't make defect map. err = %d\n", err);
  }
  // What the cartridge memory could not take fails the run where its rule
  // says so: its callers learn that the record is stale.
  bool read_failed = false;
  int write_err = 0;
  err = record_cartridge_memory(r, &read_failed, &write_err);
  switch (how.cm) {
    case CartridgeMemory::kFails:
      break;
    case CartridgeMemory::kReadOrWriteOk:
      // EIO stands for a failed read or write of the record, so only the undecodable label still
      // fails the run.
      if (err == EIO) err = 0;
      break;
    case CartridgeMemory::kReadOk:
      if (read_failed) err = 0;
      // A failed write is passed on with its own status in place of the general EIO.
      if (write_err) err = write_err;
      break;
  }
  if (err) return leave(r, Way::kSoft, err);
  // Only a closing run copies the descriptors to the management cache, and the copy's outcome does
  // not change the result.
  if (r.close && mp->fsmanage_cache_handle != -1) {
    if (how.rewritable)
      kvxudfsr_flush_descriptor_to_fscache_file_re(mp, r.ctx);
    else
      kvxudfsr_flush_descriptor_to_fscache_file(mp, r.ctx);
  }
  return leave(r, Way::kSuccess, 0);
}

}  // namespace kvxudfsr::flush

// Clears the marks in the same two trees that dirty_nodes() counts, so a later run finds no
// changed node there until something changes again. It takes no node lock itself.
extern "C" void kvxudfsr_flush_forget_written_marks(struct kvxudfsr_mount* mp) {
  if (mp == nullptr) return;
  kvxudfsr::flush::clean_written(mp->root_node);
  kvxudfsr::flush::clean_written(mp->shadow_node);
}
