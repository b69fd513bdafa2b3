// The metadata flush engine of a write-once volume. One run writes, in this
// order: the changed node entries and directories (a new extent of the
// metadata file), the metadata file's own entries at the next writable
// address, the descriptor sequence when it is linked, the integrity
// descriptor, and the cartridge-memory record. A write that keeps failing
// after its retries leaves the volume read-only, so what a finished run
// reported written stays the last consistent state on the disc.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include "cm_internal.h"
#include "disc_access.h"
#include "drive_calls.h"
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
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/unicode.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

constexpr int32_t kTreeLockMs = 500;
constexpr uint32_t kTrackCacheItem = 3;
constexpr uint32_t kVerifySectors = 32;
constexpr uint32_t kMirrorOffset = 16;
constexpr uint32_t kLabelUnits = 80;  // 160-byte text label of attribute 0803h
constexpr int kMntWait = 1;

enum class Way { kSuccess, kSoft, kFatal };

struct Run {
  kvxudfsr_mount* mp;
  vfs_context* ctx;
  uint32_t flags;
  int32_t close;
  int32_t flush_mode;
  int32_t mounting;
  int32_t policy;
};

int32_t retries() { return static_cast<int32_t>(g_kvxudfsr_max_write_meta_retry); }

bool partition_relative(const kvxudfsr_mount* mp, uint32_t lsn, uint32_t* lbn) {
  const uint32_t per_block = mp->logical_block_size / (mp->logical_sector_size ? mp->logical_sector_size : 1);
  if (lsn < mp->first_physical_lsn) {
    *lbn = INVALID_LBN;
    return false;
  }
  *lbn = (lsn - mp->first_physical_lsn) / (per_block ? per_block : 1);
  return true;
}

// Every way out from the local cache open on.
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

// A return before the run holds the tree (steps of the vnode pass and the
// tree lock) or after the read-only check: the local cache file opened for
// this run goes again.
int early_return(Run& r, int err) {
  if (r.mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(r.mp, 0, r.ctx);
  r.mp->sync_state = err ? KVXUDFSR_SYNC_FAILED : KVXUDFSR_SYNC_IDLE;
  KVX_LEAVE();
  return err;
}

// The node-cache flush, retried while it reports a write error and the
// track still has room.
template <typename Attempt>
int retried_node_flush(Run& r, Attempt attempt, int* tries) {
  int err = 0;
  for (int32_t c = 0;; ++c) {
    *tries = c;
    if (retries() < 0) return EINVAL;
    int32_t write_error = 0;
    err = attempt(&write_error);
    if (err == 0) return 0;
    if (!write_error) {
      KVX_LOG(kNoti, kModFs, "failed to metadata extent with status %d. retry:%d\n", err, c);
      return err;
    }
    uint32_t remaining = 0;
    const int terr = kvxudfsr_read_track_information(r.mp, 1, nullptr, &remaining, nullptr, r.ctx, 0);
    if (terr) {
      KVX_LOG(kErr, kModFs, "read_track_information fail %d \n", terr);
      return terr;
    }
    if (remaining == 0) {
      KVX_LOG(kErr, kModFs, "remain_sector_size = 0 \n");
      return err;
    }
    KVX_LOG(kWarn, kModFs, "failed to metadata extent with status %d. retry:%d\n", err, c);
    if (c + 1 > retries()) return err;
  }
}

// A write step retried up to the tunable; `what` is logged per failure.
template <typename Attempt>
int retried_step(Attempt attempt, const char* what) {
  if (retries() < 0) return EINVAL;
  int err = 0;
  for (int32_t c = 0; c <= retries(); ++c) {
    err = attempt();
    if (err == 0) return 0;
    KVX_LOG(kWarn, kModFs, what, err);
  }
  return err;
}

int close_session_retried(Run& r) {
  return retried_step([&] { return kvxudfsr_update_session(r.mp, r.ctx, KVXUDFSR_SESSION_CLOSE); },
                      "failed to write lvid with status %d. \n");
}

// The next writable address of the UDF track, on the last written disc.
int read_nwa(Run& r, uint32_t* nwa, bool* soft) {
  kvxudfsr_mount* mp = r.mp;
  *soft = false;
  uint8_t item = kTrackCacheItem;
  int err = 0;
  if (drive_ioctl(mp, kWqdioScsiCacheCheck, &item, r.ctx) == ENODATA) {
    DiscLock lock(mp);
    err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
    if (err) {
      lock.unlock();
      KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
      *soft = true;
      return err;
    }
    err = kvxudfsr_read_track_information(mp, 1, nwa, nullptr, nullptr, r.ctx, 1);
  } else {
    err = kvxudfsr_read_track_information(mp, 1, nwa, nullptr, nullptr, r.ctx, 1);
  }
  if (err) {
    KVX_LOG(kWarn, kModFs, "failed to read track info with status %d. \n", err);
    *soft = true;
  }
  return err;
}

// Writes the entry of one metadata file (main or mirror) at `lbn` of the
// physical partition into the write clusters.
int stage_metadata_entry(Run& r, int which, uint32_t lbn, uint32_t prev_loc) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_partition* part = &mp->partition[which];
  const uint32_t bs = mp->logical_block_size;
  uint64_t total = 0;
  for (auto* e = TAILQ_FIRST(&part->extent_list.entries); e; e = TAILQ_NEXT(e, link))
    total += EXTENT_LENGTH(e->extent.len);
  extended_file_entry& efe = part->efe;
  efe.inf_len = efe.object_size = total;
  part->length = total;
  efe.logblks_rec = (total + bs - 1) / bs;
  struct timespec now {};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &efe.mtime);
  efe.atime = efe.attrtime = efe.mtime;
  return kvxudfsr_flush_extended_file_entry(mp, KVXUDFSR_PART_PHYSICAL, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                            &part->extent_list, r.ctx, nullptr, INVALID_LBN, nullptr, prev_loc,
                                            which == KVXUDFSR_PART_METADATA_MIRROR ? 1 : 0);
}

