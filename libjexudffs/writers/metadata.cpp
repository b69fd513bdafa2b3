// The metadata partition file: blocks are never rewritten in place; new
// copies go to the end of the file and the file's extent map is rearranged
// so that each changed logical block maps to its new copy.
#include "kvxudfsr/metadata.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "disc_access.h"
#include "drive_calls.h"
#include "kvxudfsr/cache.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/dirstack.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

namespace {

constexpr uint32_t kCluster = 64 * 1024;
// Bytes of the metadata file sent to the cache agent by one request.
constexpr uint32_t kCacheRun = 1024 * 1024;
constexpr uint8_t kTrackCacheIndex = 3;
constexpr int kNoCachedData = ENODATA;

const char* device_name(const struct kvxudfsr_mount* mp) {
  return mp->product_serial[0] ? mp->product_serial : "UNKNOWN";
}

// Writes runs of the metadata file to the cache file on a thread of its own,
// one at a time and in the order handed over, so that the drive reads the
// next run meanwhile. A failed write is returned at the next hand-over or at
// the finish, and nothing more is written after it.
class RunWriter {
 public:
  using Write = std::function<int(const uint8_t*, uint64_t, uint32_t)>;
  explicit RunWriter(Write write) : write_(std::move(write)) {}
  ~RunWriter() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // Waits for the run before; then takes `run` and leaves an empty buffer of
  // the same size in its place. The error of a run before, if any.
  int hand_over(std::vector<uint8_t>& run, uint64_t at, uint32_t len) {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [this] { return !busy_; });
    if (error_ != 0) return error_;
    spare_.resize(run.size());
    std::swap(run, spare_);
    at_ = at;
    len_ = len;
    busy_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        // No thread to be had: this run is written here.
        busy_ = false;
        l.unlock();
        const int err = write_(spare_.data(), at, len);
        l.lock();
        error_ = err;
        return err;
      }
    }
    l.unlock();
    changed_.notify_all();
    return 0;
  }
  // Waits for the run handed over last: the first error of all of them.
  int finish() {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [this] { return !busy_; });
    return error_;
  }
  // Writes on the calling thread, after finish().
  int write_now(const uint8_t* bytes, uint64_t at, uint32_t len) { return write_(bytes, at, len); }

 private:
  void serve() {
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
      changed_.wait(l, [this] { return busy_ || stop_; });
      if (!busy_) return;
      l.unlock();
      const int err = write_(spare_.data(), at_, len_);
      l.lock();
      if (error_ == 0) error_ = err;
      busy_ = false;
      changed_.notify_all();
    }
  }

  const Write write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  std::vector<uint8_t> spare_;  // the run being written
  uint64_t at_ = 0;
  uint32_t len_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
};

// Largest extent of the metadata file: 2^30 bytes less one block.
uint32_t max_extent_bytes(uint32_t bs) { return (1u << 30) - bs; }

void move_list(struct kvxudfsr_extent_list* dst, struct kvxudfsr_extent_list* src) {
  kvxudfsr_extent_list_remove_all(dst);
  while (struct kvxudfsr_extent_entry* e = TAILQ_FIRST(&src->entries)) {
    TAILQ_REMOVE(&src->entries, e, link);
    TAILQ_INSERT_TAIL(&dst->entries, e, link);
  }
  kvxudfsr_extent_list_rebuild_index(dst);
  kvxudfsr_extent_list_rebuild_index(src);
}

struct NewLists {
  struct kvxudfsr_extent_list main;
  struct kvxudfsr_extent_list mirror;
  NewLists() {
    kvxudfsr_extent_list_init(&main);
    kvxudfsr_extent_list_init(&mirror);
  }
  ~NewLists() {
    kvxudfsr_extent_list_destory(&main);
    kvxudfsr_extent_list_destory(&mirror);
  }
};

}  // namespace

