// The metadata flushes around a switch of writing to the next disc of a
// write-once cartridge: one that leaves the full disc consistent (what it
// can of the metadata, then always the descriptor sequence marked finished
// and the integrity descriptor), and one that starts the new disc (all
// metadata, the new disc's sequence with one more partition map, the
// integrity descriptor opened for it and the cartridge memory).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <jexkern/kern_support.h>

#include "flush_internal.h"
#include "flush_new_track_steps.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/new_track.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::newtrack;

namespace {

// Prefix of the volume identifier; describe_new_disc appends a number of at least two digits.
constexpr char kNewVolumeId[] = "JEXFS VOL";
// The compression ID for text stored with one byte per character, which suits the plain ASCII
// identifier built here.
constexpr uint8_t kCs0 = 8;
constexpr uint32_t kMetadataMapLength = 64;
constexpr uint32_t kType1MapLength = 6;

// Steps 7-10 of the finishing flush: the sequence, the integrity descriptor
// or the session close, and what every run ends with.
int finish_old_disc(Run& r, int32_t finish_disc) {
  kvxudfsr_mount* mp = r.mp;
  int err = retried_vds_flush(r, finish_disc);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return leave(r, Way::kSoft, err);
  }
  // On a close, the session close takes the place of the separate integrity descriptor flush, and
  // the stop command follows only after it has succeeded.
  if (r.close) {
    err = kvxudfsr_update_session(mp, r.ctx, KVXUDFSR_SESSION_CLOSE);
    if (err != 0) {
      KVX_LOG(kWarn, kModFs, "failed to write lvid with status %d. \n", err);
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
    err = kvxudfsr_start_stop_unit(mp->devvp, 0, r.ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kSoft, err);
    }
  } else if ((err = retried_lvid_flush(r)) != 0) {
    // With disc_change_guard set the failure is soft and the mount keeps its state. Otherwise it
    // is fatal, and leave() makes the volume read-only unless a mount is in progress.
    if (!mp->disc_change_guard) {
      KVX_LOG(kErr, kModFs, "failed to flush lvid retry over %d. \n", static_cast<int>(g_kvxudfsr_max_write_meta_retry));
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return leave(r, Way::kFatal, err);
    }
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return leave(r, Way::kSoft, err);
  }
  // The device is synced before the cartridge memory is updated, because that record is built from
  // the metadata location and should not run ahead of what has been pushed to the disc.
  if ((err = check_resources_and_sync(r)) != 0) return leave(r, Way::kSoft, err);
  if ((err = record_cartridge_memory(r)) != 0) return leave(r, Way::kSoft, err);
  // A handle of -1 means that no cache file is open. The result is not looked at, so a failure
  // here does not turn a finished flush into an error.
  if (r.close && mp->fsmanage_cache_handle != -1) kvxudfsr_flush_descriptor_to_fscache_file(mp, r.ctx);
  return leave(r, Way::kSuccess, 0);
}

// The metadata part of the finishing flush; false when it failed.
bool flush_old_metadata(Run& r, int32_t mode_off) {
  kvxudfsr_mount* mp = r.mp;
  int32_t grew = 0;
  int tries = 0;
  // The mode is the inverse of mode_off: a nonzero mode_off asks for mode 0.
  int err = retried_node_flush(r, mode_off ? 0 : 1, 1, &grew, &tries);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "failed metadata extent flush. \n");
    return false;
  }
  // If the flush added nothing, the metadata entries already on disc still describe the extents
  // and no new pair is needed.
  if (!grew) return true;
  // The current locations are kept for two uses: they are handed down as the previous entries of
  // the new pair, and they are put back if writing that pair fails, so the mount goes on pointing
  // at the last good ones.
  const uint32_t main = mp->partition[KVXUDFSR_PART_METADATA].efe_loc;
  const uint32_t mirror = mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc;
  bool soft = false;
  err = write_metadata_entries(r, EntryPlacement{main, mirror, r.policy == KVXUDFSR_FLUSH_POLICY_PARTIAL}, &soft);
  if (err != 0) {
    mp->partition[KVXUDFSR_PART_METADATA].efe_loc = main;
    mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc = mirror;
    KVX_LOG(kErr, kModFs, "failed metadata main/mirror efe flush. \n");
    return false;
  }
  take_new_metadata_location(mp);
  return true;
}