// Puts `value` into a field of the packed cartridge-memory record (of the
// same size), marking `bit` for writing when it changes.
template <typename T>
void refresh(kvxudfsr_mount* mp, void* field, const T& value, uint32_t bit) {
  if (std::memcmp(field, &value, sizeof value) == 0) return;
  std::memcpy(field, &value, sizeof value);
  mp->cm_update_flags |= bit;
}

// The cartridge-memory record of the volume as the flush leaves it.
int record_cartridge_memory(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  std::vector<uint8_t> raw(KVXUDFSR_CM_RECORD_SIZE, 0);
  int err = kvxudfsr_read_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, 0, r.ctx, r.mounting);
  if (err) {
    KVX_LOG(kErr, kModFs, "READ ATTRIBUTE failed on metadata flush err = %d\n", err);
    return EIO;
  }
  auto* rec = reinterpret_cast<wqd_attribute_data*>(raw.data());
  // Text label: the file set descriptor's volume identifier in 16-bit units.
  const uint8_t* id = reinterpret_cast<const uint8_t*>(mp->fsd.logvol_id);
  const uint8_t id_len = id[sizeof mp->fsd.logvol_id - 1];
  std::vector<uint16_t> units;
  try {
    units.assign(id_len ? id_len : 1, 0);
  } catch (...) {
    KVX_LOG(kErr, kModFs, "can't allocate unicode strind.len=%d\n", id_len * 2);
    return ENOMEM;
  }
  int n = id_len ? udf_UncompressUnicode(id_len, id, units.data()) : 0;
  if (n < 0) {
    KVX_LOG(kErr, kModFs, "could not uncompress unicode - invalid compressionID=%d", id[0]);
    return EINVAL;
  }
  uint16_t label[kLabelUnits] = {};
  std::memcpy(label, units.data(), sizeof(uint16_t) * std::min<uint32_t>(static_cast<uint32_t>(n), kLabelUnits));
  refresh(mp, rec->label, label, KVXUDFSR_CM_BIT_LABEL);
  uint32_t files = 0, dirs = 0;
  kvxudfsr_cache_get_object_count(mp, 1, &files, &dirs);
  refresh(mp, &rec->a1503, files, KVXUDFSR_CM_BIT_1503);
  refresh(mp, &rec->a1504, dirs, KVXUDFSR_CM_BIT_1504);
  uint32_t total = 0, free_blocks = 0;
  if (kvxudfsr_get_volume_size_info(mp, r.ctx, &total, &free_blocks, nullptr, nullptr, 0) == 0) {
    const uint64_t t = uint64_t{total} * mp->logical_block_size;
    const uint64_t f = uint64_t{free_blocks} * mp->logical_block_size;
    refresh(mp, &rec->a1501, t, KVXUDFSR_CM_BIT_1501);
    refresh(mp, &rec->a1502, f, KVXUDFSR_CM_BIT_1502);
  }
  const uint32_t word = kvxudfsr_make_vuvi(mp->last_written_slot, mp->partition[KVXUDFSR_PART_METADATA].efe_loc);
  refresh(mp, &rec->vuvi.vuvi_word, word, KVXUDFSR_CM_BIT_VUVI);
  pthread_mutex_lock(&mp->lvid_mutex);
  const uint64_t next = mp->lvid._lvid_use.unique_id;
  pthread_mutex_unlock(&mp->lvid_mutex);
  const uint32_t id_word = kvxudfsr_cm_unique_id_word(next);
  refresh(mp, &rec->vuvi.last_unique_id, id_word, KVXUDFSR_CM_BIT_VUVI);
  err = kvxudfsr_write_attribute(mp, raw.data(), KVXUDFSR_CM_RECORD_SIZE, 1, r.ctx, r.mounting);
  if (err) {
    KVX_LOG(kErr, kModFs, "WRITE ATTRIBUTE failed on metadata flush err = %d\n", err);
    return EIO;
  }
  return 0;
}