// Appends one recorded extent of the physical partition to both lists.
static int kvxudfsr_add_metadata_extent_list(struct kvxudfsr_extent_list* main_list,
                                             struct kvxudfsr_extent_list* mirror_list, uint32_t lbn, uint32_t len,
                                             uint32_t merge_bs) {
  struct long_ad e = {};
  e.len = EXTENT_MAKE_LEN(len, EXTENT_FLAGS_RECORDED_ALLOCATED);
  e.loc.lb_num = lbn;
  e.loc.part_num = KVXUDFSR_PART_PHYSICAL;
  int err = kvxudfsr_extent_list_add(main_list, &e, merge_bs);
  if (!err) err = kvxudfsr_extent_list_add(mirror_list, &e, merge_bs);
  return err;
}

namespace {

// One block of the file's map moves: wherever `from` is, `to` takes its
// place; `to`'s own old position disappears.
struct Move {
  uint32_t from;
  uint32_t to;
};

// Builds the new lists from the mount's main list with the moves applied.
// Every `check_every` copied extents (and once at the end) the node cache
// says whether the lists still fit the metadata file's descriptors.
int build_remapped(struct kvxudfsr_mount* mp, const std::vector<Move>& moves, NewLists& out, int* size_over,
                   uint32_t* applied) {
  const uint32_t bs = mp->logical_block_size;
  const uint32_t check_every = mp->volume_type_code < 16 ? 100 : 500;
  uint32_t copied = 0;
  auto check = [&]() {
    int over = 0;
    kvxudfsr_cache_check_metadata_aed_newlist(mp, &out.main, 0, &over, 1);
    if (!over) kvxudfsr_cache_check_metadata_aed_newlist(mp, &out.mirror, 0, &over, 1);
    if (over) {
      KVX_LOG(kWarn, kModFs, "size over \n");
      if (size_over) *size_over = 1;
    }
    return over;
  };
  for (auto* e = TAILQ_FIRST(&mp->partition[KVXUDFSR_PART_METADATA].extent_list.entries); e;
       e = TAILQ_NEXT(e, link)) {
    const uint32_t s = e->extent.loc.lb_num;
    const uint32_t n = EXTENT_LENGTH(e->extent.len) / bs;
    const uint32_t end = s + n;
    std::vector<uint32_t> cuts{s, end};
    for (const Move& m : moves)
      for (uint32_t c : {m.from, m.from + 1, m.to, m.to + 1})
        if (c > s && c < end) cuts.push_back(c);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      const uint32_t a = cuts[i], b = cuts[i + 1];
      uint32_t emit_at = a, emit_n = b - a;
      bool skip = false;
      if (emit_n == 1) {
        for (const Move& m : moves) {
          if (a == m.from) {
            emit_at = m.to;
            if (applied) ++*applied;
            break;
          }
          if (a == m.to) {
            if (n == 1) KVX_LOG(kInfo, kModFs, "target list equal source list\n");
            skip = true;
            break;
          }
        }
      }
      if (skip) continue;
      int err = kvxudfsr_add_metadata_extent_list(&out.main, &out.mirror, emit_at, emit_n * bs, bs);
      if (err) return err;
    }
    if (++copied % check_every == 0 && check()) return 0;
  }
  check();
  return 0;
}

// The new-location mark goes with them: a failed flush later places anew
// only the entries it placed itself, not one its folder already names.
void clear_marks(struct kvxudfsr_cache_node* node) {
  node->partial_write = 0;
  node->partial_write_std = 0;
  node->new_location = 0;
}

// One extent of the metadata file: its block, where it lies in the file,
// its length in bytes.
struct Piece {
  uint32_t lbn;
  uint64_t offset;
  uint32_t len;
};

