// The node-cache half of the metadata flush. Nothing on a write-once disc
// is rewritten: each flush appends one extent to the metadata file and
// writes the changed entries and directories into it. The extent's size must
// be known first, so the tree is walked twice: a sizing pass hands out the
// blocks and writes nothing, the writing pass hands out the very same blocks
// again and writes.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flush_internal.h"
#include "internal.h"
#include "kvxudfsr/aed.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/fsd.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/dirstack.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/trace.h"
#include "log.h"

using namespace kvxudfsr;

namespace {

constexpr uint32_t kGrowUnit = KVXUDFSR_METADATA_GROW_UNIT;
// Longest new extent a partial flush appends; beyond it the file is written anew.
constexpr uint32_t kMaxPartialExtentBlocks = 0x80000;
// The file set descriptor and its terminating descriptor.
constexpr uint32_t kFsdBlocks = 2;
constexpr uint32_t kFsCacheHead = 0x100000;

const char* name_of(const kvxudfsr_cache_node* n) { return n && n->vfs_name ? n->vfs_name : ""; }
const char* dev_of(const kvxudfsr_mount* mp) { return mp->product_serial[0] ? mp->product_serial : "UNKNOWN"; }
uint32_t round32(uint32_t blocks) { return (blocks + kGrowUnit - 1) / kGrowUnit * kGrowUnit; }
bool is_dir(const kvxudfsr_cache_node* n) { return (n->file_char & UDF_FILE_CHAR_DIR) != 0; }
bool full_flush(const kvxudfsr_mount* mp) { return mp->flushAllMetadata == 1; }
int volume_type(const kvxudfsr_mount* mp) { return (mp->volume_type_code >> 4) != 0 ? 1 : 0; }

uint64_t list_bytes(const kvxudfsr_extent_list* list) {
  uint64_t n = 0;
  for (auto* e = TAILQ_FIRST(&list->entries); e; e = TAILQ_NEXT(e, link)) n += EXTENT_LENGTH(e->extent.len);
  return n;
}

// The user agent's open of a file's proxy gives the master its write-open
// entry without the master's lock, which the flush holds: a master that got
// it between the passes would be left out of its folder by the writing pass
// only. The entry changes under the mount's write-open mutex, which a flush
// call holds from its sizing pass to the end of its writing pass, so that
// both passes see the same tree and hand out the same blocks.
class AgentChangesHeld {
 public:
  explicit AgentChangesHeld(kvxudfsr_mount* mp) : mp_(mp) { pthread_mutex_lock(&mp_->write_open_mutex); }
  ~AgentChangesHeld() { pthread_mutex_unlock(&mp_->write_open_mutex); }
  AgentChangesHeld(const AgentChangesHeld&) = delete;
  AgentChangesHeld& operator=(const AgentChangesHeld&) = delete;

