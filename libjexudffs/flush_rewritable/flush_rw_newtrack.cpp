// The flush that starts a new track of a rewritable volume: all metadata at
// the filesystem's writable address of the new track, the metadata file's
// entries past any defect there, the integrity descriptor opened with one
// more partition, the new track's descriptor sequence and recognition
// sequence, the cartridge memory and the drive's defect map. A failure of
// the tentative attempt is soft so that the caller can format the area
// again before the last attempt.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <jexkern/kern_support.h>

#include "disc_access.h"
#include "flush_internal.h"
#include "flush_rw_internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

constexpr int32_t kTreeLockMs = 500;
constexpr uint32_t kMirrorOffset = 16;
constexpr char kNewVolumeId[] = "JEXFS VOL";
constexpr uint8_t kCs0 = 8;
constexpr int32_t kNodeFlushMode = 1;
constexpr int32_t kKeepDirty = 1;

struct Run {
  kvxudfsr_mount* mp;
  vfs_context* ctx;
  int32_t mounting;
  int32_t last_attempt;
};

enum class Way { kSuccess, kSoft, kFatal };

int leave(Run& r, Way way, int err) {
  kvxudfsr_mount* mp = r.mp;
  if (way == Way::kFatal) {
    KVX_LOG(kWarn, kModFs, "Metadata flush failed. set readonly. status = %d \n", err);
    kvxudfsr_set_readonly_mount(mp, KVXFS_MOUNT_STATUS_DEVICE_ERROR, KVXFS_WRITE_PROTECT_DEVICE_CONDITIONS, r.ctx);
    kvxudfsr_report_error(mp, 0, r.ctx);
  }
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 0, r.ctx);
  mp->sync_state = way == Way::kSuccess ? KVXUDFSR_SYNC_IDLE : KVXUDFSR_SYNC_FAILED;
  mp->vol_last_partial_flush_time = 0;
  kvxudfsr_cache_unlock_all_nodes(mp);
  KVX_LEAVE();
  return way == Way::kSuccess ? 0 : err;
}

// Fatal on the last attempt, soft (the caller formats again) before it.
int failed(Run& r, const char* last_text, const char* retry_text, int err) {
  if (r.last_attempt) {
    KVX_LOG(kErr, kModFs, last_text, err);
    return leave(r, Way::kFatal, err);
  }
  KVX_LOG(kWarn, kModFs, retry_text, err);
  return leave(r, Way::kSoft, err);
}

// The new track's descriptor sequence: one more volume in the set, its own
// volume identifier, one more partition map.
void describe_new_track(kvxudfsr_mount* mp) {
  kvxudfsr_vds& v = mp->vds;
  const uint32_t slot = mp->last_written_slot;
  v.pvd.vds_num = static_cast<uint16_t>(v.pvd.vds_num + 1);
  char text[31] = {};
  std::snprintf(text, sizeof text, "%s%02u", kNewVolumeId, slot + 1);
  std::memset(v.pvd.vol_id, 0, sizeof v.pvd.vol_id);
  v.pvd.vol_id[0] = static_cast<char>(kCs0);
  std::memcpy(v.pvd.vol_id + 1, text, std::strlen(text));
  v.pvd.vol_id[sizeof v.pvd.vol_id - 1] = static_cast<char>(std::strlen(text) + 1);
  struct timespec now {};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &v.pvd.time);
  v.pmap.type2_metadata.vol_seq_num = static_cast<uint16_t>(v.pmap.type2_metadata.vol_seq_num + 1);
  const uint32_t old_maps = v.lvd.n_pm;
  v.lvd.mt_l = slot * UDF_PART_MAP_TYPE1_LEN + UDF_PART_MAP_METADATA_LEN + UDF_PART_MAP_TYPE1_LEN;
  v.lvd.n_pm = old_maps + 1;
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

// One metadata file entry (main or mirror) at `lsn`, previous location 0.
int stage_entry(Run& r, int which, uint32_t lsn) {
  kvxudfsr_mount* mp = r.mp;
  kvxudfsr_partition* part = &mp->partition[which];
  const uint32_t bs = mp->logical_block_size;
  uint64_t total = 0;
  for (auto* x = TAILQ_FIRST(&part->extent_list.entries); x; x = TAILQ_NEXT(x, link)) total += EXTENT_LENGTH(x->extent.len);
  extended_file_entry& efe = part->efe;
  efe.inf_len = efe.object_size = total;
  part->length = total;
  efe.logblks_rec = (total + bs - 1) / bs;
  struct timespec now {};
  nanotime(&now);
  kvxudfsr_timespec2timestamp(mp, &now, &efe.mtime);
  efe.atime = efe.attrtime = efe.mtime;
  const uint32_t lbn = rw::physical_block(mp, lsn);
  return kvxudfsr_flush_extended_file_entry(mp, KVXUDFSR_PART_PHYSICAL, lbn, lbn, KVXUDFSR_PERM_MASK_ALL, &efe,
                                            &part->extent_list, r.ctx, nullptr, lsn, nullptr, 0,
                                            which == KVXUDFSR_PART_METADATA_MIRROR ? 1 : 0);
}

