/*
 * Carries out the stages shared by the flushes around a disc switch: it locks the tree, flushes
 * nodes, writes the metadata entries and descriptors with retries, and brings the cartridge memory
 * up to date. A Run carries the mount, the context and the options from stage to stage, while
 * results such as entry locations and the sync state are kept in the mount. The local cache is
 * opened before the tree is locked, and the cartridge memory is recorded after the entries because
 * it uses their location. Once the tree is held, a run has to end in leave(), which unlocks it;
 * before that, early_return() is the way out.
 */
#include "flush_new_track_steps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include "cm_internal.h"
#include "disc_access.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/efe.h"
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

namespace kvxudfsr::newtrack {

namespace {

// The wait for the tree lock when the caller did not ask to wait; with the wait flag there is no
// limit.
constexpr int32_t kTreeLockMs = 500;
constexpr uint32_t kTrackCacheItem = 3;
// Together with the mirror offset this makes one verify cover both entries: the main one in
// sectors 0 to 15 from the write position, the mirror in 16 to 31.
constexpr uint32_t kVerifySectors = 32;
constexpr uint32_t kMirrorOffset = 16;
constexpr uint32_t kLabelUnits = 80;
constexpr int kMntWait = 1;

// The signed result lets the retry loops recognise a negative limit, which they answer with EINVAL
// without trying anything.
int32_t retries() { return static_cast<int32_t>(g_kvxudfsr_max_write_meta_retry); }

// Block of the physical partition at sector `lsn`; INVALID_LBN before it.
uint32_t partition_block(const kvxudfsr_mount* mp, uint32_t lsn) {
  // An unset sector size counts as 1 and the ratio is never below 1, so neither division can be by
  // zero. With 4096-byte blocks and 512-byte sectors there are 8 sectors to a block, and a sector
  // 80 past the partition start is block 10.
  const uint32_t ss = mp->logical_sector_size ? mp->logical_sector_size : 1;
  const uint32_t per_block = std::max<uint32_t>(mp->logical_block_size / ss, 1);
  return lsn < mp->first_physical_lsn ? INVALID_LBN : (lsn - mp->first_physical_lsn) / per_block;
}

// The NWA of track 1 of the last written disc.
int read_nwa(Run& r, uint32_t* nwa) {
  kvxudfsr_mount* mp = r.mp;
  uint8_t item = kTrackCacheItem;
  int err = 0;
  if (drive_ioctl(mp, kWqdioScsiCacheCheck, &item, r.ctx) != 0) {
    // The lock is held through the track read as well, so the disc loaded here cannot be swapped
    // in between.
    DiscLock lock(mp);
    err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
    // A result of 1 from the disc change is accepted like 0; other values are failures.
    if (err != 0 && err != 1) {
      lock.unlock();
      KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
      return err;
    }
    err = kvxudfsr_read_track_information(mp, 1, nwa, nullptr, nullptr, r.ctx, 1);
  } else {
    err = kvxudfsr_read_track_information(mp, 1, nwa, nullptr, nullptr, r.ctx, 1);
  }
  if (err != 0) KVX_LOG(kWarn, kModFs, "failed to read track info with status %d. \n", err);
  return err;
}

// Prepares one metadata entry from the partition's extent list. The caller pushes both entries to
// the disc together afterwards, when it flushes the cluster buffer.
int stage_entry(Run& r, int which, uint32_t lbn, uint32_t prev_loc) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_partition* part = &mp->partition[which];
  const uint32_t bs = mp->logical_block_size;
  // The sum is 64 bits wide because the extents together can exceed what a single 32-bit length
  // holds.
  uint64_t total = 0;
  for (auto* e = TAILQ_FIRST(&part->extent_list.entries); e; e = TAILQ_NEXT(e, link)) total += EXTENT_LENGTH(e->extent.len);
  extended_file_entry& efe = part->efe;
  efe.inf_len = efe.object_size = total;
  part->length = total;
  // Rounds up to whole blocks: with 4096-byte blocks, 4097 bytes count as 2.
  efe.logblks_rec = (total + bs - 1) / bs;
  struct timespec now {};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &efe.mtime);
  efe.atime = efe.attrtime = efe.mtime;
  return kvxudfsr_flush_extended_file_entry(mp, KVXUDFSR_PART_PHYSICAL, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                            &part->extent_list, r.ctx, nullptr, INVALID_LBN, nullptr, prev_loc,
                                            which == KVXUDFSR_PART_METADATA_MIRROR ? 1 : 0);
}

