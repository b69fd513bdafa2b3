// The flush that starts a new track of a rewritable volume: all metadata at
// the filesystem's writable address of the new track, the metadata file's
// entries past any defect there, the integrity descriptor opened with one
// more partition, the new track's descriptor sequence and recognition
// sequence, the cartridge memory and the drive's defect map. A failure of
// the tentative attempt is soft so that the caller can format the area
// again before the last attempt.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <jexkern/kern_support.h>

#include "disc_access.h"
#include "flush_frame.h"
#include "flush_rw_steps.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/flush.h"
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

constexpr uint32_t kMirrorOffset = 16;
constexpr int32_t kNodeFlushMode = 1;
constexpr int32_t kKeepDirty = 1;

// Fatal on the last attempt, soft (the caller formats again) before it.
int failed(Run& r, const char* last_text, const char* retry_text, int err) {
  if (r.last_attempt) {
    KVX_LOG(kErr, kModFs, last_text, err);
    return leave(r, Way::kFatal, err);
  }
  KVX_LOG(kWarn, kModFs, retry_text, err);
  return leave(r, Way::kSoft, err);
}

// One metadata file entry (main or mirror) at `lsn`, previous location 0.
int stage_entry(Run& r, int which, uint32_t lsn) {
  return stage_metadata_entry(r, which, rw::physical_block(r.mp, lsn), lsn, 0, nullptr);
}

// Step 3: the metadata file's entries in one cluster at re_nwa. -1 to go
// on, else the run's result.
int write_entries(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  for (int32_t pass = 0;; ++pass) {
    if (rw::retries() < 0)
      return failed(r, "failed metadata main/mirror efe flush. do read only mount. err=%d\n",
                    "failed metadata main/mirror efe flush. do auto format retry. Status=%d\n", EINVAL);
    if (!rw::skip_defect(r, "Metadata EFE")) return leave(r, Way::kSoft, EINVAL);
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
    bool soft = false;
    err = rw::write_entry_cluster(r, lsn, &soft, "failed to flush metadata FE with status %d. retry\n");
    if (soft) return leave(r, Way::kSoft, err);
    if (err == 0) {
      mp->partition[KVXUDFSR_PART_METADATA].efe_loc = rw::physical_block(mp, lsn);
      mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe_loc = rw::physical_block(mp, lsn + kMirrorOffset);
      mp->re_nwa = lsn + rw::kUnitSectors;
      take_new_metadata_location(mp);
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
  bool copy_failed = false;
  err = write_new_track_sequence(r, Medium::kRewritable, "failed allocate memory for old_vds\n", &copy_failed);
  if (copy_failed) return leave(r, Way::kSoft, err);
  if (err)
    return failed(r, "failed MVDS/RVDS flush. do read only mount. err=%d\n",
                  "failed MVDS/RVDS flush. do auto format retry. Status=%d\n", err);
  err = retried_step([&] { return kvxudfsr_flush_vrs_RE(mp, r.ctx); }, "failed to write vrs with status %d. \n");
  if (err)
    return failed(r, "failed VRS flush. do read only mount. err=%d\n", "failed VRS flush. do auto format retry Status=%d\n",
                  err);
  return -1;
}

int body(Run& r) {
  kvxudfsr_mount* mp = r.mp;
  mp->flushAllMetadata = 1;
  int32_t grew = 0;
  int err = rw::node_flush(r, false, kKeepDirty, &grew, nullptr);
  if (err)
    return failed(r, "failed metadata extent flush. do read only mount. err=%d\n",
                  "failed metadata extent flush. do auto format retry. Status=%d\n", err);
  int res = write_entries(r);
  if (res != -1) return res;
  res = write_descriptors(r);
  if (res != -1) return res;

  // The cartridge memory could not be read or written: the new track is
  // written, but the record does not name it.
  err = record_cartridge_memory(r);
  if (err)
    return failed(r, "WRITE ATTRIBUTE failed on metadata flush err = %d\n",
                  "WRITE ATTRIBUTE failed on metadata flush. do auto format retry Status = %d\n", err);
  err = kvxudfsr_make_defect_map(mp, r.ctx, 0);
  if (err)
    return failed(r, "can't make defect map. err = %d\n", "can't make defect map. do auto format retry Status = %d\n",
                  err);
  return leave(r, Way::kSuccess, 0);
}

int held(Run& r) { return r.mp->read_only ? leave(r, Way::kSuccess, 0) : -1; }

constexpr Steps kSteps{.lock_timeout = "kvxudfsr_cache_lock_all_nodes() seems to be timed out.err=%d\n",
    .checks_policy = false,
    .busy_first = false,
    .vnode_pass = false,
    .cleans_inactive = false,
    .opens_session = false,
    .logs_end = false,
    .read_only_while_mounting = true,
    .held = held,
    .closed_session = nullptr,
    .body = body};

}  // namespace

extern "C" int kvxudfsr_flush_metadata_and_descriptor_re_for_newtrack(struct kvxudfsr_mount* mp, uint32_t flags,
                                                                      struct vfs_context* ctx, int32_t mounting,
                                                                      int32_t last_attempt) {
  KVX_ENTER();
  if (!mp) return EINVAL;
  if (!rw::medium_is_rewritable(mp)) return EINVAL;
  Run r{mp, ctx, &kSteps, flags, 0, kNodeFlushMode, mounting, mp->flushPolicy};
  r.last_attempt = last_attempt;
  return run(r);
}