// The metadata file's map comes from its entry on the disc. Before anything
// is copied, every extent must lie inside the physical partition and on the
// disc, no two may share a block, and together they may not go beyond the
// length the entry records: a damaged map copies nothing rather than
// gigabytes of whatever it points at. `sorted` is ordered by block.
bool extents_sound(const struct kvxudfsr_mount* mp, const struct kvxudfsr_partition* part,
                   const std::vector<Piece>& sorted) {
  const uint32_t bs = mp->logical_block_size;
  const uint32_t ss = mp->logical_sector_size;
  const uint64_t partition_bytes = mp->partition[KVXUDFSR_PART_PHYSICAL].length;
  // Without a physical partition no block maps to a sector; the copy
  // reports that itself without reading.
  if (partition_bytes == 0) return true;
  const char* fault = nullptr;
  const Piece* at = nullptr;
  if (bs == 0 || ss == 0 || bs % ss != 0) fault = "block size";
  // Whole blocks of the recorded length, counted without overflow.
  const uint64_t recorded = bs ? part->length / bs * bs + (part->length % bs ? bs : 0) : 0;
  uint64_t total = 0, next_free = 0;
  for (const Piece& p : sorted) {
    if (fault) break;
    at = &p;
    const uint64_t start = uint64_t{p.lbn} * bs;
    const uint64_t bytes = uint64_t{blocks_of(p.len, bs)} * bs;
    total += p.len;
    if (total > recorded)
      fault = "beyond the entry's length";
    else if (start + bytes > partition_bytes)
      fault = "outside the partition";
    else if (mp->first_physical_lsn + (start + bytes) / ss > mp->num_logical_sectors)
      fault = "beyond the disc";
    else if (p.len != 0 && start < next_free)
      fault = "shares blocks with another extent";
    if (p.len != 0) next_free = start + bytes;
  }
  if (!fault) return true;
  KVX_LOG(kErr, kModFs, "metadata extent list is unsound (%s) lbn:0x%x size:%u offset:0x%llx length:0x%llx\n", fault,
          at ? at->lbn : 0u, at ? at->len : 0u, at ? static_cast<unsigned long long>(at->offset) : 0ull,
          static_cast<unsigned long long>(part->length));
  return false;
}

}  // namespace

extern "C" uint32_t kvxudfsr_allocate_metadata_blocks(struct kvxudfsr_mount* mp, uint32_t count,
                                                      struct vfs_context* ctx) {
  const uint32_t first = mp->metadata_write_start_lbn;
  mp->metadata_write_start_lbn += count;
  return first;
}

extern "C" int kvxudfsr_relocate_metadata_file(struct kvxudfsr_mount* mp, uint32_t blocks, int whole,
                                               struct kvxudfsr_metadata_reserve* out, struct vfs_context* ctx) {
  KVX_ENTER();
  const uint32_t bs = mp->logical_block_size;
  const uint32_t reserve = round32(blocks);
  uint32_t nwa = 0, remaining = 0;
  int err = 0;
  if (mp->rewritable_media) {
    err = kvxudfsr_read_track_information_re(mp, 1, &nwa, &remaining, nullptr, ctx);
  } else {
    if (!driver_present()) return kNoDriver;
    DiscLock lock(mp);
    uint8_t index = kTrackCacheIndex;
    if (drive_ioctl(mp, kWqdioScsiCacheCheck, &index, ctx) == kNoCachedData) {
      err = kvxudfsr_disc_change(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
      if (err) {
        lock.unlock();
        KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
        return err;
      }
    }
    err = kvxudfsr_read_track_information(mp, 1, &nwa, &remaining, nullptr, ctx, 0);
    lock.unlock();
  }
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  struct kvxudfsr_partition* main_part = &mp->partition[KVXUDFSR_PART_METADATA];
  struct kvxudfsr_partition* mirror_part = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  if (whole) {
    err = kvxudfsr_extent_list_remove_all(&main_part->extent_list);
    if (err) KVX_LOG(kErr, kModFs, "Failed to clear Metadata Main Exntent List with err(%d)", err);
    err = kvxudfsr_extent_list_remove_all(&mirror_part->extent_list);
    if (err) KVX_LOG(kErr, kModFs, "Failed to clear Metadata Mirror Exntent List err(%d)", err);
    main_part->start_lsn = mirror_part->start_lsn = nwa;
    main_part->length = mirror_part->length = 0;
  }
  main_part->length += uint64_t{reserve} * bs;
  mirror_part->length = main_part->length;
  const uint32_t sectors_per_block = bs / mp->logical_sector_size;
  uint32_t lbn = nwa < mp->first_physical_lsn ? INVALID_LBN : (nwa - mp->first_physical_lsn) / sectors_per_block;
  uint64_t left = uint64_t{reserve} * bs;
  const uint32_t piece_max = max_extent_bytes(bs);
  while (left) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, piece_max));
    KVX_LOG(kDebg, kModFs, "new_extent.extent.loc.lb_num=%u\n", lbn);
    KVX_LOG(kDebg, kModFs, "new_extent.extent.len=%u\n", piece);
    err = kvxudfsr_add_metadata_extent_list(&main_part->extent_list, &mirror_part->extent_list, lbn, piece, bs);
    if (err) return err;
    left -= piece;
    if (lbn != INVALID_LBN) lbn += piece / bs;
  }
  if (kvxudfsr_trace_me(3, 2, 7))
    KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d MBLOX meta partition start=%d length=%llu\n", device_name(mp),
            get_current_thread(), __func__, __LINE__, main_part->start_lsn,
            static_cast<unsigned long long>(main_part->length));
  if (out) *out = {0, nwa, reserve};
  KVX_LEAVE();
  return 0;
}