// Step 13 on: the integrity descriptor, the medium, the drive and the
// cartridge memory.
int finish_run(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  int err = 0;
  if (r.close) {
    if (!kvxudfsr_is_vds_link(mp)) {
      err = kvxudfsr_vds_link(mp, r.ctx);
      if (err) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        return leave(r, Way::kSoft, err);
      }
    }
    err = kvxudfsr_update_session(mp, r.ctx, KVXUDFSR_SESSION_CLOSE);
    if (err) {
      KVX_LOG(kWarn, kModFs, "failed to write lvid with status %d. \n", err);
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
    err = kvxudfsr_start_stop_unit(mp->devvp, 0, r.ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
  } else {
    // Written, and left open.
    err = retried_step([&] { return kvxudfsr_flush_lvid(mp, 0, r.ctx, 1); }, "failed to write vds with status %d. \n");
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      if (!mp->disc_change_guard) {
        KVX_LOG(kErr, kModFs, "failed to flush lvid retry over %d. do read only mount. \n", retries());
        return leave(r, Way::kFatal, err);
      }
      return leave(r, Way::kSoft, err);
    }
  }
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
  // What the cartridge memory could not take is an error of the run: its
  // callers learn that the record is stale (the record's own rule has made
  // the volume read-only where it applies).
  err = record_cartridge_memory(r);
  if (err) return leave(r, Way::kSoft, err);
  if (r.close && mp->fsmanage_cache_handle != -1) kvxudfsr_flush_descriptor_to_fscache_file(mp, r.ctx);
  return leave(r, Way::kSuccess, 0);
}

// Step 12's ending when the track has no room left: the next track, or the
// cartridge's last slot worn out.
int next_track_or_worn_out(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  if (mp->last_written_slot + 1 >= mp->num_slots) {
    KVX_LOG(kWarn, kModFs, "LastWrittenSlot is Over slot:[%d] \n", mp->last_written_slot);
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA, 1, r.ctx);
    if (driver_present()) {
      KVXFS_MOUNT_INFORMATION info = mp->mount_info;
      drive_ioctl(mp, WQDIOSETMOUNTINFO, &info, r.ctx);
    }
    r.close = 1;
    return finish_run(r);
  }
  int loaded = 0;
  int err = kvxudfsr_kvxfsctrl_mount_next_track(mp, r.ctx, &loaded);
  if (err) return leave(r, Way::kSoft, err);
  err = close_session_retried(r);
  if (err) {
    KVX_LOG(kErr, kModFs, "failed to write lvid with status %d. do read only mount. \n", err);
    return leave(r, Way::kFatal, err);
  }
  kvxudfsr_flush_descriptor_to_fscache_file(mp, r.ctx);
  return leave(r, Way::kSuccess, 0);
}

