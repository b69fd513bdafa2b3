// After an all-erase of a rewritable volume the disc carries fresh, almost
// empty structures while the mount still holds the old tree: this run drops
// the tree, reads and checks the new structures, builds the tree again from
// the new metadata file and writes the bitmaps, the descriptor sequence and
// the integrity descriptor that go with it. Every failure ends the run and
// is returned; the caller decides what the volume becomes.
#include <cerrno>

#include "flush_internal.h"
#include "flush_rw_steps.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/fs_mount.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/sbmp.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/vds_flush.h"
#include "kvxudfsr/volume.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

// A zero-area or recognition-sequence check that repaired what it found
// (2) lets the run go on.
constexpr int kRepaired = 2;
// Arguments of the rewritable flush that finishes the volume on a new track.
constexpr uint32_t kNewTrackFlags = KVXUDFSR_FLUSH_WAIT | KVXUDFSR_FLUSH_SKIP_VNODES;
// What every failed write attempt of this run logs.
const char kWriteFailure[] = "failed to write vds with status %d. \n";

int check_step(int result, const char* text) {
  if (result == 0) return 0;
  if (result == kRepaired) {
    KVX_LOG(kWarn, kModFs, text, result);
    return 0;
  }
  KVX_LOG(kErr, kModFs, text, result);
  return result;
}

void dump_structures(const kvxudfsr_mount* mp) {
  KVX_LOG(kInfo, kModFs, "avdp main=%u reserve=%u\n", mp->avdp.main_vds_ex.loc, mp->avdp.reserve_vds_ex.loc);
  KVX_LOG(kInfo, kModFs, "pd start=%u length=%u lvd lb_size=%u metadata file=%u mirror=%u bitmap=%u\n",
          mp->vds.pd.start_loc, mp->vds.pd.part_len, mp->vds.lvd.lb_size, mp->vds.pmap.type2_metadata.file_loc,
          mp->vds.pmap.type2_metadata.mirror_file_loc, mp->vds.pmap.type2_metadata.bitmap_file_loc);
}

// Steps 3-6: the fresh volume structures.
int read_structures(kvxudfsr_mount* mp, vfs_context* ctx) {
  int err = check_step(kvxudfsr_check_zerofillarea(mp, ctx), "kvxudfsr_check_zerofillarea() returned: %d\n");
  if (err) return err;
  err = check_step(kvxudfsr_check_vrs_RE(mp, ctx), "kvxudfsr_check_vrs_RE() returned: %d\n");
  if (err) return err;
  int cache_valid = 0;
  err = kvxudfsr_read_avdp_RE(mp, ctx, 0, 0, &cache_valid);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  dump_structures(mp);
  err = kvxudfsr_check_vds_structure(mp, nullptr, ctx);
  if (err) return err;
  if (mp->vds.lvd.lb_size) mp->logical_block_size = mp->vds.lvd.lb_size;
  err = kvxudfsr_read_lvid(mp, ctx, 0, 0, 0, 0);
  if (err) {
    KVX_LOG(kErr, kModFs, "Failed to Read LVID.\n");
    return err;
  }
  if (mp->lvid.integrity_type == UDF_LVID_INTEGRITY_OPEN)
    KVX_LOG(kWarn, kModFs, "type of LVID is Open Integrity Descripter.\n");
  err = kvxudfsr_check_lvid_structure(mp, ctx);
  if (err) KVX_LOG(kErr, kModFs, "Failed to Parse LVID.\n");
  return err;
}

// Steps 7-8: the partitions and the tree from the new metadata file.
int rebuild_tree(kvxudfsr_mount* mp, vfs_context* ctx) {
  for (int i = 0; i < KVXUDFSR_PART_COUNT; ++i) kvxudfsr_extent_list_destory(&mp->partition[i].extent_list);
  int err = kvxudfsr_init_partitions(mp, ctx, 0, 0);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  const uint64_t size = kvxudfsr_cache_metadata_image_size(mp);
  mp->local_fscache_name[0] = '\0';
  err = kvxudfsr_cache_local_cache_open(mp, KVXUDFSR_LOCAL_CACHE_OPEN_MODE, ctx);
  if (!err) err = kvxudfsr_read_metadata_file(mp, nullptr, ctx, 0);
  if (!err) err = kvxudfsr_cache_construct(mp, size, ctx, 1, 0);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// A bitmap writer retried under the rewritable rule.
template <typename W>
int bitmap_retried(kvxudfsr_mount* mp, vfs_context* ctx, W writer) {
  const int err = rw::retried_re(
      mp, ctx,
      [&] {
        rw::Attempt a;
        uint32_t reserved = 0;
        a.err = writer(&reserved);
        a.write_error = a.err != EINVAL && a.err != ENOMEM;
        a.advance = reserved;
        return a;
      },
      kWriteFailure, nullptr);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Steps 9-13: the bitmaps, the sequence and the integrity descriptor.
int write_structures(kvxudfsr_mount* mp, vfs_context* ctx) {
  struct short_ad extent {};
  int err = bitmap_retried(mp, ctx, [&](uint32_t* reserved) {
    return kvxudfsr_update_metadata_bitmap(mp, &extent, ctx, reserved, 0);
  });
  if (err) return err;
  bool defect_soft = false;
  err = rw::write_bitmap_entry(mp, ctx, extent, 0, &defect_soft);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return defect_soft ? EINVAL : err;
  }
  err = bitmap_retried(mp, ctx, [&](uint32_t* reserved) {
    return kvxudfsr_update_usb(mp, &extent, nullptr, ctx, reserved, 0);
  });
  if (err) return err;
  err = rw::retried_step(
      [&] {
        int skipped = 0;
        return kvxudfsr_flush_vds_re(mp, &skipped, ctx, 0);
      },
      kWriteFailure);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  int enough = 0;
  err = kvxudfsr_check_media_resources(mp, 0, ctx, &enough);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (enough) return rw::retried_step([&] { return kvxudfsr_flush_lvid(mp, 0, ctx, 0); }, kWriteFailure);
  int loaded = 0;
  err = kvxudfsr_kvxfsctrl_mount_next_track(mp, ctx, &loaded);
  if (err) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_kvxfsctrl_mount_next_track is failed err=%d\n", err);
    return err;
  }
  const int32_t saved = mp->flushPolicy;
  mp->flushPolicy = KVXUDFSR_FLUSH_POLICY_PARTIAL;
  err = kvxudfsr_flush_metadata_and_descriptor_re(mp, kNewTrackFlags, 1, 0, ctx, 0, 1);
  mp->flushPolicy = saved;
  if (err) KVX_LOG(kWarn, kModFs, "set lvid integrity type failed, closing (Status:%d)\n", err);
  return err;
}

}  // namespace

extern "C" int kvxudfsr_flush_bitmap_and_lvid_for_all_erase(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  KVX_ENTER();
  if (!mp) return EINVAL;
  int err = 0;
  if (!rw::medium_is_rewritable(mp)) {
    KVX_LOG(kErr, kModFs, "Set RawMount\n");
    err = EINVAL;
  } else {
    kvxudfsr_cache_term_sub(mp);
    err = read_structures(mp, ctx);
    if (!err) err = rebuild_tree(mp, ctx);
    if (!err) err = write_structures(mp, ctx);
  }
  if (mp->local_fscache_handle != -1) kvxudfsr_cache_local_fs_cache_del(mp, 1, ctx);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  KVX_LEAVE();
  return err;
}