// Rebuilds the metadata extent list around the blocks a partial flush
// replaced; *overflow when the list no longer fits the entry.
int rebuild_extents(Run& r, bool* overflow) {
  kvxudfsr_mount* mp = r.mp;
  *overflow = false;
  // The FSD replacement is worked into the list first, and the two blocks it adds are then
  // announced to the general rebuild through the mount.
  int32_t extra = 0;
  if (mp->fsd_rewrite_pending) {
    int over = 0;
    const int err = kvxudfsr_rebuild_metadata_extent_list_for_fsd(mp, &over);
    mp->fsd_rewrite_pending = 0;
    if (err != 0) return err;
    // An overflow is reported as success with the flag set, because the caller can still recover
    // by writing all metadata.
    if (over) {
      *overflow = true;
      return 0;
    }
    extra = 2;
  }
  int over = 0;
  mp->metadata_extra_blocks = extra;
  mp->replace_applied_count = static_cast<uint32_t>(extra);
  const int err = kvxudfsr_rebuild_metadata_extent_list_ex(mp, mp->root_node, 1, &over);
  // The extra block count applies to this one rebuild and is reset at once, so that a later one
  // does not start with it.
  mp->metadata_extra_blocks = 0;
  // An overflow outranks the error code, since it has a fallback and a plain error has none. The
  // further check below is made only when the list fitted.
  if (!over && err != 0) return err;
  int32_t aed_over = 0;
  if (!over) kvxudfsr_cache_check_metadata_aed(mp, 0, &aed_over, 0);
  *overflow = over || aed_over;
  return 0;
}

// Copies `value` into a record field, marking `bit` when it changes.
template <typename T>
void refresh(kvxudfsr_mount* mp, void* field, const T& value, uint32_t bit) {
  if (std::memcmp(field, &value, sizeof value) == 0) return;
  std::memcpy(field, &value, sizeof value);
  mp->cm_update_flags |= bit;
}

}  // namespace