// Steps 11 and 12: the metadata file's entries at the next writable address.
int write_metadata_entries(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_partition* main = &mp->partition[KVXUDFSR_PART_METADATA];
  kvxudfsr_partition* mirror = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  bool fsd_rebuilt = false;
  uint32_t new_main = INVALID_LBN, new_mirror = INVALID_LBN;
  for (int32_t pass = 0;; ++pass) {
    if (retries() < 0 || pass > retries()) {
      KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. do read only mount.\n");
      return leave(r, Way::kFatal, retries() < 0 ? EINVAL : EIO);
    }
    uint32_t nwa = 0;
    bool soft = false;
    int err = read_nwa(r, &nwa, &soft);
    if (err) return leave(r, Way::kSoft, err);

    // Remap the replaced blocks of a partial flush into the file's extents.
    const bool partial = r.policy == KVXUDFSR_FLUSH_POLICY_PARTIAL && mp->flushAllMetadata != 1;
    bool overflow = false;
    if (partial) {
      int32_t extra = fsd_rebuilt ? 2 : 0;
      if (mp->fsd_rewrite_pending) {
        int over = 0;
        err = kvxudfsr_rebuild_metadata_extent_list_for_fsd(mp, &over);
        mp->fsd_rewrite_pending = 0;
        if (err) {
          KVX_LOG(kErr, kModFs, "failed rebuild metadata efe data.\n");
          return leave(r, Way::kFatal, err);
        }
        if (over) {
          overflow = true;
        } else {
          fsd_rebuilt = true;
          extra = 2;
        }
      }
      if (!overflow) {
        int over = 0;
        mp->metadata_extra_blocks = extra;
        // Each replacement taken out of the new extent moves the blocks after
        // it one place down; the file set descriptor's copy moved two.
        mp->replace_applied_count = static_cast<uint32_t>(extra);
        err = kvxudfsr_rebuild_metadata_extent_list_ex(mp, mp->root_node, r.flush_mode, &over);
        mp->metadata_extra_blocks = 0;
        if (!over && err) {
          KVX_LOG(kErr, kModFs, "failed rebuild metadata efe data.\n");
          return leave(r, Way::kFatal, err);
        }
        int32_t aed_over = 0;
        if (!over) kvxudfsr_cache_check_metadata_aed(mp, 0, &aed_over, 0);
        overflow = over || aed_over;
      }
    } else {
      // A full flush laid out a new file; a pending label went with it.
      mp->fsd_rewrite_pending = 0;
    }
    if (overflow && pass == 0) {
      // The remapped list does not fit: the whole file is written anew.
      mp->flushAllMetadata = 1;
      int tries = 0;
      err = retried_node_flush(
          r,
          [&](int32_t* write_error) {
            return kvxudfsr_cache_flush_full(mp, r.ctx, nullptr, r.flush_mode, write_error, 0);
          },
          &tries);
      if (err) {
        KVX_LOG(kErr, kModFs, "failed metadata extent flush. do read only mount.\n");
        return leave(r, Way::kFatal, err);
      }
      KVX_LOG(kWarn, kModFs, "success to metadata extent with status %d. retry:%d\n", 0, tries);
      err = read_nwa(r, &nwa, &soft);
      if (err) return leave(r, Way::kSoft, err);
    }

    uint32_t prev_main = main->efe_loc, prev_mirror = mirror->efe_loc;
    if (mp->ext_flags & KVXUDFSR_EXT_EXEC_RB) {
      prev_main = prev_mirror = INVALID_LBN;
      main->efe.l_ea = mirror->efe.l_ea = 0;
    }
    partition_relative(mp, nwa, &new_main);
    partition_relative(mp, nwa + kMirrorOffset, &new_mirror);

    err = stage_metadata_entry(r, KVXUDFSR_PART_METADATA, new_main, prev_main);
    if (err) {
      KVX_LOG(kErr, kModFs, "failed metadata main efe for cluster buffer data. err=%d\n", err);
      return leave(r, Way::kFatal, err);
    }
    err = stage_metadata_entry(r, KVXUDFSR_PART_METADATA_MIRROR, new_mirror, prev_mirror);
    if (err) {
      KVX_LOG(kErr, kModFs, "failed metadata mirror efe for cluster buffer data. err=%d\n", err);
      return leave(r, Way::kFatal, err);
    }

    const uint32_t main_lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, new_main, nullptr);
    {
      SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
      if (slot.error()) return leave(r, Way::kSoft, slot.error());
      err = kvxudfsr_flush_cluster_buffer(mp, main_lsn, 1, r.ctx);
      if (err) {
        slot.unlock();
        uint32_t remaining = 0;
        const int terr = kvxudfsr_read_track_information(mp, 1, nullptr, &remaining, nullptr, r.ctx, 0);
        if (terr || remaining == 0) {
          if (terr)
            KVX_LOG(kErr, kModFs, "read_track_information fail %d \n", terr);
          else
            KVX_LOG(kErr, kModFs, "remain_sector_size = 0 \n");
          KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. do read only mount.\n");
          return leave(r, Way::kFatal, err);
        }
        KVX_LOG(kWarn, kModFs, "failed to flush metadata FE with status %d. \n", err);
        kvxudfsr_clear_all_clusters(mp);
        continue;
      }
      err = kvxudfsr_sync_drive_cache(mp, r.ctx);
      if (err) {
        KVX_LOG(kWarn, kModFs, "failed to sync cache with status %d. \n", err);
        continue;
      }
    }
    {
      SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
      if (slot.error()) return leave(r, Way::kSoft, slot.error());
      err = kvxudfsr_verify_range(mp->devvp, nwa, kVerifySectors, r.ctx, mp);
      if (err) {
        KVX_LOG(kWarn, kModFs, "failed to verify range with status %d. Lsn=%d,LenSects=%d\n", err, nwa,
                kVerifySectors);
        continue;
      }
    }
    break;
  }

  // Step 12: the verified entries are the metadata file now.
  main->efe_loc = new_main;
  mirror->efe_loc = new_mirror;
  std::memset(&mp->vds.pd.contents_use.phd.unalloc_space_table, 0, sizeof mp->vds.pd.contents_use.phd.unalloc_space_table);
  mp->vds.pmap.type2_metadata.alloc_unit_size = main->alloc_unit_size;
  if (kvxudfsr_is_vds_link(mp)) {
    int err = retried_step(
        [&] {
          int skipped = 0;
          return kvxudfsr_flush_vds(mp, &skipped, r.ctx, 0);
        },
        "failed to write vds with status %d. \n");
    if (err) {
      // The sequence on the disc still names the old metadata file: no
      // later change could be made to last either.
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kFatal, err);
    }
  }
  int enough = 0;
  int err = kvxudfsr_check_media_resources(mp, r.mounting, r.ctx, &enough);
  if (err) return leave(r, Way::kSoft, err);
  if (enough) return finish_run(r);
  return next_track_or_worn_out(r);
}