static int kvxudfsr_find_and_chk_matadata_extent_list(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node,
                                                      uint32_t lbn, uint32_t new_lbn, int stride, int* size_over,
                                                      int keep) {
  if (node->type == KVXUDFSR_NODE_TYPE_VIRTUAL) {
    KVX_LOG(kInfo, kModFs, "Virtual File type is not partial flush :%s\n", node->vfs_name ? node->vfs_name : "");
    return 0;
  }
  if (node->type == KVXUDFSR_NODE_TYPE_MASTER && stride) {
    if (!(node->file_char & UDF_FILE_CHAR_DIR)) {
      node->udf_data->efe_loc = INVALID_LBN;
      node->stream_dir_loc = INVALID_LBN;
    }
    KVX_LOG(kInfo, kModFs, "stride File type is not partial flush :%s lbn:0x%x\n", node->vfs_name ? node->vfs_name : "",
            lbn);
    return 0;
  }
  if (new_lbn == INVALID_LBN) {
    clear_marks(node);
    node->udf_data->replace_efe_loc = INVALID_LBN;
    node->replace_stream_dir_loc = INVALID_LBN;
    return 0;
  }
  if (mp->flushAllMetadata) {
    clear_marks(node);
    return 0;
  }
  if (!node->partial_write) return 0;
  struct kvxudfsr_extent_list* list = &mp->partition[KVXUDFSR_PART_METADATA].extent_list;
  if (TAILQ_EMPTY(&list->entries)) {
    KVX_LOG(kErr, kModFs, "metadata list entry failed\n");
    return EINVAL;
  }
  const uint32_t bs = mp->logical_block_size;
  uint64_t left = 0;
  const uint32_t po = kvxudfsr_offset2lbn(mp, list, uint64_t{lbn} * bs, &left);
  const uint32_t pn = kvxudfsr_offset2lbn(mp, list, uint64_t{new_lbn - mp->replace_applied_count} * bs, &left);
  if (po == INVALID_LBN || pn == INVALID_LBN) {
    KVX_LOG(kErr, kModFs, "metadata list entry failed\n");
    return EINVAL;
  }
  NewLists fresh;
  int over = 0;
  int err = build_remapped(mp, {{po, pn}}, fresh, &over, &mp->replace_applied_count);
  if (err) return err;
  if (over) {
    if (size_over) *size_over = 1;
    clear_marks(node);
    node->udf_data->replace_efe_loc = INVALID_LBN;
    node->replace_stream_dir_loc = INVALID_LBN;
    return 0;
  }
  move_list(&mp->partition[KVXUDFSR_PART_METADATA].extent_list, &fresh.main);
  move_list(&mp->partition[KVXUDFSR_PART_METADATA_MIRROR].extent_list, &fresh.mirror);
  if (!keep) clear_marks(node);
  return 0;
}