// Step 3: the metadata file's entries in one cluster at re_nwa. -1 to go
// on, else the run's result.
int write_entries(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  for (int32_t pass = 0;; ++pass) {
    if (rw::retries() < 0)
      return failed(r, "failed metadata main/mirror efe flush. do read only mount. err=%d\n",
                    "failed metadata main/mirror efe flush. do auto format retry. Status=%d\n", EINVAL);
    int moved = 0;
    const int serr = kvxudfsr_find_defect_and_change_NWA(mp, r.ctx, mp->re_nwa, rw::kUnitSectors, &moved);
    if (serr == EINVAL) {
      KVX_LOG(kErr, kModFs, "Failed to find defect or change NWA. \n");
      return leave(r, Way::kSoft, EINVAL);
    }
    if (serr == 0 && moved)
      KVX_LOG(kWarn, kModFs, "Hit defect and change NWA for Metadata EFE New NWA is 0x%x\n", mp->re_nwa);
    (void)kvxudfsr_read_track_information_re(mp, 1, nullptr, nullptr, nullptr, r.ctx);
    const uint32_t lsn = mp->re_nwa;
    int err = stage_entry(r, KVXUDFSR_PART_METADATA, lsn);
    if (err)
      return failed(r, "failed metadata main efe for cluster buffer data. err=%d\n",
                    "failed metadata main efe for cluster buffer data. do auto format retry. Status=%d\n", err);
    err = stage_entry(r, KVXUDFSR_PART_METADATA_MIRROR, lsn + kMirrorOffset);
    if (err)
      return failed(r, "failed metadata mirror efe for cluster buffer data. err=%d\n",
                    "failed metadata mirror efe for cluster buffer data. do auto format retry. Status=%d\n", err);
    {
      SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, r.ctx, r.mounting);
      if (slot.error()) return leave(r, Way::kSoft, slot.error());
      err = kvxudfsr_flush_cluster_buffer(mp, lsn, 1, r.ctx);
      if (err) {
        KVX_LOG(kWarn, kModFs, "failed to flush metadata FE with status %d. retry\n", err);
      } else if ((err = kvxudfsr_sync_drive_cache(mp, r.ctx)) != 0) {
        KVX_LOG(kWarn, kModFs, "failed to sync cache with status %d. \n", err);
      } else if ((err = kvxudfsr_verify_range(mp->devvp, lsn, rw::kUnitSectors, r.ctx, mp)) != 0) {
        KVX_LOG(kWarn, kModFs, "failed to verify range with status %d. Lsn=%d,LenSects=%d\n", err, lsn,
                rw::kUnitSectors);
      }
    }
    if (err == 0) {
      mp->partition[KVXUDFSR_PART_METADATA].efe_loc = rw::physical_block(mp, lsn);
      mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc = rw::physical_block(mp, lsn + kMirrorOffset);
      mp->re_nwa = lsn + rw::kUnitSectors;
      std::memset(&mp->vds.pd.contents_use.phd.unalloc_space_table, 0,
                  sizeof mp->vds.pd.contents_use.phd.unalloc_space_table);
      mp->vds.pmap.type2_metadata.alloc_unit_size = mp->partition[KVXUDFSR_PART_METADATA].alloc_unit_size;
      return -1;
    }
    rw::refresh_defects(mp, r.ctx);
    mp->re_nwa += rw::kUnitSectors;
    if (pass + 1 > rw::retries() || rw::remaining_sectors(mp, r.ctx) == 0) {
      if (pass + 1 <= rw::retries()) rw::log_no_room();
      return failed(r, "failed metadata main/mirror efe flush. do read only mount. err=%d\n",
                    "failed metadata main/mirror efe flush. do auto format retry. Status=%d\n", err);
    }
    KVX_LOG(kWarn, kModFs, "metadata flush failed. retry:%d\n", pass);
  }
}