// Dirty nodes that a node-cache flush would write now: not the files still
// open for writing (written at their close), nor the nodes it never writes.
uint32_t writable_dirty(const kvxudfsr_cache_node* node) {
  if (node == nullptr) return 0;
  uint32_t n = 0;
  if (node->cache_dirty && node->status != KVXUDFSR_NODE_STATUS_INACTIVE && !node->open_entry &&
      !node->parity_owner && node->udf_data != nullptr &&
      (node->type == KVXUDFSR_NODE_TYPE_UDF || node->type == KVXUDFSR_NODE_TYPE_MASTER))
    n = 1;
  if (node->file_char & UDF_FILE_CHAR_DIR)
    for (auto* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) n += writable_dirty(c);
  return n;
}

uint32_t dirty_nodes(kvxudfsr_mount* mp) { return writable_dirty(mp->root_node) + writable_dirty(mp->shadow_node); }

// Read-only only because the last disc is worn out, set without a device
// error.
bool worn_out_only(const kvxudfsr_mount* mp) {
  return mp->mount_info.MountStatus == KVXFS_MOUNT_STATUS_NO_ERROR &&
         mp->mount_info.WriteProtectReasonFlags == KVXFS_WRITE_PROTECT_WORN_OUT_MEDIA;
}

// Lets the session be updated on such a volume for the length of one run.
class RecoverScope {
 public:
  explicit RecoverScope(kvxudfsr_mount* mp) : mp_(mp) {}
  ~RecoverScope() {
    if (entered_) mp_->ext_flags &= ~KVXUDFSR_EXT_RECOVER;
  }
  void enter() {
    if (mp_->ext_flags & KVXUDFSR_EXT_RECOVER) return;
    mp_->ext_flags |= KVXUDFSR_EXT_RECOVER;
    entered_ = true;
  }