// The common exit once the tree is locked. A fatal failure makes the mount read-only, but not
// while mounting, where the error is only returned.
int leave(Run& r, Way way, int err) {
  kvxudfsr_mount* mp = r.mp;
  if (way == Way::kFatal && !r.mounting) {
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
  // Zero tells the buffer flush command that there is no recent flush to wait for, so the settling
  // window does not apply after this run.
  mp->vol_last_partial_flush_time = 0;
  // The locks go after the state and the flush time have been set, so whoever gets the tree next
  // finds both settled.
  kvxudfsr_cache_unlock_all_nodes(mp);
  if (r.close) mp->fscache_incoherent = 0;
  KVX_LEAVE();
  return err;
}

// For exits at which the tree is not held: it drops the local cache and sets the state, but
// touches neither the locks nor the recorded flush time.
int early_return(Run& r, int err) {
  if (r.mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(r.mp, 0, r.ctx);
  r.mp->sync_state = err ? KVXUDFSR_SYNC_FAILED : KVXUDFSR_SYNC_IDLE;
  KVX_LEAVE();
  return err;
}

int open_local_cache(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  mp->cluster_cache_next = 0;
  // A cache left open by an earlier run is dropped first, so the new one does not start on top of
  // an old handle.
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 1, r.ctx);
  const int err = kvxudfsr_cache_local_cache_open(mp, KVXUDFSR_LOCAL_CACHE_OPEN_MODE, r.ctx);
  if (err != 0) KVX_LOG(kErr, kModFs, "kvxudfsr_cache_local_cache_open is failed err=%d\n", err);
  return err;
}

// The tree is held on return only when the result is 0 and read_only is false. A read-only mount
// takes the lock and gives it straight back, and the caller must then stop.
int lock_tree(Run& r, bool* read_only) {
  kvxudfsr_mount* mp = r.mp;
  *read_only = mp->read_only != 0 || (mp->host_mount != nullptr && (vfs_flags(mp->host_mount) & MNT_RDONLY) != 0);
  const int err =
      kvxudfsr_cache_lock_all_nodes(mp, (r.flags & KVXUDFSR_FLUSH_WAIT) ? KVXUDFSR_NO_TIME_LIMIT : kTreeLockMs);
  if (err != 0) {
    KVX_LOG(kInfo, kModFs, "kvxudfsr_cache_lock_all_nodes() seems to be timed out.status=%d\n", err);
    return err;
  }
  if (*read_only) kvxudfsr_cache_unlock_all_nodes(mp);
  return 0;
}

// Tries again only when a write failed and the track still has room. Other errors would not be
// cured by another attempt and are returned at once.
int retried_node_flush(Run& r, int32_t mode, int32_t keep_dirty, int32_t* grew, int* tries) {
  kvxudfsr_mount* mp = r.mp;
  for (int32_t c = 0;; ++c) {
    *tries = c;
    if (retries() < 0) return EINVAL;
    int32_t write_error = 0;
    const int err = kvxudfsr_cache_flush(mp, r.ctx, grew, nullptr, mode, &write_error, keep_dirty);
    if (err == 0) return 0;
    if (!write_error) {
      KVX_LOG(kNoti, kModFs, "failed to metadata extent with status %d. retry:%d\n", err, c);
      return err;
    }
    uint32_t remaining = 0;
    const int terr = kvxudfsr_read_track_information(mp, 1, nullptr, &remaining, nullptr, r.ctx, 0);
    if (terr != 0) {
      KVX_LOG(kErr, kModFs, "read_track_information fail %d \n", terr);
      return terr;
    }
    // With no sectors left a retry cannot succeed, so the original write error is returned and not
    // the result of the track query.
    if (remaining == 0) {
      KVX_LOG(kErr, kModFs, "remain_sector_size = 0 \n");
      return err;
    }
    KVX_LOG(kWarn, kModFs, "failed to metadata extent with status %d. retry:%d\n", err, c);
    // The limit counts retries, not attempts: a limit of 3 allows four flushes, numbered 0 to 3.
    if (c + 1 > retries()) return err;
  }
}

// Runs the attempt once plus the allowed retries and returns the last error. The text is a printf
// format that receives the error as its one integer.
template <typename Attempt>
static int retried(Attempt attempt, const char* what) {
  if (retries() < 0) return EINVAL;
  int err = 0;
  for (int32_t c = 0; c <= retries(); ++c) {
    if ((err = attempt()) == 0) return 0;
    KVX_LOG(kWarn, kModFs, what, err);
  }
  return err;
}

int retried_vds_flush(Run& r, int finish_disc) {
  return retried(
      [&] {
        int skipped = 0;
        return kvxudfsr_flush_vds(r.mp, &skipped, r.ctx, finish_disc);
      },
      "failed to write vds with status %d. \n");
}

int retried_lvid_flush(Run& r) {
  return retried([&] { return kvxudfsr_flush_lvid(r.mp, 0, r.ctx, 1); }, "failed to write vds with status %d. \n");
}

// Each pass asks for the write position again and prepares both entries anew, because a failed
// write may have used up blocks that cannot be rewritten. A soft failure means that the position
// could not be read or the disc not loaded.
int write_metadata_entries(Run& r, const EntryPlacement& where, bool* soft) {
  kvxudfsr_mount* mp = r.mp;
  *soft = false;
  for (int32_t pass = 0;; ++pass) {
    // When the passes are used up the answer is EIO, whatever error the last one met.
    if (retries() < 0 || pass > retries()) return retries() < 0 ? EINVAL : EIO;
    uint32_t nwa = 0;
    int err = read_nwa(r, &nwa);
    if (err != 0) {
      *soft = true;
      return err;
    }
    bool overflow = false;
    // Once all metadata is being written there are no replaced blocks to work in. This also keeps
    // later passes from rebuilding after the overflow fallback below has set the flag.
    if (where.rebuild_extents && mp->flushAllMetadata != 1) {
      err = rebuild_extents(r, &overflow);
      if (err != 0) {
        KVX_LOG(kErr, kModFs, "failed rebuild metadata efe data.\n");
        return err;
      }
    } else {
      mp->fsd_rewrite_pending = 0;
    }
    // The list is too long for the entry, so all metadata is written afresh to get a shorter one.
    if (overflow && pass == 0) {
      mp->flushAllMetadata = 1;
      int tries = 0;
      int32_t write_error = 0;
      err = kvxudfsr_cache_flush_full(mp, r.ctx, nullptr, 1, &write_error, 0);
      if (err != 0) {
        KVX_LOG(kErr, kModFs, "failed metadata extent flush. do read only mount.\n");
        return err;
      }
      KVX_LOG(kWarn, kModFs, "success to metadata extent with status %d. retry:%d\n", 0, tries);
      // The full flush has moved the write position, so the address read before it is stale.
      if ((err = read_nwa(r, &nwa)) != 0) {
        *soft = true;
        return err;
      }
    }
    const uint32_t new_main = partition_block(mp, nwa);
    const uint32_t new_mirror = partition_block(mp, nwa + kMirrorOffset);
    if ((err = stage_entry(r, KVXUDFSR_PART_METADATA, new_main, where.prev_main)) != 0) {
      KVX_LOG(kErr, kModFs, "failed metadata main efe for cluster buffer data. err=%d\n", err);
      return err;
    }
    if ((err = stage_entry(r, KVXUDFSR_PART_METADATA_MIRROR, new_mirror, where.prev_mirror)) != 0) {
      KVX_LOG(kErr, kModFs, "failed metadata mirror efe for cluster buffer data. err=%d\n", err);
      return err;
    }
    const uint32_t main_lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, new_main, nullptr);
    {
      // Each block holds its own slot lock, so the disc is released between writing and verifying
      // and is selected again for the second step.
      SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
      if (slot.error() != 0) {
        *soft = true;
        return slot.error();
      }
      err = kvxudfsr_flush_cluster_buffer(mp, main_lsn, 1, r.ctx);
      if (err != 0) {
        slot.unlock();
        KVX_LOG(kWarn, kModFs, "failed to flush metadata FE with status %d. \n", err);
        // The staged data was meant for addresses of this pass. It is dropped so that the next
        // pass does not write it along with the newly prepared entries.
        kvxudfsr_clear_all_clusters(mp);
        continue;
      }
      // The drive cache is emptied before the verify, so that the check concerns the medium and
      // not data still waiting in the drive.
      err = kvxudfsr_sync_drive_cache(mp, r.ctx);
      if (err != 0) {
        KVX_LOG(kWarn, kModFs, "failed to sync cache with status %d. \n", err);
        continue;
      }
    }
    {
      SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
      if (slot.error() != 0) {
        *soft = true;
        return slot.error();
      }
      err = kvxudfsr_verify_range(mp->devvp, nwa, kVerifySectors, r.ctx, mp);
      if (err != 0) {
        KVX_LOG(kWarn, kModFs, "failed to verify range with status %d. Lsn=%d,LenSects=%d\n", err, nwa,
                kVerifySectors);
        continue;
      }
    }
    // The mount learns the new locations only after the verify has passed, so a failed pass leaves
    // the old ones in force.
    mp->partition[KVXUDFSR_PART_METADATA].efe_loc = new_main;
    mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc = new_mirror;
    return 0;
  }
}