extern "C" int kvxudfsr_rebuild_metadata_extent_list_ex(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* root,
                                                        int stride, int* size_over) {
  KVX_ENTER();
  if (!mp) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (!root) return EINVAL;
  struct kvxudfsr_dirstack stack;
  int err = kvxudfsr_dirstack_init(&stack);
  if (err) {
    KVX_LOG(kErr, kModFs, "drstack init error\n");
    return err;
  }
  const int selector = mp->volume_type_code / 16;
  const char* dev = device_name(mp);
  // Asked once per walk, not for every node of the tree.
  const bool logs = CheckLogLevel_syslog_jexlog(kInfo) != 0;
  err = kvxudfsr_find_and_chk_matadata_extent_list(mp, root, root->udf_data->efe_loc, root->udf_data->replace_efe_loc,
                                                   stride, size_over, 0);
  if (!err && !(size_over && *size_over)) {
    const uint32_t limit_plus = kvxudfsr_dirstack_limit(mp, selector) + 1;
    if (kvxudfsr_dirstack_insbuf(&stack, root, selector) >= limit_plus) err = stack.error;
  }
  struct kvxudfsr_cache_node* dir = nullptr;
  while (!err && !(size_over && *size_over) && (dir = kvxudfsr_dirstack_getbuf(&stack))) {
    for (auto* child = TAILQ_FIRST(&dir->uid_list); child; child = TAILQ_NEXT(child, uid_list_link)) {
      struct kvxudfsr_udf_data* ud = child->udf_data;
      if (child->file_char & UDF_FILE_CHAR_DIR) {
        if (kvxudfsr_dirstack_insbuf(&stack, child, selector) > kvxudfsr_dirstack_limit(mp, selector)) {
          KVX_LOG(kErr, kModFs, "dirstack insert error\n");
          err = stack.error;
          break;
        }
        err = kvxudfsr_find_and_chk_matadata_extent_list(mp, child, ud->efe_loc, ud->replace_efe_loc, stride,
                                                         size_over, 0);
      } else if (child->stream_dir_loc != INVALID_LBN) {
        if (logs)
          KVX_LOG(kInfo, kModFs, "[%s] 1 child_node->udf_data->efe_loc %d child_node->udf_data->replace_efe_loc %d \n",
                  dev, ud->efe_loc, ud->replace_efe_loc);
        err = kvxudfsr_find_and_chk_matadata_extent_list(mp, child, ud->efe_loc, ud->replace_efe_loc, stride,
                                                         size_over, 1);
        if (!err && !(size_over && *size_over) && child->replace_stream_dir_loc != INVALID_LBN) {
          if (logs)
            KVX_LOG(kInfo, kModFs, "[%s] child_node->std_loc %d child_node->replace_std_loc %d \n", dev,
                    child->stream_dir_loc, child->replace_stream_dir_loc);
          const uint32_t std_new = child->replace_stream_dir_loc;
          err = kvxudfsr_find_and_chk_matadata_extent_list(mp, child, child->stream_dir_loc, std_new, stride,
                                                           size_over, 1);
          if (!err && !(size_over && *size_over))
            err = kvxudfsr_find_and_chk_matadata_extent_list(mp, child, child->stream_dir_loc + 1, std_new + 1,
                                                             stride, size_over, 1);
        }
        if (!err && dir->type != KVXUDFSR_NODE_TYPE_VIRTUAL &&
            !(child->type == KVXUDFSR_NODE_TYPE_MASTER && stride))
          clear_marks(child);
      } else {
        if (logs)
          KVX_LOG(kInfo, kModFs, "[%s] 2 child_node->udf_data->efe_loc %d child_node->udf_data->replace_efe_loc %d \n",
                  dev, ud->efe_loc, ud->replace_efe_loc);
        err = kvxudfsr_find_and_chk_matadata_extent_list(mp, child, ud->efe_loc, ud->replace_efe_loc, stride,
                                                         size_over, 0);
      }
      if (err || (size_over && *size_over)) break;
    }
  }
  kvxudfsr_dirstack_exit(&stack);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  KVX_LEAVE();
  return err;
}