// The new disc's descriptor sequence in memory (step 8 of the starting
// flush): one more volume, one more type-1 partition map.
void describe_new_disc(kvxudfsr_mount* mp) {
  kvxudfsr_vds& v = mp->vds;
  const uint32_t slot = mp->last_written_slot;
  v.pvd.vds_num = static_cast<uint16_t>(v.pvd.vds_num + 1);
  // The slot counts from zero and the name from one: slot 1 gives "JEXFS VOL02". Those 11
  // characters follow the compression ID in byte 0, and the last byte of the field records 12, the
  // ID included.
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
  // The map table holds one type-1 map for each disc and one metadata map. For slot 1 that is 1 *
  // 6 + 64 + 6 = 76 bytes, which is two type-1 maps and the metadata map.
  v.lvd.mt_l = slot * kType1MapLength + kMetadataMapLength + kType1MapLength;
  v.lvd.n_pm = old_maps + 1;
  // The old map count includes the metadata map, so it equals the number of type-1 maps needed
  // now. With 2 old maps the loop writes entries 1 and 2. The slot limit bounds both the loop and
  // the stored count.
  for (uint32_t i = 1; i <= old_maps && i <= KVXUDFSR_MAX_SLOTS; ++i)
    v.pmap.type1[i - 1] = part_map_type1{UDF_PART_MAP_TYPE1, kType1MapLength, static_cast<uint16_t>(i), 0};
  mp->n_type1_maps = std::min<uint32_t>(old_maps, KVXUDFSR_MAX_SLOTS);
  kvxudfsr_init_regid(mp, &v.pvd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  kvxudfsr_init_regid(mp, &v.iuvd.lv_imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  kvxudfsr_init_regid(mp, &v.pd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  kvxudfsr_init_regid(mp, &v.lvd.imp_id, KVXUDFSR_REGID_IMPLEMENTATION);
  kvxudfsr_init_regid(mp, &v.iuvd.imp_id, KVXUDFSR_REGID_LV_INFO);
  kvxudfsr_init_regid(mp, &v.pmap.type2_metadata.id, KVXUDFSR_REGID_METADATA_PART);
}

// A failure of the starting flush: soft on the tentative attempt, so that
// the caller can format again; fatal on the last.
int new_disc_failed(Run& r, int32_t last_attempt, const char* last_text, const char* retry_text, int err) {
  KVX_LOG(kErr, kModFs, last_attempt ? last_text : retry_text, err);
  return leave(r, last_attempt ? Way::kFatal : Way::kSoft, err);
}

}  // namespace

extern "C" {

// The return value speaks for the finishing steps. A failed metadata part is reported through
// metadata_failed alone, so a caller has to look at both.
int kvxudfsr_flush_metadata_and_descriptor_ex(struct kvxudfsr_mount* mp, uint32_t flags, int32_t close,
                                              struct vfs_context* ctx, int32_t finish_disc, int32_t mounting,
                                              int32_t mode_off, int32_t* metadata_failed) {
  KVX_ENTER();
  if (metadata_failed) *metadata_failed = 0;
  if (mp == nullptr) return EINVAL;
  Run r{mp, ctx, flags, close, mounting, mp->flushPolicy};
  // While this state is RUNNING, the buffer flush command answers EBUSY, so each way out must
  // replace it. The two returns below do so by hand because there is no cache to drop and no lock
  // to release yet.
  mp->sync_state = KVXUDFSR_SYNC_RUNNING;
  if (mp->root_node == nullptr) {
    mp->sync_state = KVXUDFSR_SYNC_FAILED;
    return EINVAL;
  }
  // Under any other policy nothing is written and the call succeeds, so a caller that wants a
  // flush must set the policy beforehand.
  if (r.policy != KVXUDFSR_FLUSH_POLICY_PARTIAL && r.policy != KVXUDFSR_FLUSH_POLICY_FULL) {
    mp->sync_state = KVXUDFSR_SYNC_IDLE;
    return 0;
  }
  int err = open_local_cache(r);
  if (err != 0) return leave(r, Way::kFatal, err);
  bool read_only = false;
  // The tree is not held after a lock failure or on a read-only mount, so those cases use
  // early_return, which leaves the locks alone. Later exits use leave(), which releases them.
  if ((err = lock_tree(r, &read_only)) != 0) return early_return(r, err);
  kvxudfsr_cache_clean_up_inactive_node(mp->root_node);
  if (mp->shadow_node) kvxudfsr_cache_clean_up_inactive_node(mp->shadow_node);
  if (read_only) return early_return(r, 0);
  // Bit 0 of the integrity type marks a closed descriptor. The disc is then already finished, and
  // the run ends as a success without writing.
  if (kvxudfsr_get_lvid_integrity_type(mp) & 1) {
    KVX_LOG(kInfo, kModFs, "LVID is already closed.\n");
    return leave(r, Way::kSuccess, 0);
  }
  // A failure of this check is logged and the flush goes on.
  err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_CHECK);
  if (err != 0) KVX_LOG(kWarn, kModFs, "failed to update lvid with Status=%d\n", err);
  KVX_LOG(kWarn, kModJexc, "Metadata and Descriptor Flush Start\n");
  kvxudfsr_clear_all_clusters(mp);
  mp->flushAllMetadata = r.policy == KVXUDFSR_FLUSH_POLICY_FULL ? 1 : 0;
  const bool ok = flush_old_metadata(r, mode_off);
  if (metadata_failed) *metadata_failed = ok ? 0 : 1;
  return finish_old_disc(r, finish_disc);
}

// Unlike the finishing flush this one ignores the policy and writes all metadata, and a failed
// step ends the run. The last attempt decides whether a failure is soft or makes the mount
// read-only.
int kvxudfsr_flush_metadata_and_descriptor_for_newtrack(struct kvxudfsr_mount* mp, uint32_t flags, int32_t flush_mode,
                                                        struct vfs_context* ctx, int32_t last_attempt, int32_t) {
  KVX_ENTER();
  if (mp == nullptr) return EINVAL;
  Run r{mp, ctx, flags, 0, 0, mp->flushPolicy};
  mp->sync_state = KVXUDFSR_SYNC_RUNNING;
  if (mp->root_node == nullptr) {
    mp->sync_state = KVXUDFSR_SYNC_FAILED;
    return EINVAL;
  }
  int err = open_local_cache(r);
  if (err != 0) return leave(r, Way::kFatal, err);
  bool read_only = false;
  if ((err = lock_tree(r, &read_only)) != 0) return early_return(r, err);
  if (read_only) return early_return(r, 0);
  kvxudfsr_clear_all_clusters(mp);
  mp->flushAllMetadata = 1;

  int32_t grew = 0;
  int tries = 0;
  err = retried_node_flush(r, flush_mode, 1, &grew, &tries);
  if (err != 0)
    return new_disc_failed(r, last_attempt, "failed metadata extent flush. do read only mount. err = %d\n",
                           "failed metadata extent flush. do auto format retry. err = %d\n", err);
  bool soft = false;
  // Nothing on the new disc precedes these entries, so both previous locations are 0, and the
  // extent list is not rebuilt because all metadata has just been written.
  err = write_metadata_entries(r, EntryPlacement{0, 0, false}, &soft);
  if (err != 0) {
    // A soft failure comes from reading the write position or loading the disc, not from writing
    // the entries. It stays soft even on the last attempt.
    if (soft) return leave(r, Way::kSoft, err);
    return new_disc_failed(r, last_attempt, "failed metadata main/mirror efe flush. do read only mount. err = %d\n",
                           "failed metadata main/mirror efe flush. do auto format retry. err = %d\n", err);
  }
  take_new_metadata_location(mp);

  // The new disc's sequence; what was held before comes back if it cannot
  // be written.
  std::unique_ptr<kvxudfsr_vds> vds_copy(new (std::nothrow) kvxudfsr_vds(mp->vds));
  if (!vds_copy) {
    KVX_LOG(kErr, kModFs, "failed allocate memory for local_vds\n");
    return leave(r, Way::kSoft, ENOMEM);
  }
  // This count lives outside the descriptor sequence, so the copy does not cover it and it is
  // saved separately.
  const uint32_t type1_before = mp->n_type1_maps;
  describe_new_disc(mp);
  err = retried_vds_flush(r, 0);
  if (err != 0) {
    // Restoring both lets another attempt start from the old counts; otherwise each retry would
    // add one more volume and one more map.
    mp->vds = *vds_copy;
    mp->n_type1_maps = type1_before;
    return new_disc_failed(r, last_attempt, "failed MVDS/RVDS flush. do read only mount. err=%d\n",
                           "failed MVDS/RVDS flush. do auto format retry. Status=%d\n", err);
  }

  const uint32_t partitions_before = mp->lvid.num_partitions;
  // The count matches the partition maps: for slot 1 it is 3, two type-1 partitions and the
  // metadata partition.
  mp->lvid.num_partitions = mp->last_written_slot + 2;
  // An open descriptor only has to be written again with the new count, while a closed one must
  // first be changed to open, which the other call does.
  const bool already_open = (kvxudfsr_get_lvid_integrity_type(mp) & 1) == 0;
  err = already_open ? kvxudfsr_flush_lvid(mp, 0, ctx, 1)
                     : kvxudfsr_set_lvid_integrity_type(mp, UDF_LVID_INTEGRITY_OPEN, UDF_LVID_INTEGRITY_CLOSE, ctx);
  if (err != 0) {
    KVX_LOG(kWarn, kModFs, "failed to write vds with status %d. \n", err);
    mp->lvid.num_partitions = partitions_before;
    return new_disc_failed(r, last_attempt, "failed LVID flush. do read only mount. err=%d\n",
                           "failed LVID flush. do auto format retry. Status=%d\n", err);
  }
  // Comes last because the record includes the location of the metadata entry written above.
  err = record_cartridge_memory(r);
  if (err != 0)
    return new_disc_failed(r, last_attempt, "WRITE ATTRIBUTE failed on metadata flush. err = %d\n",
                           "WRITE ATTRIBUTE failed on metadata flush. do auto format retry. err = %d\n", err);
  return leave(r, Way::kSuccess, 0);
}

}  // extern "C"