// To be called after the entries were written, so that the next descriptor flush carries the new
// allocation unit size and an empty unallocated space table.
void take_new_metadata_location(kvxudfsr_mount* mp) {
  auto& bitmap = mp->vds.pd.contents_use.phd.unalloc_space_table;
  std::memset(&bitmap, 0, sizeof bitmap);
  mp->vds.pmap.type2_metadata.alloc_unit_size = mp->partition[KVXUDFSR_PART_METADATA].alloc_unit_size;
}

int check_resources_and_sync(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  int err = kvxudfsr_check_media_resources(mp, r.mounting, r.ctx, nullptr);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  struct timespec end {};
  nanotime(&end);
  KVX_LOG(kDebg, kModFs, "( uint32_t )end.tv_sec=%u\n", static_cast<uint32_t>(end.tv_sec));
  KVX_LOG(kDebg, kModFs, "( uint32_t )end.tv_nsec=%u\n", static_cast<uint32_t>(end.tv_nsec));
  // The sync needs both the device and the host mount; without either, it is skipped and the
  // result stays 0. The wait flag decides whether it waits for the writes to finish.
  if (mp->devvp && mp->host_mount) {
    err = VNOP_FSYNC(mp->devvp, (r.flags & KVXUDFSR_FLUSH_WAIT) ? kMntWait : 0, r.ctx);
    if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  }
  return err;
}