extern "C" int kvxudfsr_rebuild_metadata_extent_list_for_fsd(struct kvxudfsr_mount* mp, int* size_over) {
  KVX_ENTER();
  struct kvxudfsr_extent_list* list = &mp->partition[KVXUDFSR_PART_METADATA].extent_list;
  if (TAILQ_EMPTY(&list->entries)) {
    KVX_LOG(kInfo, kModFs, "metadata list entry failed\n");
    return EINVAL;
  }
  const uint32_t bs = mp->logical_block_size;
  const uint32_t dest = mp->fsd_rewrite_pending;
  KVX_LOG(kInfo, kModFs, "src lbn:0x%x dest lbn:0x%x\n", 0u, dest);
  uint64_t left = 0;
  std::vector<Move> moves;
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t from = kvxudfsr_offset2lbn(mp, list, uint64_t{i} * bs, &left);
    const uint32_t to = kvxudfsr_offset2lbn(mp, list, uint64_t{dest + i} * bs, &left);
    if (from == INVALID_LBN || to == INVALID_LBN) {
      KVX_LOG(kInfo, kModFs, "metadata list entry failed\n");
      return EINVAL;
    }
    moves.push_back({from, to});
  }
  // A copy that begins inside an extent is split around like any other
  // block, so no block of that extent is lost.
  uint64_t within = 0;
  if (kvxudfsr_offset2extent(list, uint64_t{dest} * bs, &within) && within != 0)
    KVX_LOG(kInfo, kModFs, "unsupport potition\n");
  NewLists fresh;
  int over = 0;
  int err = build_remapped(mp, moves, fresh, &over, nullptr);
  if (err) return err;
  if (over) {
    if (size_over) *size_over = 1;
    return 0;
  }
  move_list(&mp->partition[KVXUDFSR_PART_METADATA].extent_list, &fresh.main);
  move_list(&mp->partition[KVXUDFSR_PART_METADATA_MIRROR].extent_list, &fresh.mirror);
  KVX_LEAVE();
  return 0;
}

extern "C" int kvxudfsr_zero_fill_free_metadata_blocks(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  KVX_ENTER();
  const uint32_t bs = mp->logical_block_size;
  const uint32_t start = mp->metadata_write_start_lbn == INVALID_LBN ? 0 : mp->metadata_write_start_lbn + 1;
  const uint32_t end = blocks_of(mp->partition[KVXUDFSR_PART_METADATA].length, bs);
  uint32_t lbn = start;
  while (lbn < end) {
    uint64_t avail = 0;
    const uint32_t lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_METADATA, lbn, &avail);
    KVX_LOG(kInfo, kModFs, "metadata_write_start_lbn 0x%x lbn 0x%x lsn 0x%x\n", mp->metadata_write_start_lbn, lbn, lsn);
    if (lsn == INVALID_LSN || avail < bs) {
      KVX_COND_FAILED("lsn != INVALID_LSN");
      return EINVAL;
    }
    // One run per extent: the range is checked against what the map covers.
    const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(avail / bs, end - lbn));
    int err = kvxudfsr_zero_write_cluster_buffer(mp, ctx, 1, lsn, run * (bs / mp->logical_sector_size));
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    lbn += run;
  }
  KVX_LEAVE();
  return 0;
}