 private:
  kvxudfsr_mount* mp_;
  bool entered_ = false;
};

}  // namespace

// The cartridge-memory step, shared with the rewritable flush.
int kvxudfsr::flush_record_cartridge_memory(kvxudfsr_mount* mp, vfs_context* ctx, int32_t mounting) {
  Run r{mp, ctx, 0, 0, 0, mounting, mp->flushPolicy};
  return record_cartridge_memory(r);
}

extern "C" int kvxudfsr_flush_metadata_and_descriptor(struct kvxudfsr_mount* mp, uint32_t flags, int32_t close,
                                                      int32_t flush_mode, struct vfs_context* ctx, int32_t mounting) {
  KVX_ENTER();
  if (!mp) return EINVAL;
  Run r{mp, ctx, flags, close, flush_mode, mounting, mp->flushPolicy};
  struct timespec start {};
  nanotime(&start);
  const bool read_only =
      mp->read_only != 0 || (mp->host_mount != nullptr && (vfs_flags(mp->host_mount) & MNT_RDONLY) != 0);
  const bool last_failed = mp->sync_state == KVXUDFSR_SYNC_FAILED;
  mp->sync_state = KVXUDFSR_SYNC_RUNNING;
  if (!mp->root_node) {
    mp->sync_state = KVXUDFSR_SYNC_FAILED;
    return EINVAL;
  }
  if (r.policy != KVXUDFSR_FLUSH_POLICY_PARTIAL && r.policy != KVXUDFSR_FLUSH_POLICY_FULL) {
    mp->sync_state = KVXUDFSR_SYNC_IDLE;
    return 0;
  }

  // A new FS local cache file holds the clusters this run stages.
  mp->cluster_cache_next = 0;
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 1, ctx);
  int err = kvxudfsr_cache_local_cache_open(mp, KVXUDFSR_LOCAL_CACHE_OPEN_MODE, ctx);
  if (err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_local_cache_open is failed err=%d\n", err);
    return leave(r, Way::kFatal, err);
  }

  // Data still held for open files goes out first; a read-only mount has
  // none to write.
  if (!(flags & KVXUDFSR_FLUSH_SKIP_VNODES) && mp->host_mount && !read_only) {
    err = kvxudfsr_flush_all_node_cluster(mp, ctx);
    if (err) {
      KVX_LOG(kErr, kModJexc, "err=%d\n", err);
      return early_return(r, err);
    }
  }

  err = kvxudfsr_cache_lock_all_nodes(mp, (flags & KVXUDFSR_FLUSH_WAIT) ? KVXUDFSR_NO_TIME_LIMIT : kTreeLockMs);
  if (err) {
    KVX_LOG(kInfo, kModFs, "kvxudfsr_cache_lock_all_nodes() seems to be timed out.status=%d\n", err);
    return early_return(r, err);
  }
  kvxudfsr_cache_clean_up_inactive_node(mp->root_node);
  if (mp->shadow_node) kvxudfsr_cache_clean_up_inactive_node(mp->shadow_node);
  // Counted only where the answer decides (a read-only volume, a closed
  // session): a walk of every node would otherwise cost each flush.
  std::optional<uint32_t> dirty_count;
  const auto dirty = [&dirty_count, mp] {
    if (!dirty_count) dirty_count = dirty_nodes(mp);
    return *dirty_count;
  };
  RecoverScope final_run(mp);
  if (read_only) {
    // A volume that this flush engine itself closed because its last disc
    // ran short of resources still has room for its metadata: the changes
    // made since (the close of the file whose data made it short finishes
    // after that flush) are written by one more run.
    if (dirty() == 0 && !last_failed) {
      kvxudfsr_cache_unlock_all_nodes(mp);
      return early_return(r, 0);
    }
    if (dirty() == 0 || !worn_out_only(mp)) {
      // Changes acknowledged to their programs that can no longer reach
      // the disc (dirty still, or taken by the run that failed): the
      // caller hears it.
      KVX_LOG(kErr, kModJexc, "%u changed nodes cannot be written: the volume is read-only\n", dirty());
      kvxudfsr_cache_unlock_all_nodes(mp);
      return early_return(r, EROFS);
    }
    KVX_LOG(kWarn, kModFs, "read only for worn-out media with %u dirty nodes: they are written\n", dirty());
    final_run.enter();
  }

  if (kvxudfsr_get_lvid_integrity_type(mp) & 1) {
    // A closed session normally leaves nothing to write; but a file's close
    // finishes its node after the flush that its agent close ran (the node
    // stops being a master, its first entry becomes due), so what is still
    // dirty opens the session again and is written now.
    if (dirty() == 0) {
      KVX_LOG(kInfo, kModFs, "LVID is already closed.\n");
      return leave(r, Way::kSuccess, 0);
    }
    KVX_LOG(kWarn, kModFs, "LVID is closed with %u dirty nodes: the session is opened again\n", dirty());
    err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
  }
  err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_CHECK);
  if (err) KVX_LOG(kWarn, kModFs, "failed to update lvid with Status=%d\n", err);
  KVX_LOG(kWarn, kModJexc, "Metadata and Descriptor Flush Start\n");
  kvxudfsr_clear_all_clusters(mp);

  int enough = 0;
  err = kvxudfsr_check_media_resources(mp, mounting, ctx, &enough);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return leave(r, Way::kSoft, err);
  }
  // Short resources move writing to the next disc; the last disc has no
  // next one, and what room it has left takes this run's metadata (the run
  // then closes the volume as worn out).
  if (!enough && mp->last_written_slot + 1 < mp->num_slots) {
    err = kvxudfsr_kvxfsctrl_write_next_track(mp, ctx);
    if (err) return leave(r, Way::kSoft, err);
    err = close_session_retried(r);
    if (err) {
      KVX_LOG(kErr, kModFs, "failed to write lvid with status %d. do read only mount. \n", err);
      return leave(r, Way::kFatal, err);
    }
    kvxudfsr_flush_descriptor_to_fscache_file(mp, ctx);
    return leave(r, Way::kSuccess, 0);
  }

  mp->flushAllMetadata = r.policy == KVXUDFSR_FLUSH_POLICY_FULL ? 1 : 0;
  int32_t grew = 0;
  int tries = 0;
  err = retried_node_flush(
      r, [&](int32_t* write_error) { return kvxudfsr_cache_flush(mp, ctx, &grew, nullptr, flush_mode, write_error, 0); },
      &tries);
  if (err) {
    KVX_LOG(kErr, kModFs, "failed metadata extent flush. do read only mount.\n");
    return leave(r, Way::kFatal, err);
  }
  KVX_LOG(kWarn, kModFs, "success to metadata extent with status %d. retry:%d\n", 0, tries);
  if (!grew) return finish_run(r);
  return write_metadata_entries(r);
}