// Reads the record, changes the fields that differ and writes it back. A failed read skips the
// update and returns 0, so it does not fail the flush, while a failed write is returned.
int record_cartridge_memory(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  std::vector<uint8_t> raw(KVXUDFSR_CM_RECORD_SIZE, 0);
  int err = kvxudfsr_read_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, 0, r.ctx, r.mounting);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed on metadata flush err = %d\n", err);
    return 0;
  }
  auto* rec = reinterpret_cast<wqd_attribute_data*>(raw.data());
  const auto* id = reinterpret_cast<const uint8_t*>(mp->fsd.logvol_id);
  // The last byte holds the label's length, and zero means no label. It is clamped to 127 below
  // because no more bytes than that come before it.
  const uint8_t id_len = id[sizeof mp->fsd.logvol_id - 1];
  uint16_t units[128] = {};
  const int n = id_len ? udf_UncompressUnicode(std::min<int>(id_len, 127), id, units) : 0;
  if (n < 0) {
    KVX_LOG(kErr, kModFs, "could not uncompress unicode - invalid compressionID=%d", id[0]);
    return EINVAL;
  }
  // The buffer starts as zeros, so a shorter new label also clears the tail of a longer old one.
  // Labels over 80 units are cut.
  uint16_t label[kLabelUnits] = {};
  std::memcpy(label, units, sizeof(uint16_t) * std::min<uint32_t>(static_cast<uint32_t>(n), kLabelUnits));
  refresh(mp, rec->label, label, KVXUDFSR_CM_BIT_LABEL);
  uint32_t files = 0, dirs = 0;
  kvxudfsr_cache_get_object_count(mp, 1, &files, &dirs);
  refresh(mp, &rec->a1503, files, KVXUDFSR_CM_BIT_1503);
  refresh(mp, &rec->a1504, dirs, KVXUDFSR_CM_BIT_1504);
  uint32_t total = 0, free_blocks = 0;
  // If the sizes cannot be determined, the two size fields keep their old values. The products are
  // 64-bit: 2,097,152 blocks of 4096 bytes are 8 GiB, too much for 32 bits.
  if (kvxudfsr_get_volume_size_info(mp, r.ctx, &total, &free_blocks, nullptr, nullptr, 0) == 0) {
    refresh(mp, &rec->a1501, uint64_t{total} * mp->logical_block_size, KVXUDFSR_CM_BIT_1501);
    refresh(mp, &rec->a1502, uint64_t{free_blocks} * mp->logical_block_size, KVXUDFSR_CM_BIT_1502);
  }
  refresh(mp, &rec->vuvi.vuvi_word,
          kvxudfsr_make_vuvi(mp->last_written_slot, mp->partition[KVXUDFSR_PART_METADATA].efe_loc),
          KVXUDFSR_CM_BIT_VUVI);
  // The mutex is held just long enough to copy the ID, not during the drive command that follows.
  pthread_mutex_lock(&mp->lvid_mutex);
  const uint64_t next = mp->lvid._lvid_use.unique_id;
  pthread_mutex_unlock(&mp->lvid_mutex);
  refresh(mp, &rec->vuvi.last_unique_id, kvxudfsr_cm_unique_id_word(next), KVXUDFSR_CM_BIT_VUVI);
  err = kvxudfsr_write_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, r.ctx, r.mounting);
  if (err != 0) KVX_LOG(kErr, kModFs, "WRITE ATTRIBUTE failed on metadata flush err = %d\n", err);
  return err;
}

}  // namespace kvxudfsr::newtrack