 private:
  kvxudfsr_mount* mp_;
};

// State of one flush call: where the counter starts, the blocks reserved
// ahead of the nodes, and the sizes to restore on failure.
struct FlushRun {
  uint32_t base = 0;
  uint32_t reserved = 0;
  uint32_t expand = 0;
  bool sizes_saved = false;
  uint64_t main_size = 0;
  uint64_t mirror_size = 0;
  bool relocated = false;
  kvxudfsr_metadata_reserve extent{};
};

// A full flush always writes the file set descriptor first in its writing
// pass, at blocks 0 and 1; its sizing pass therefore always counts those
// two blocks, whether or not a label change is pending. Both passes then
// hand the nodes the same blocks.
void start_full_sizing(kvxudfsr_mount* mp, FlushRun& run) {
  run.base = 0;
  run.reserved = 0;
  mp->metadata_write_start_lbn = run.base + kFsdBlocks;
  mp->replace_blk_count = 0;
}

void start_partial_sizing(kvxudfsr_mount* mp, FlushRun& run) {
  const uint32_t bs = mp->logical_block_size;
  const uint64_t bytes = list_bytes(&mp->partition[KVXUDFSR_PART_METADATA].extent_list);
  run.base = static_cast<uint32_t>((bytes + bs - 1) / bs);
  run.reserved = mp->fsd_rewrite_pending ? kFsdBlocks : 0;
  mp->metadata_write_start_lbn = run.base + run.reserved;
  mp->replace_blk_count = run.reserved;
}

void save_sizes(kvxudfsr_mount* mp, FlushRun& run) {
  run.sizes_saved = true;
  run.main_size = mp->partition[KVXUDFSR_PART_METADATA].length;
  run.mirror_size = mp->partition[KVXUDFSR_PART_METADATA_MIRROR].length;
}

int sizing_pass(kvxudfsr_mount* mp, vfs_context* ctx, int32_t rebuild, int32_t keep_dirty) {
  mp->flush_sizing_pass = 1;
  int err = kvxudfsr_cache_flush_node_sub(mp->root_node, ctx, rebuild, keep_dirty);
  if (err) {
    mp->flush_sizing_pass = 0;
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
  }
  return err;
}

// Rewritable media: the new extent must avoid the disc's defects.
int find_defect_free(kvxudfsr_mount* mp, vfs_context* ctx, uint32_t expand) {
  if (!mp->rewritable_media) return 0;
  int moved = 0;
  const uint32_t before = mp->re_nwa;
  int err = kvxudfsr_find_defect_and_change_NWA(mp, ctx, mp->re_nwa, round32(expand), &moved);
  if (err == EINVAL) {
    KVX_LOG(kErr, kModFs, "Failed to find defect or change NWA. \n");
    return EINVAL;
  }
  if (err) return err;
  if (moved || mp->re_nwa != before)
    KVX_LOG(kWarn, kModFs, "Hit defect and change NWA for Metadata Extent New NWA is 0x%x \n", mp->re_nwa);
  return 0;
}

// From counter 0: the full form of the sizing pass and the relocation.
int size_and_relocate_full(kvxudfsr_mount* mp, vfs_context* ctx, FlushRun& run, int32_t rebuild, int32_t keep_dirty) {
  kvxudfsr_clear_all_clusters(mp);
  start_full_sizing(mp, run);
  int err = sizing_pass(mp, ctx, rebuild, keep_dirty);
  if (err) return err;
  run.expand = mp->metadata_write_start_lbn - run.base;
  err = find_defect_free(mp, ctx, run.expand);
  mp->flush_sizing_pass = 0;
  if (err) return err;
  save_sizes(mp, run);
  err = kvxudfsr_relocate_metadata_file(mp, run.expand, 1, &run.extent, ctx);
  if (err) {
    KVX_LOG(kInfo, kModFs, "Failed to realocate Metadata File Extent with status %d. \n", err);
    return err;
  }
  run.relocated = true;
  return 0;
}

int truncate_fsmanage(kvxudfsr_mount* mp) {
  if (!full_flush(mp) || mp->fsmanage_cache_handle == -1) return 0;
  int cache_err = 0;
  int err = kvxudfsr_metacache_file_truncate(mp, mp->fsmanage_cache_handle, kFsCacheHead, &cache_err);
  if (err == 0 && cache_err != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_truncate success but cache truncate err(%d)\n", cache_err);
    err = EINVAL;
  }
  if (err) KVX_LOG(kErr, kModFs, "FsCacheFile truncate failed. err = %d cache_err = %d\n", err, cache_err);
  return err;
}

// Writing pass: the file set descriptor first when it is written, then the tree.
int writing_pass(kvxudfsr_mount* mp, vfs_context* ctx, FlushRun& run, int32_t rebuild, int32_t keep_dirty) {
  mp->metadata_write_start_lbn = run.base;
  mp->replace_blk_count = run.reserved;
  int err = 0;
  if (full_flush(mp) || mp->fsd_rewrite_pending) {
    struct long_ad* icb = &mp->fsd.rootdir_icb;
    icb->len = mp->logical_block_size;
    icb->loc.lb_num = mp->root_node->udf_data->efe_loc;
    icb->loc.part_num = KVXUDFSR_PART_METADATA;
    err = kvxudfsr_flush_file_set_desc(mp, &mp->fsd, ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  err = kvxudfsr_cache_flush_node_sub(mp->root_node, ctx, rebuild, keep_dirty);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// The clusters staged by the writing pass go to the disc at the new extent.
int write_out(kvxudfsr_mount* mp, vfs_context* ctx, FlushRun& run, int32_t* retry, uint32_t* blocks) {
  if (!full_flush(mp) || mp->fsmanage_cache_handle == -1) {
    int err = kvxudfsr_zero_fill_free_metadata_blocks(mp, ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    int failed = 0;
    uint32_t sectors = 0;
    const uint32_t area[3] = {run.extent.reserved0, run.extent.nwa, run.extent.blocks};
    err = kvxudfsr_flush_all_clusters(mp, 0, ctx, area, &failed, &sectors);
    *retry = failed;
    const uint32_t per_block = mp->logical_block_size / mp->logical_sector_size;
    *blocks = per_block ? sectors / per_block : sectors;
    if (err) KVX_LOG(kWarn, kModFs, "Failed to flush all clusters with status %d. \n", err);
    return err;
  }
  int err = kvxudfsr_cache_full_flush_from_cachefile(mp, ctx, &run.extent, retry, blocks, nullptr);
  if (err) KVX_LOG(kWarn, kModFs, "Failed to flush buffer from fscachefile with status %d. \n", err);
  return err;
}

// Takes the new extent (starting at physical block `start`) out of a list.
void drop_new_extent(kvxudfsr_extent_list* list, uint32_t start) {
  for (auto* e = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head); e;
       e = TAILQ_PREV(e, kvxudfsr_extent_entry_head, link)) {
    if (e->extent.loc.lb_num == start) {
      kvxudfsr_extent_list_remove(list, e);
      kvxudfsr_extent_list_rebuild_index(list);
      return;
    }
  }
}

// Directories whose data a failed attempt cut and extended are written
// whole by the next attempt: their kept units are intact on the disc, but
// the list no longer says where the old tail was.
void rewrite_cut_directories(kvxudfsr_cache_node* node) {
  if (!node) return;
  if (is_dir(node)) {
    if (node->cache_dirty && node->dir_change_kind == KVXUDFSR_DIR_CHANGE_ADDED)
      node->dir_change_kind = KVXUDFSR_DIR_CHANGE_OTHER;
    for (auto* c = TAILQ_FIRST(&node->uid_list); c; c = TAILQ_NEXT(c, uid_list_link)) rewrite_cut_directories(c);
  }
}

void fail_flush(kvxudfsr_mount* mp, FlushRun& run, int32_t retry, bool whole, uint32_t* blocks) {
  kvxudfsr_partition* main = &mp->partition[KVXUDFSR_PART_METADATA];
  kvxudfsr_partition* mirror = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  const uint32_t per_block = mp->logical_block_size / mp->logical_sector_size;
  const uint32_t first = mp->rewritable_media ? mp->re_nwa : run.extent.nwa;
  const uint32_t start =
      first < mp->first_physical_lsn ? INVALID_LBN : (first - mp->first_physical_lsn) / (per_block ? per_block : 1);
  const char* m = whole ? "(All.Main)" : "(Main)";
  const char* r = whole ? "(All.Mirror)" : "(Mirror)";
  if (retry && mp->rewritable_media) {
    uint32_t counter = 0;
    kvxudfsr_kvxfsctrl_get_defect_report_counter(mp, nullptr, &counter, 1);
    KVX_LOG(kWarn, kModFs, "Metadata Extent flush failed. update defect bitmap.\n");
  }
  // Nothing on the disc names the new extent yet, whatever stopped the
  // attempt: it leaves the file, so the next attempt does not lay another
  // one over the same blocks.
  if (run.relocated) {
    drop_new_extent(&main->extent_list, start);
    drop_new_extent(&mirror->extent_list, start);
  }
  if (run.sizes_saved) {
    main->length = run.main_size;
    mirror->length = run.mirror_size;
  }
  KVX_LOG(kErr, kModFs,
          " Metadata Extent flush faild. Erased duplicate address%s. 0x%x metadata_main_partition_length. 0x%llx\n", m,
          start, static_cast<unsigned long long>(main->length));
  KVX_LOG(kErr, kModFs,
          " Metadata Extent flush faild. Erased duplicate address%s. 0x%x metadata_mirr_partition_length. 0x%llx\n", r,
          start, static_cast<unsigned long long>(mirror->length));
  // What the attempt placed or wrote is dirty again, and placed anew where
  // it was new, whether the drive refused a write or the attempt stopped
  // before the disc (its cache file full): the next flush writes everything
  // changed since the last good one.
  kvxudfsr_cache_dirty_node_for_defect(mp->root_node);
  rewrite_cut_directories(mp->root_node);
  if (retry)
    KVX_LOG(kWarn, kModFs, whole ? "Metadata extent flush failed. retry:%d\n" : "Metadata Extent flush failed. retry:%d\n",
            0);
  mp->flush_sizing_pass = 0;
  if (blocks) *blocks = round32(*blocks);
}

int finish(kvxudfsr_mount* mp, FlushRun& run, int32_t* grew, uint32_t* blocks) {
  if (grew) *grew = 1;
  if (mp->rewritable_media) mp->re_nwa += round32(run.expand);
  if (blocks) *blocks = round32(*blocks);
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_cache_flush_node(struct kvxudfsr_cache_node* node, struct vfs_context* ctx, int32_t rebuild,
                                         int32_t keep_dirty) {
  kvxudfsr_mount* mp = node ? node->kvxudfsrmp : nullptr;
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (node->status == KVXUDFSR_NODE_STATUS_INACTIVE) return 0;
  if (node->open_entry) {
    // Open for writing: written when it is closed. A full flush lays out a
    // new metadata file without it, so the block it had names nothing (or
    // another node) there: it is placed anew when it is written.
    if (rebuild || full_flush(mp)) {
      if (node->parent) node->parent->cache_dirty = 1;
      if (node->udf_data) node->udf_data->efe_loc = INVALID_LBN;
      node->stream_dir_loc = INVALID_LBN;
    }
    return 0;
  }
  if (node->type == KVXUDFSR_NODE_TYPE_VIRTUAL) {
    KVX_LOG(kInfo, kModFs, "[%s] Not Flush\n", dev_of(mp));
    return 0;
  }
  if (node->parity_owner) {
    KVX_LOG(kInfo, kModFs, "[%s] Parity file is skip\n", dev_of(mp));
    return 0;
  }
  kvxudfsr_udf_data* ud = node->udf_data;
  if (!ud) {
    KVX_COND_FAILED("kvxudfsrcnp->udf_data");
    return EINVAL;
  }
  if (rebuild && node->cache_dirty && node->type == KVXUDFSR_NODE_TYPE_MASTER && !is_dir(node)) {
    KVX_LOG(kInfo, kModFs, "[%s] stride file is skip lbn:0x%x\n", dev_of(mp), ud->efe_loc);
    return 0;
  }
  if (node->type != KVXUDFSR_NODE_TYPE_UDF && node->type != KVXUDFSR_NODE_TYPE_MASTER) return 0;

  const bool full = full_flush(mp);
  const bool written = full || node->cache_dirty;
  if (written) {
    // The entry's allocation extent descriptors get new blocks with it.
    kvxudfsr_aed_info_free(ud->aed_info);
    ud->aed_info = nullptr;
    const uint32_t b = kvxudfsr_allocate_metadata_blocks(mp, 1, ctx);
    if (b == INVALID_LBN) {
      KVX_COND_FAILED("lbn != INVALID_LBN");
      return ENOSPC;
    }
    if (full) {
      ud->efe_loc = ud->replace_efe_loc = ud->write_lbn = b;
      node->partial_write = 0;
      if (!keep_dirty) node->new_location = 0;
      if (kvxudfsr_trace_me(3, 2, 7))
        KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d [%s]allocate logical block for EFE=%d\n", dev_of(mp),
                get_current_thread(), __func__, __LINE__, name_of(node), b);
    } else if (mp->flush_sizing_pass) {
      if (ud->efe_loc == INVALID_LBN) {
        ud->efe_loc = b - mp->replace_blk_count;
        ud->replace_efe_loc = INVALID_LBN;
        node->prev_stream_dir_loc = node->stream_dir_loc;
        node->new_location = 1;
        KVX_LOG(kInfo, kModFs, "[%s] 1 set logical block info replace_efe_loc:%d write_lbn:%d efe_loc=%d\n",
                dev_of(mp), ud->replace_efe_loc, b, ud->efe_loc);
      } else {
        ud->replace_efe_loc = b;
        KVX_LOG(kInfo, kModFs, "[%s] 2 set logical block info replace_efe_loc:%d write_lbn:%d efe_loc=%d\n",
                dev_of(mp), b, b, ud->efe_loc);
      }
      ud->write_lbn = b;
      node->partial_write = 1;
    } else if (ud->write_lbn != b) {
      // The writing pass must hand out exactly the sizing pass's blocks.
      KVX_LOG(kErr, kModFs, "[%s] write_lbn %d != %d\n", name_of(node), ud->write_lbn, b);
      return EINVAL;
    }
    if (!full) {
      KVX_LOG(kInfo, kModFs, "[%s] replace_efe_loc:%d write_lbn:%d efe_loc=%d\n", name_of(node), ud->replace_efe_loc,
              ud->write_lbn, ud->efe_loc);
      if (ud->replace_efe_loc != INVALID_LBN) {
        mp->replace_blk_count++;
        KVX_LOG(kInfo, kModFs, "[%s][5]replace blk count[%d]\n", dev_of(mp), mp->replace_blk_count);
      }
    }
  }
  // A directory's entry is written with its data.
  if (is_dir(node) || !written) return 0;
  if (ud->aed_info) {
    KVX_COND_FAILED("!kvxudfsrcnp->udf_data->aed_info");
    return EINVAL;
  }
  KVX_LOG(kInfo, kModFs, "call flush_extended_file_entry [%s] replace_efe_loc:%d write_lbn:%d efe_loc=%d partial_flag %d \n",
          name_of(node), ud->replace_efe_loc, ud->write_lbn, ud->efe_loc, node->partial_write);
  int err = kvxudfsr_flush_extended_file_entry(mp, KVXUDFSR_PART_METADATA, ud->efe_loc, ud->write_lbn,
                                               KVXUDFSR_PERM_MASK_ALL, &ud->efe, &ud->extent_list, ctx, &ud->aed_info,
                                               INVALID_LBN, node, INVALID_LBN, 0);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (!mp->flush_sizing_pass && !keep_dirty) node->cache_dirty = 0;
  return 0;
}

extern "C" int kvxudfsr_cache_flush_node_sub(struct kvxudfsr_cache_node* root, struct vfs_context* ctx, int32_t rebuild,
                                             int32_t keep_dirty) {
  KVX_ENTER();
  kvxudfsr_mount* mp = root ? root->kvxudfsrmp : nullptr;
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  struct kvxudfsr_dirstack stack;
  int err = kvxudfsr_dirstack_init(&stack);
  if (err) {
    KVX_LOG(kErr, kModFs, "drstack init error\n");
    return err;
  }
  const int selector = volume_type(mp);
  const uint32_t limit = kvxudfsr_dirstack_limit(mp, selector);
  const bool full = full_flush(mp);
  auto flush_dir = [&](kvxudfsr_cache_node* d) -> int {
    if (!(d->cache_dirty || full)) return 0;
    if (d->type != KVXUDFSR_NODE_TYPE_UDF && d->type != KVXUDFSR_NODE_TYPE_MASTER) return 0;
    if (d->status == KVXUDFSR_NODE_STATUS_INACTIVE || d->open_entry || d->parity_owner || !d->udf_data) return 0;
    int e = kvxudfsr_cache_flush_dir_node(mp, d, ctx, rebuild);
    if (e) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_cache_flush_dir_node failed err:%d\n", e);
      return e;
    }
    if (!mp->flush_sizing_pass && !keep_dirty) d->cache_dirty = 0;
    return 0;
  };
  err = kvxudfsr_cache_flush_node(root, ctx, rebuild, keep_dirty);
  if (err)
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_flush_node failed err:%d\n", err);
  else
    err = flush_dir(root);
  if (!err && kvxudfsr_dirstack_insbuf(&stack, root, selector) > limit) err = stack.error ? stack.error : EMFILE;
  struct kvxudfsr_cache_node* dir = nullptr;
  while (!err && (dir = kvxudfsr_dirstack_getbuf(&stack))) {
    for (auto* c = TAILQ_FIRST(&dir->uid_list); c && !err; c = TAILQ_NEXT(c, uid_list_link)) {
      if (is_dir(c) && kvxudfsr_dirstack_insbuf(&stack, c, selector) > limit) {
        err = stack.error ? stack.error : EMFILE;
        KVX_LOG(kErr, kModFs, "dirstack insert error. err:%d\n", err);
        break;
      }
      err = kvxudfsr_cache_flush_node(c, ctx, rebuild, keep_dirty);
      if (err) {
        KVX_LOG(kErr, kModFs, "kvxudfsr_cache_flush_node failed err:%d\n", err);
        break;
      }
      if (is_dir(c)) err = flush_dir(c);
    }
  }
  kvxudfsr_dirstack_exit(&stack);
  KVX_LEAVE();
  return err;
}

extern "C" int kvxudfsr_cache_flush(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int32_t* metadata_grew,
                                    uint32_t* blocks, int32_t rebuild, int32_t* retry_possible, int32_t keep_dirty) {
  KVX_ENTER();
  int32_t grew_local = 0, retry_local = 0;
  uint32_t blocks_local = 0;
  int32_t* grew = metadata_grew ? metadata_grew : &grew_local;
  int32_t* retry = retry_possible ? retry_possible : &retry_local;
  uint32_t* count = blocks ? blocks : &blocks_local;
  *grew = 0;
  *retry = 0;
  *count = 0;
  if (!mp || !mp->root_node) {
    KVX_COND_FAILED("kvxudfsrmp && kvxudfsrmp->root_node");
    return EINVAL;
  }
  AgentChangesHeld held(mp);
  flush::DirSizesKept sizes;
  int32_t over = 0;
  kvxudfsr_cache_check_metadata_aed(mp, 1, &over, 0);
  if (over) {
    KVX_LOG(kWarn, kModFs, "metadata efe is over change flush all\n");
    mp->flushAllMetadata = 1;
  }
  FlushRun run;
  int err = 0;
  if (full_flush(mp))
    start_full_sizing(mp, run);
  else
    start_partial_sizing(mp, run);
  err = sizing_pass(mp, ctx, rebuild, keep_dirty);
  if (!err) {
    run.expand = mp->metadata_write_start_lbn - run.base;
    err = find_defect_free(mp, ctx, run.expand);
    mp->flush_sizing_pass = 0;
  }
  if (!err && run.expand == 0) {
    KVX_LOG(kWarn, kModFs, "metadata expand size is zero\n");
    KVX_LEAVE();
    return 0;
  }
  if (!err) {
    KVX_LOG(kInfo, kModFs, "metadata expand size:%d\n", run.expand);
    save_sizes(mp, run);
    err = kvxudfsr_relocate_metadata_file(mp, run.expand, full_flush(mp), &run.extent, ctx);
    if (err)
      KVX_LOG(kWarn, kModFs, "Failed to realocate Metadata File Extent with status %d. \n", err);
    else
      run.relocated = true;
  }
  if (!err && !full_flush(mp)) {
    kvxudfsr_cache_check_metadata_aed(mp, 0, &over, 0);
    if (run.extent.blocks > kMaxPartialExtentBlocks) KVX_LOG(kNoti, kModFs, "Metadata AD is over 0x%x\n", run.extent.blocks);
    if (run.extent.blocks > kMaxPartialExtentBlocks || over) {
      KVX_LOG(kWarn, kModFs, "metadata efe is over change flush all\n");
      mp->flushAllMetadata = 1;
      err = size_and_relocate_full(mp, ctx, run, rebuild, keep_dirty);
    }
  }
  if (!err) err = truncate_fsmanage(mp);
  if (!err) err = writing_pass(mp, ctx, run, rebuild, keep_dirty);
  if (!err) {
    // Replacement blocks take the place of old ones and add no length.
    kvxudfsr_partition* main = &mp->partition[KVXUDFSR_PART_METADATA];
    const uint64_t replaced = uint64_t{mp->replace_blk_count} * mp->logical_block_size;
    main->length = main->length > replaced ? main->length - replaced : 0;
    mp->partition[KVXUDFSR_PART_METADATA_MIRROR].length = main->length;
    err = write_out(mp, ctx, run, retry, count);
  }
  if (err) {
    fail_flush(mp, run, *retry, false, count);
    KVX_LEAVE();
    return err;
  }
  finish(mp, run, grew, count);
  KVX_LEAVE();
  return 0;
}

extern "C" int kvxudfsr_cache_flush_full(struct kvxudfsr_mount* mp, struct vfs_context* ctx, uint32_t* blocks,
                                         int32_t rebuild, int32_t* retry_possible, int32_t keep_dirty) {
  KVX_ENTER();
  int32_t retry_local = 0;
  uint32_t blocks_local = 0;
  int32_t* retry = retry_possible ? retry_possible : &retry_local;
  uint32_t* count = blocks ? blocks : &blocks_local;
  *retry = 0;
  *count = 0;
  if (!mp || !mp->root_node) {
    KVX_COND_FAILED("kvxudfsrmp && kvxudfsrmp->root_node");
    return EINVAL;
  }
  if (!full_flush(mp)) {
    KVX_LOG(kWarn, kModFs, "flushAllMetadata != TRUE \n");
    return 0;
  }
  KVX_LOG(kWarn, kModFs, "metadata efe is over change flush all\n");
  AgentChangesHeld held(mp);
  flush::DirSizesKept sizes;
  FlushRun run;
  int err = size_and_relocate_full(mp, ctx, run, rebuild, keep_dirty);
  if (!err) err = truncate_fsmanage(mp);
  if (!err) err = writing_pass(mp, ctx, run, rebuild, keep_dirty);
  if (!err) {
    mp->partition[KVXUDFSR_PART_METADATA_MIRROR].length = mp->partition[KVXUDFSR_PART_METADATA].length;
    err = write_out(mp, ctx, run, retry, count);
  }
  if (err) {
    fail_flush(mp, run, *retry, true, count);
    KVX_LEAVE();
    return err;
  }
  mp->replace_blk_count = 0;
  finish(mp, run, nullptr, count);
  KVX_LEAVE();
  return 0;
}