// Steps 4-6: the integrity descriptor opened for the new track, the new
// track's sequences. What was held before comes back when a write fails.
int write_descriptors(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  std::unique_ptr<uint8_t[]> old_lvid(new (std::nothrow) uint8_t[sizeof mp->lvid_buf]);
  if (!old_lvid) {
    KVX_LOG(kErr, kModFs, "failed allocate memory for old_lvid\n");
    return leave(r, Way::kSoft, ENOMEM);
  }
  std::memcpy(old_lvid.get(), mp->lvid_buf, sizeof mp->lvid_buf);
  mp->lvid.num_partitions = mp->last_written_slot + 2;
  const bool open = (kvxudfsr_get_lvid_integrity_type(mp) & 1) == 0;
  int err = open ? kvxudfsr_flush_lvid(mp, 0, r.ctx, 0)
                 : kvxudfsr_set_lvid_integrity_type(mp, UDF_LVID_INTEGRITY_OPEN, UDF_LVID_INTEGRITY_CLOSE, r.ctx);
  if (err) {
    KVX_LOG(kWarn, kModFs, "failed to write LVID open with status %d. \n", err);
    std::memcpy(mp->lvid_buf, old_lvid.get(), sizeof mp->lvid_buf);
    return failed(r, "failed LVID open flush. do read only mount. err=%d\n",
                  "failed LVID open flush. do auto format retry. Status=%d\n", err);
  }
  std::unique_ptr<kvxudfsr_vds> old_vds(new (std::nothrow) kvxudfsr_vds(mp->vds));
  if (!old_vds) {
    KVX_LOG(kErr, kModFs, "failed allocate memory for old_vds\n");
    return leave(r, Way::kSoft, ENOMEM);
  }
  const uint32_t type1_before = mp->n_type1_maps;
  describe_new_track(mp);
  err = rw::retried_step(
      [&] {
        int skipped = 0;
        return kvxudfsr_flush_vds_re(mp, &skipped, r.ctx, 0);
      },
      "failed to write vds with status %d. \n");
  if (err) {
    mp->vds = *old_vds;
    mp->n_type1_maps = type1_before;
    return failed(r, "failed MVDS/RVDS flush. do read only mount. err=%d\n",
                  "failed MVDS/RVDS flush. do auto format retry. Status=%d\n", err);
  }
  err = rw::retried_step([&] { return kvxudfsr_flush_vrs_RE(mp, r.ctx); }, "failed to write vrs with status %d. \n");
  if (err)
    return failed(r, "failed VRS flush. do read only mount. err=%d\n", "failed VRS flush. do auto format retry Status=%d\n",
                  err);
  return -1;
}

}  // namespace

extern "C" int kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack(struct kvxudfsr_mount* mp, uint32_t flags,
                                                                      struct vfs_context* ctx, int32_t mounting,
                                                                      int32_t last_attempt) {
  KVX_ENTER();
  if (!mp) return EINVAL;
  if (!rw::medium_is_rewritable(mp)) return EINVAL;
  if (!mp->root_node) return EINVAL;
  Run r{mp, ctx, mounting, last_attempt};
  mp->sync_state = KVXUDFSR_SYNC_RUNNING;
  mp->cluster_cache_next = 0;
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 1, ctx);
  int err = kvxudfsr_cache_local_cache_open(mp, KVXUDFSR_LOCAL_CACHE_OPEN_MODE, ctx);
  if (err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_local_cache_open is failed err=%d\n", err);
    return leave(r, Way::kFatal, err);
  }
  err = kvxudfsr_cache_lock_all_nodes(mp, (flags & KVXUDFSR_FLUSH_WAIT) ? KVXUDFSR_NO_TIME_LIMIT : kTreeLockMs);
  if (err) {
    KVX_LOG(kInfo, kModFs, "kvxudfsr_cache_lock_all_nodes() seems to be timed out.err=%d\n", err);
    if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 0, ctx);
    mp->sync_state = KVXUDFSR_SYNC_FAILED;
    return err;
  }
  if (mp->read_only) return leave(r, Way::kSuccess, 0);
  kvxudfsr_clear_all_clusters(mp);
  mp->flushAllMetadata = 1;

  int32_t grew = 0;
  err = rw::retried_re(
      mp, ctx,
      [&] {
        rw::Attempt a;
        uint32_t blocks = 0;
        int32_t write_error = 0;
        a.err = kvxudfsr_cache_flush(mp, ctx, &grew, &blocks, kNodeFlushMode, &write_error, kKeepDirty);
        a.write_error = write_error;
        a.advance = blocks * (mp->logical_block_size / (mp->logical_sector_size ? mp->logical_sector_size : 1));
        return a;
      },
      nullptr, nullptr);
  if (err)
    return failed(r, "failed metadata extent flush. do read only mount. err=%d\n",
                  "failed metadata extent flush. do auto format retry. Status=%d\n", err);
  int res = write_entries(r);
  if (res != -1) return res;
  res = write_descriptors(r);
  if (res != -1) return res;

  // The cartridge memory could not be read or written: the new track is
  // written, but the record does not name it.
  err = flush_record_cartridge_memory(mp, ctx, mounting);
  if (err)
    return failed(r, "WRITE ATTRIBUTE failed on metadata flush err = %d\n",
                  "WRITE ATTRIBUTE failed on metadata flush. do auto format retry Status = %d\n", err);
  err = kvxudfsr_make_defect_map(mp, ctx, 0);
  if (err)
    return failed(r, "can't make defect map. err = %d\n", "can't make defect map. do auto format retry Status = %d\n",
                  err);
  return leave(r, Way::kSuccess, 0);
}