extern "C" int kvxudfsr_read_metadata_file(struct kvxudfsr_mount* mp, void* unused, struct vfs_context* ctx,
                                           int target) {
  KVX_ENTER();
  if (!driver_present()) return kNoDriver;
  struct kvxudfsr_partition* part = &mp->partition[KVXUDFSR_PART_METADATA];
  if (part->length == 0) part = &mp->partition[KVXUDFSR_PART_METADATA_MIRROR];
  if (TAILQ_EMPTY(&part->extent_list.entries)) {
    KVX_LOG(kErr, kModFs, "metadtata extent list is not entry\n");
    return 0;
  }
  std::vector<Piece> table;
  uint64_t offset = 0;
  for (auto* e = TAILQ_FIRST(&part->extent_list.entries); e; e = TAILQ_NEXT(e, link)) {
    const uint32_t len = EXTENT_LENGTH(e->extent.len);
    KVX_LOG(kDebg, kModFs, "lbn:0x%x size:%d offset:0x%x\n", e->extent.loc.lb_num, len,
            static_cast<unsigned>(offset));
    table.push_back({e->extent.loc.lb_num, offset, len});
    offset += len;
  }
  std::stable_sort(table.begin(), table.end(), [](const Piece& a, const Piece& b) { return a.lbn < b.lbn; });
  if (!extents_sound(mp, part, table)) return EINVAL;
  // The pieces read go to the cache file in runs of up to kCacheRun bytes,
  // one agent request each, instead of a request per piece. A full run is
  // written by a second thread while the drive reads the next one.
  const int32_t handle = target ? mp->fsmanage_cache_handle : mp->local_fscache_handle;
  const uint64_t base = target ? KVXUDFSR_FSCACHE_METADATA_OFFSET : 0;
  RunWriter writer([mp, handle](const uint8_t* bytes, uint64_t at, uint32_t len) {
    uint64_t written = 0;
    int cache_err = 0;
    int werr = kvxudfsr_metacache_file_write(mp, handle, at, len, bytes, &written, &cache_err);
    if (werr || cache_err) {
      if (!werr) {
        KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write success but cache write err(%d)\n", cache_err);
        werr = EINVAL;
      }
      KVX_LOG(kErr, kModFs, "file buffer write failed err:%d cache_err:%d\n", werr, cache_err);
      return werr;
    }
    if (written != len)
      KVX_LOG(kWarn, kModFs, "Write Size is different befoer:%d after:%d\n", static_cast<int>(len),
              static_cast<int>(written));
    return 0;
  });
  std::vector<uint8_t> data(kCacheRun);
  uint64_t run_at = 0;  // cache offset of data[0]
  uint32_t run_len = 0;
  // The run in hand goes to the writer, which gives back an empty buffer.
  const auto hand_over = [&]() -> int {
    if (run_len == 0) return 0;
    const int herr = writer.hand_over(data, run_at, run_len);
    run_len = 0;
    return herr;
  };
  // The run in hand is written after those before it; the last result.
  const auto write_last = [&]() -> int {
    int lerr = writer.finish();
    if (lerr == 0 && run_len != 0) lerr = writer.write_now(data.data(), run_at, run_len);
    run_len = 0;
    return lerr;
  };
  const uint32_t sectors_per_read = kCluster / mp->logical_sector_size;
  int err = 0;
  for (const Piece& p : table) {
    const uint32_t lsn = kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, p.lbn, nullptr);
    if (lsn == INVALID_LSN) {
      KVX_LOG(kErr, kModFs, "invalid lsn 0x%x lbn:0x%x \n", lsn, p.lbn);
      break;
    }
    for (uint32_t done = 0, i = 0; done < p.len; ++i) {
      const uint32_t piece = std::min(p.len - done, kCluster);
      if (piece < kCluster && p.len > kCluster) KVX_LOG(kDebg, kModFs, "Last roop !!\n");
      const uint32_t read_len = p.len <= kCluster ? blocks_of(p.len, mp->logical_sector_size) * mp->logical_sector_size
                                                  : kCluster;
      const uint64_t cache_at = base + p.offset + done;
      if (run_len != 0 && (run_at + run_len != cache_at || run_len + piece > data.size())) {
        err = hand_over();
        if (err) return err;
      }
      if (run_len == 0) run_at = cache_at;
      SlotLock slot(mp, KVXUDFSR_SLOT_KEEP, 0, ctx, 0);
      if (slot.error() != 0) {
        // What was read before goes to the cache as it did piece by piece.
        write_last();
        return slot.error();
      }
      buf_t bp = nullptr;
      const uint32_t at = lsn + i * sectors_per_read;
      int rerr = buf_meta_bread(mp->devvp, at, static_cast<int>(read_len), nullptr, &bp);
      if (rerr || !bp) {
        KVX_LOG(kErr, kModFs, "Metadata Extent Read err[%d][LSN:0x%x]. fill 0xFF data \n", rerr, at);
        memset(data.data() + run_len, 0xFF, piece);
      } else {
        memcpy(data.data() + run_len, buf_bytes(bp), piece);
      }
      if (bp) buf_brelse(bp);
      slot.unlock();
      run_len += piece;
      done += piece;
    }
    buf_invalidateblks(mp->devvp, 0, 0, 0);
  }
  // An extent whose block has no address ends the reading (as before): what
  // was read of the extents before it still goes to the cache.
  const int last = write_last();
  if (last) return last;
  KVX_LEAVE();
  return err;
}
