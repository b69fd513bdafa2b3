// Directory data of the metadata flush: the file identifier descriptors of
// a directory are rebuilt from the node cache in unique-id order. The disc
// is written once only, so a directory that merely grew keeps its leading
// 64 KiB units where they are and writes only its changed tail.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <jexkern/kern_utf8.h>

#include "flush_internal.h"
#include "internal.h"
#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/trace.h"
#include "kvxudfsr/unicode.h"
#include "log.h"
#include "mount_state.h"

using namespace kvxudfsr;

namespace {

constexpr uint32_t kUnit = 64 * 1024;
constexpr uint32_t kNormalBuf = 4097;
// Longest identifier the compressor may produce; l_fi holds at most 255.
constexpr uint32_t kMaxCompressed = 975;
constexpr uint32_t kMaxLfi = 255;
constexpr uint32_t kFidError = 0xFFFFFFFFu;

uint64_t round_up(uint64_t n, uint32_t unit) { return (n + unit - 1) / unit * unit; }

const char* name_of(const kvxudfsr_cache_node* n) { return n && n->vfs_name ? n->vfs_name : ""; }

// Children a directory's data lists when they are not open for writing.
bool is_listed_child(const kvxudfsr_cache_node* c) {
  if (c->type != KVXUDFSR_NODE_TYPE_UDF && c->type != KVXUDFSR_NODE_TYPE_MASTER) return false;
  return c->status != KVXUDFSR_NODE_STATUS_INACTIVE && !c->parity_owner && c->udf_data;
}

// Children recorded in a directory's data.
bool is_written_child(const kvxudfsr_cache_node* c, int32_t rebuild) {
  if (!is_listed_child(c) || c->open_entry) return false;
  return !(rebuild && c->type == KVXUDFSR_NODE_TYPE_MASTER);
}

// The node a directory's first (parent) entry describes.
kvxudfsr_cache_node* parent_entry_node(kvxudfsr_cache_node* dir) { return dir->parent ? dir->parent : dir; }

// The length of a name of ASCII characters shorter than kMaxLfi, found in
// one pass; 0 for any other name (empty, longer, or other characters). Such
// a name is its own normal form, and compresses to id 8 and its bytes.
size_t short_ascii_length(const char* name) {
  for (size_t i = 0; i < kMaxLfi; ++i) {
    const auto ch = static_cast<unsigned char>(name[i]);
    if (ch == 0) return i;
    if (ch >= 0x80) return 0;
  }
  return 0;
}

// The identifier of a child's FID into `out` (kMaxCompressed bytes): the
// recorded form when the node keeps one, else its name normalised and
// compressed. A parity node is recorded under its suffix name: that is the
// stream's name in its owner's stream directory, where the stream writer and
// the tree reader put and look for it; the full name exists only to keep
// the node apart from its siblings in memory.
int fid_identifier(kvxudfsr_cache_node* node, uint8_t* out, uint32_t* len) {
  const kvxudfsr_udf_data* ud = node->udf_data;
  if (ud && ud->raw_name && ud->raw_name_len) {
    if (ud->raw_name_len > kMaxLfi) return ENAMETOOLONG;
    memcpy(out, ud->raw_name, ud->raw_name_len);
    *len = static_cast<uint32_t>(ud->raw_name_len);
    return 0;
  }
  char* suffix = nullptr;
  const char* name = name_of(node);
  if (node->parity_owner) {
    int err = kvxudfsr_cache_get_parity_suffix_name(node, &suffix);
    if (err) return err;
    name = suffix;
  }
  // Asked for every child at every flush of its folder: an ASCII name is
  // made here without the shared converter.
  if (const size_t ascii_len = short_ascii_length(name)) {
    out[0] = 8;
    memcpy(out + 1, name, ascii_len);
    free(suffix);
    *len = static_cast<uint32_t>(ascii_len + 1);
    return 0;
  }
  const size_t name_len = strlen(name);
  uint8_t normal[kNormalBuf];
  size_t normal_len = 0;
  int err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(name), name_len, normal, &normal_len,
                              kNormalBuf - 1, 0);
  free(suffix);
  if (err) return err;
  uint32_t out_len = kMaxCompressed;
  err = kvxudfsr_unicode_utf82udf(reinterpret_cast<const char*>(normal), static_cast<uint32_t>(normal_len), out,
                                  &out_len);
  if (err) return err;
  if (out_len > kMaxLfi) return ENAMETOOLONG;
  *len = out_len;
  return 0;
}

// FID lengths of a folder's written children in unique-id order, as its
// size was counted: the move check and the write of the same folder flush
// take them from here instead of making every child's identifier again
// (the flush holds the tree lock, so they cannot change in between).
using FidLengths = std::vector<uint32_t>;

// What the sizing pass counted, by folder, for the writing pass of the same
// flush (see DirSizesKept). A full flush counts every folder of the volume.
struct SizedDir {
  kvxudfsr_mount* mp;
  int32_t rebuild;
  uint32_t size;
  FidLengths lens;
};
struct KeptSizes {
  int scopes = 0;
  std::unordered_map<const kvxudfsr_cache_node*, SizedDir> dirs;
};
thread_local KeptSizes t_kept;

const SizedDir* kept_size(kvxudfsr_mount* mp, kvxudfsr_cache_node* dir, int32_t rebuild) {
  if (t_kept.scopes == 0) return nullptr;
  const auto it = t_kept.dirs.find(dir);
  if (it == t_kept.dirs.end() || it->second.mp != mp || it->second.rebuild != rebuild) return nullptr;
  return &it->second;
}

void keep_size(kvxudfsr_mount* mp, kvxudfsr_cache_node* dir, int32_t rebuild, uint32_t size, const FidLengths& lens) {
  if (t_kept.scopes == 0) return;
  t_kept.dirs.insert_or_assign(dir, SizedDir{mp, rebuild, size, lens});
}

uint32_t child_fid_length(kvxudfsr_cache_node* c, uint32_t* out) {
  // The usual child (no recorded form, not a parity stream, an ASCII name)
  // is counted without making its identifier.
  const kvxudfsr_udf_data* ud = c->udf_data;
  if (!(ud->raw_name && ud->raw_name_len) && !c->parity_owner) {
    if (const size_t ascii_len = short_ascii_length(name_of(c))) {
      *out = UDF_FID_LENGTH(ud->fid_imp_use_len, ascii_len + 1);
      return 0;
    }
  }
  uint8_t id[kMaxCompressed];
  uint32_t l_fi = 0;
  int err = fid_identifier(c, id, &l_fi);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return kFidError;
  }
  *out = UDF_FID_LENGTH(c->udf_data->fid_imp_use_len, l_fi);
  return 0;
}

// Whether the folder's entries changed before `kept` bytes of its data, where
// the disc keeps the old units: a file left out while it was open for
// writing comes back in unique-id order, often among entries written since;
// an entry already on the disc leaves its place when the file is opened for
// writing again. Neither is a growth at the end, which is all a tail write
// can record; a creation in the same folder made such a flush look like one.
bool entries_move_before(kvxudfsr_cache_node* dir, int32_t rebuild, uint32_t kept, const FidLengths& lens) {
  bool joining = false;
  for (auto* c = TAILQ_FIRST(&dir->uid_list); c; c = TAILQ_NEXT(c, uid_list_link)) {
    if (!is_listed_child(c)) continue;
    if (is_written_child(c, rebuild))
      joining |= c->fid_left_out != 0;
    else if (!c->fid_left_out && c->udf_data->efe_loc != INVALID_LBN)
      return true;  // leaving: its old place is not known, so any place counts
  }
  if (!joining) return false;
  uint64_t p = UDF_FID_LENGTH(parent_entry_node(dir)->udf_data->fid_imp_use_len, 0);
  size_t i = 0;
  for (auto* c = TAILQ_FIRST(&dir->uid_list); c && p < kept; c = TAILQ_NEXT(c, uid_list_link)) {
    if (!is_written_child(c, rebuild)) continue;
    if (c->fid_left_out || i >= lens.size()) return true;
    p += lens[i++];
  }
  return false;
}

// After the folder's data is written: which children it left out.
void note_left_out(kvxudfsr_cache_node* dir, int32_t rebuild) {
  for (auto* c = TAILQ_FIRST(&dir->uid_list); c; c = TAILQ_NEXT(c, uid_list_link))
    if (is_listed_child(c)) c->fid_left_out = !is_written_child(c, rebuild);
}

uint64_t extents_length(const kvxudfsr_extent_list* list) {
  uint64_t o = 0;
  for (auto* e = TAILQ_FIRST(&list->entries); e; e = TAILQ_NEXT(e, link)) o += EXTENT_LENGTH(e->extent.len);
  return o;
}

bool fsmanage_open(const kvxudfsr_mount* mp) { return mp->fsmanage_cache_handle != -1; }

// Bytes of the old data that stay where they are on the disc: every unit
// but the last one begun, which the tail writes again; pattern 5 keeps all,
// the old data ending on a unit boundary. Old data of whole units rewritten
// in its last unit (patterns 2 and 6) keeps one unit less than its length:
// rounded down, the tail came to nothing or less, and the flush failed.
uint32_t kept_length(int pattern, uint32_t old_size) {
  if (pattern == 5 || old_size == 0) return old_size;
  return static_cast<uint32_t>(round_up(old_size, kUnit) - kUnit);
}

}  // namespace

// An entry that comes back counts as added only to a folder that is clean:
// a folder dirty without a kind may hold entries changed in place (placed
// anew after a failed flush), which only a whole write records.
extern "C" void kvxudfsr_cache_entry_returns(struct kvxudfsr_cache_node* node) {
  kvxudfsr_cache_node* dir = node ? node->parent : nullptr;
  if (!dir || !node->fid_left_out || dir->cache_dirty) return;
  if (dir->dir_change_kind == KVXUDFSR_DIR_CHANGE_NONE) dir->dir_change_kind = KVXUDFSR_DIR_CHANGE_ADDED;
}

namespace {

// One FID at `buf` with the identifier `id` (l_fi bytes) already made; its
// padded length, or kFidError.
uint32_t fill_fid(struct kvxudfsr_mount* mp, uint8_t* buf, struct kvxudfsr_cache_node* node, uint32_t tag_loc,
                  int parent, const uint8_t* id, uint32_t l_fi) {
  // A stream directory's parent entry names the file that owns it.
  kvxudfsr_cache_node* icb_node = node->parity_owner ? node->parity_owner : node;
  if (!icb_node->udf_data) {
    KVX_COND_FAILED("icb_node->udf_data");
    return kFidError;
  }
  const kvxudfsr_udf_data* ud = node->udf_data;
  const uint32_t len = UDF_FID_LENGTH(ud->fid_imp_use_len, l_fi);
  memset(buf, 0, len);
  auto* fid = reinterpret_cast<struct fileid_desc*>(buf);
  kvxudfsr_init_desc_tag(mp, &fid->tag, UDF_TAG_ID_FID, tag_loc);
  fid->file_num = 1;
  uint8_t fc = node->file_char;
  if (parent)
    fc |= UDF_FILE_CHAR_PARENT;
  else if (node->file_flags & 0x8000u)
    fc |= UDF_FILE_CHAR_HIDDEN;
  fid->file_char = fc;
  fid->l_fi = static_cast<uint8_t>(l_fi);
  fid->icb.len = mp->logical_block_size;
  fid->icb.loc.lb_num = icb_node->udf_data->efe_loc;
  fid->icb.loc.part_num = KVXUDFSR_PART_METADATA;
  fid->icb.ad_flags = 0;
  fid->icb.ad_id = static_cast<uint32_t>(icb_node->udf_data->efe.unique_id);
  fid->l_iu = ud->fid_imp_use_len;
  if (ud->fid_imp_use_len && ud->fid_imp_use) memcpy(buf + UDF_FID_FIXED_LEN, ud->fid_imp_use, ud->fid_imp_use_len);
  if (l_fi) memcpy(buf + UDF_FID_FIXED_LEN + ud->fid_imp_use_len, id, l_fi);
  kvxudfsr_swap_host2le_fileid_desc(fid);
  kvxudfsr_fill_udf_tag_checksum_and_crc(buf, len);
  return len;
}

}  // namespace

extern "C" uint32_t kvxudfsr_cache_write_fid(struct kvxudfsr_mount* mp, uint8_t* buf, struct kvxudfsr_cache_node* node,
                                             uint32_t tag_loc, int parent) {
  KVX_LOG(kInfo, kModFs, "node=%p name=%s lbn=%d efe_loc=%d", static_cast<void*>(node), name_of(node), tag_loc,
          node && node->udf_data ? node->udf_data->efe_loc : INVALID_LBN);
  if (!mp || !buf || !node || !node->udf_data) {
    KVX_COND_FAILED("kvxudfsrmp && buf && node && node->udf_data");
    return kFidError;
  }
  uint8_t id[kMaxCompressed];
  uint32_t l_fi = 0;
  if (!parent) {
    int err = fid_identifier(node, id, &l_fi);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return kFidError;
    }
  }
  return fill_fid(mp, buf, node, tag_loc, parent, id, l_fi);
}

namespace {

// A folder's size waits on memory for each child's node, its UDF record and
// its name, one after the other. Advanced once per child visited, this asks
// for the node's second line (with the name's address), the record's first
// line and the name of the child kDistance places on, so that the walk
// waits only on the list's links.
class ChildPrefetch {
 public:
  explicit ChildPrefetch(const kvxudfsr_cache_node* first) : next_(first) {
    for (int i = 0; i < kDistance; ++i) advance();
  }
  void advance() {
    if (next_ == nullptr) return;
    __builtin_prefetch(&next_->parity_owner);
    __builtin_prefetch(next_->udf_data);
    __builtin_prefetch(next_->vfs_name);
    next_ = TAILQ_NEXT(next_, uid_list_link);
  }

 private:
  static constexpr int kDistance = 6;
  const kvxudfsr_cache_node* next_;
};

// The folder's data size; the FID lengths of its written children go to
// `lens` when given.
uint32_t dir_size(struct kvxudfsr_cache_node* dir, int32_t rebuild, FidLengths* lens) {
  if (!dir || !parent_entry_node(dir)->udf_data) return KVXUDFSR_DIR_SIZE_ERROR;
  uint64_t size = UDF_FID_LENGTH(parent_entry_node(dir)->udf_data->fid_imp_use_len, 0);
  ChildPrefetch ahead(TAILQ_FIRST(&dir->uid_list));
  for (auto* c = TAILQ_FIRST(&dir->uid_list); c; c = TAILQ_NEXT(c, uid_list_link)) {
    ahead.advance();
    if (!is_written_child(c, rebuild)) continue;
    uint32_t len = 0;
    if (child_fid_length(c, &len) == kFidError) return KVXUDFSR_DIR_SIZE_ERROR;
    size += len;
    if (lens) lens->push_back(len);
  }
  // Directory data is held in one buffer; beyond 4 GiB it cannot be built.
  if (size >= KVXUDFSR_DIR_SIZE_ERROR) return KVXUDFSR_DIR_SIZE_ERROR;
  return static_cast<uint32_t>(size);
}

}  // namespace

extern "C" uint32_t kvxudfsr_cache_calc_dir_size(struct kvxudfsr_cache_node* dir, int32_t rebuild) {
  return dir_size(dir, rebuild, nullptr);
}

extern "C" int kvxudfsr_cache_decide_fid_write_pattern(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* dir,
                                                       uint32_t size, uint32_t room, uint32_t* old_size) {
  if (old_size) *old_size = 0;
  if (dir->dir_change_kind != KVXUDFSR_DIR_CHANGE_ADDED || mp->flushAllMetadata == 1) return 0;
  if (round_up(size, mp->logical_block_size) <= kUnit) return 1;
  const kvxudfsr_extent_list* list = &dir->udf_data->extent_list;
  const uint32_t n = kvxudfsr_extent_list_get_count(list);
  if (n == 0) return 8;
  const uint64_t o = extents_length(list);
  if (old_size) *old_size = static_cast<uint32_t>(o);
  const uint32_t last = EXTENT_LENGTH(TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head)->extent.len);
  const bool ad_room = uint64_t{n + 1} * sizeof(struct short_ad) <= room;
  if (round_up(o, kUnit) == round_up(size, kUnit)) {
    if (last > kUnit) return ad_room ? 2 : 0;
    return 6;
  }
  if (o % kUnit) {
    if (last > kUnit) return 7;
    return n == 1 ? 3 : 4;
  }
  return ad_room ? 5 : 0;
}

namespace {

// The folder's data into `buf`; `lens` (when given) are the FID lengths
// counted with `size`.
int write_dir(struct kvxudfsr_mount* mp, uint8_t* buf, uint32_t size, struct kvxudfsr_cache_node* dir,
              uint32_t first_lbn, int32_t rebuild, uint32_t tail_start, const FidLengths* lens) {
  KVX_LOG(kInfo, kModFs, "node=%p name=%s", static_cast<void*>(dir), name_of(dir));
  if (size < UDF_FID_FIXED_LEN) {
    KVX_LOG(kErr, kModFs, "insufficient memory.\n");
    return EINVAL;
  }
  memset(buf, 0, size);
  const uint32_t bs = mp->logical_block_size;
  kvxudfsr_cache_node* pnode = parent_entry_node(dir);
  if (UDF_FID_LENGTH(pnode->udf_data ? pnode->udf_data->fid_imp_use_len : 0, 0) > size) {
    KVX_LOG(kErr, kModFs, "expectde=%d p=%d\n", size, 0);
    return EINVAL;
  }
  uint32_t fid_size = kvxudfsr_cache_write_fid(mp, buf, pnode, first_lbn, 1);
  if (fid_size == kFidError) {
    KVX_COND_FAILED("fid_size >= 0");
    return EINVAL;
  }
  uint32_t p = fid_size;
  const uint32_t prev = dir->udf_data->prev_dir_data_loc;
  size_t i = 0;
  for (auto* c = TAILQ_FIRST(&dir->uid_list); c; c = TAILQ_NEXT(c, uid_list_link)) {
    if (!is_written_child(c, rebuild)) continue;
    // Only the tail goes to the disc: the units before it are kept there,
    // and what lies wholly before it is counted, not built.
    const bool counted = lens && i < lens->size();
    if (counted && p < size && uint64_t{p} + (*lens)[i] <= tail_start) {
      p += (*lens)[i++];
      continue;
    }
    ++i;
    uint8_t id[kMaxCompressed];
    uint32_t l_fi = 0;
    const int id_err = p < size ? fid_identifier(c, id, &l_fi) : 0;
    if (id_err) KVX_LOG(kErr, kModFs, "err=%d\n", id_err);
    const uint32_t len = UDF_FID_LENGTH(c->udf_data->fid_imp_use_len, l_fi);
    if (p >= size || id_err || uint64_t{p} + len > size) {
      KVX_LOG(kErr, kModFs, "expectde=%d p=%d\n", size, p);
      return EINVAL;
    }
    if (p + len <= tail_start) {
      p += len;
      continue;
    }
    uint32_t tag = first_lbn + p / bs;
    // A descriptor that starts in the last bytes of a kept unit keeps the
    // location it was written with.
    if (p % kUnit >= 0xFFF1u && p < tail_start && prev != INVALID_LBN) tag = prev + p / bs;
    KVX_LOG(kInfo, kModFs, "node=%p name=%s lbn=%d efe_loc=%d", static_cast<void*>(c), name_of(c), tag,
            c->udf_data->efe_loc);
    fid_size = fill_fid(mp, buf + p, c, tag, 0, id, l_fi);
    if (fid_size == kFidError) {
      KVX_COND_FAILED("fid_size >= 0");
      return EINVAL;
    }
    p += fid_size;
  }
  if (p != size) {
    KVX_LOG(kErr, kModFs, "expectde=%d p=%d\n", size, p);
    return EINVAL;
  }
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_cache_write_directory(struct kvxudfsr_mount* mp, uint8_t* buf, uint32_t size,
                                              struct kvxudfsr_cache_node* dir, uint32_t first_lbn, int32_t rebuild,
                                              uint32_t tail_start) {
  return write_dir(mp, buf, size, dir, first_lbn, rebuild, tail_start, nullptr);
}

namespace {

// The tail of a directory's data: to the disc through the write clusters,
// and outside the sizing pass into the FS-management cache file when open.
// `data` holds the tail's `len` bytes zero-padded to whole blocks.
int write_tail(kvxudfsr_mount* mp, kvxudfsr_cache_node* dir, uint32_t b, const uint8_t* data, uint32_t len,
               vfs_context* ctx) {
  const uint64_t cache_off =
      KVXUDFSR_FSCACHE_METADATA_OFFSET + uint64_t{dir->udf_data->dir_data_loc} * mp->logical_block_size;
  uint64_t written = 0;
  int cache_err = 0;
  // The cache file is an image of whole blocks, and a mount reads it block
  // by block: the tail's last block goes in whole, zero-padded. Written
  // short, it ends the file mid-block when nothing later in the flush lies
  // behind it (a folder whose entry alone changed), and the next mount
  // cannot read the folder's last entries.
  const uint32_t whole = static_cast<uint32_t>(round_up(len, mp->logical_block_size));
  if (mp->flushAllMetadata == 1 && fsmanage_open(mp)) {
    if (mp->flush_sizing_pass) return 0;
    int err = kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, cache_off, whole, data, &written,
                                            &cache_err);
    if (err == 0 && cache_err == 0) return 0;
    if (err == 0) {
      KVX_LOG(kErr, kModFs, "kvxudfsr_metacache_file_write success. but cache err:%d \n", cache_err);
      err = EINVAL;
    }
    KVX_LOG(kErr, kModFs, " Failed to write fs manage cache. err = %d\n", err);
    drop_fsmanage_cache(mp, ctx);
    return err;
  }
  int err = kvxudfsr_write_logical_blocks(mp, KVXUDFSR_PART_METADATA, b, data, len, ctx);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (!mp->flush_sizing_pass && fsmanage_open(mp)) {
    int werr = kvxudfsr_metacache_file_write(mp, mp->fsmanage_cache_handle, cache_off, whole, data, &written,
                                             &cache_err);
    if (werr || cache_err) {
      KVX_LOG(kErr, kModFs, " Failed to write fs manage cache. err = %d cache_err = %d\n", werr, cache_err);
      drop_fsmanage_cache(mp, ctx);
    }
  }
  return 0;
}

// Sizing pass: cuts the directory's extent list as the pattern says and
// appends the new tail extent at logical block `loc`.
int lay_out_extents(kvxudfsr_mount* mp, kvxudfsr_cache_node* dir, int pattern, uint32_t old_size, uint32_t tail,
                    uint32_t loc) {
  const uint32_t bs = mp->logical_block_size;
  kvxudfsr_udf_data* ud = dir->udf_data;
  kvxudfsr_extent_list* list = &ud->extent_list;
  kvxudfsr_extent_entry* last = TAILQ_LAST(&list->entries, kvxudfsr_extent_entry_head);
  ud->prev_dir_data_loc = INVALID_LBN;
  switch (pattern) {
    case 0:
      kvxudfsr_extent_list_remove_all(list);
      break;
    case 2:
    case 7:
      if (!last) return EINVAL;
      ud->prev_dir_data_loc = last->extent.loc.lb_num - (old_size - EXTENT_LENGTH(last->extent.len)) / bs;
      last->extent.len = EXTENT_MAKE_LEN(static_cast<uint32_t>(round_up(EXTENT_LENGTH(last->extent.len), kUnit) - kUnit),
                                         EXTENT_FLAGS(last->extent.len));
      break;
    case 4:
    case 6: {
      kvxudfsr_extent_entry* before = last ? TAILQ_PREV(last, kvxudfsr_extent_entry_head, link) : nullptr;
      if (!before) return EINVAL;
      ud->prev_dir_data_loc = before->extent.loc.lb_num -
                              (old_size - EXTENT_LENGTH(last->extent.len) - EXTENT_LENGTH(before->extent.len)) / bs;
      kvxudfsr_extent_list_remove(list, last);
      break;
    }
    case 1:
    case 3:
      if (last) kvxudfsr_extent_list_remove(list, last);
      break;
    default:  // 5, 8: the old extents stay whole
      break;
  }
  struct long_ad e = {};
  e.len = EXTENT_MAKE_LEN(tail, EXTENT_FLAGS_RECORDED_ALLOCATED);
  e.loc.lb_num = loc;
  e.loc.part_num = KVXUDFSR_PART_METADATA;
  // No merging: the writing pass finds the tail as the list's last extent.
  int err = kvxudfsr_extent_list_add(list, &e, 0);
  if (err) return err;
  kvxudfsr_extent_list_rebuild_index(list);
  ud->dir_data_loc = loc;
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_cache_flush_dir_node(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* dir,
                                             struct vfs_context* ctx, int32_t rebuild) {
  KVX_ENTER();
  if (!mp || !dir || !dir->udf_data) {
    KVX_COND_FAILED("kvxudfsrmp && dir_node && dir_node->udf_data");
    return EINVAL;
  }
  KVX_LOG(kInfo, kModFs, "dir_node=0x%08x name=%s", static_cast<unsigned>(reinterpret_cast<uintptr_t>(dir)),
          name_of(dir));
  kvxudfsr_udf_data* ud = dir->udf_data;
  const uint32_t bs = mp->logical_block_size;
  const uint32_t ss = mp->logical_sector_size ? mp->logical_sector_size : bs;
  ud->efe.link_cnt = static_cast<uint16_t>(std::min<uint32_t>(ud->link_count, 0xFFFFu));
  // Counted here, or taken as the sizing pass counted it (read only: nothing
  // is kept during a writing pass).
  FidLengths counted;
  const FidLengths* lengths = &counted;
  uint32_t s;
  const SizedDir* kept = mp->flush_sizing_pass ? nullptr : kept_size(mp, dir, rebuild);
  if (kept) {
    s = kept->size;
    lengths = &kept->lens;
  } else {
    s = dir_size(dir, rebuild, &counted);
    if (mp->flush_sizing_pass && s != KVXUDFSR_DIR_SIZE_ERROR) keep_size(mp, dir, rebuild, s, counted);
  }
  const FidLengths& lens = *lengths;
  if (s == KVXUDFSR_DIR_SIZE_ERROR) {
    KVX_LOG(kErr, kModFs, "err=%d", EINVAL);
    return EINVAL;
  }
  const uint64_t room = uint64_t{bs} - UDF_EFE_FIXED_LEN - ud->efe.l_ea;
  if (uint64_t{UDF_EFE_FIXED_LEN} + ud->efe.l_ea > bs) {
    KVX_LOG(kErr, kModFs, "l_ea is invalid. l_ea=%d\n", ud->efe.l_ea);
    return EINVAL;
  }
  int err = 0;
  std::vector<uint8_t> buf;
  if (s < room) {
    // Small directory: the descriptors go inside the entry.
    if (mp->flush_sizing_pass) {
      kvxudfsr_extent_list_remove_all(&ud->extent_list);
      ud->prev_dir_data_loc = INVALID_LBN;
    }
    buf.assign(round_up(s, ss), 0);
    err = write_dir(mp, buf.data(), s, dir, ud->efe_loc, rebuild, 0, &lens);
    if (!err) {
      ud->efe.inf_len = ud->efe.object_size = s;
      ud->efe.logblks_rec = 0;
      err = kvxudfsr_flush_extended_file_entry_in_icb(mp, KVXUDFSR_PART_METADATA, ud->efe_loc, ud->write_lbn,
                                                      KVXUDFSR_PERM_MASK_ALL, &ud->efe, buf.data(), s, ctx);
    }
  } else {
    int pattern;
    uint32_t tail;
    uint32_t old_size = 0;
    if (mp->flush_sizing_pass) {
      pattern = kvxudfsr_cache_decide_fid_write_pattern(mp, dir, s, static_cast<uint32_t>(room), &old_size);
      // Data shorter than the units the disc would keep (entries marked
      // deleted on the disc are not read) did not grow at its end either.
      if (pattern >= 2 && pattern <= 7) {
        const uint32_t kept = kept_length(pattern, old_size);
        if (kept >= s || entries_move_before(dir, rebuild, kept, lens)) {
          KVX_LOG(kInfo, kModFs, "entries changed before the kept units: pattern %d -> 0\n", pattern);
          pattern = 0;
        }
      }
      dir->fid_write_pattern = static_cast<uint8_t>(pattern);
      tail = pattern <= 1 ? s : s - kept_length(pattern, old_size);
    } else {
      pattern = dir->fid_write_pattern;
      const kvxudfsr_extent_entry* last = TAILQ_LAST(&ud->extent_list.entries, kvxudfsr_extent_entry_head);
      if (!last) {
        KVX_COND_FAILED("extent_list");
        return EINVAL;
      }
      tail = EXTENT_LENGTH(last->extent.len);
    }
    if (tail == 0 || tail > s) {
      KVX_LOG(kErr, kModFs, "expectde=%d p=%d\n", s, tail);
      return EINVAL;
    }
    const uint32_t b = kvxudfsr_allocate_metadata_blocks(mp, (tail + bs - 1) / bs, ctx);
    if (b == INVALID_LBN) {
      KVX_COND_FAILED("dir_lbn != INVALID_LBN");
      return ENOSPC;
    }
    if (mp->flush_sizing_pass) {
      const uint32_t loc = mp->flushAllMetadata == 1 ? b : b - mp->replace_blk_count;
      err = lay_out_extents(mp, dir, pattern, old_size, tail, loc);
      if (err) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        return err;
      }
    }
    const uint32_t tail_start = s - tail;
    const uint32_t first = pattern >= 2 ? ud->dir_data_loc - tail_start / bs : ud->dir_data_loc;
    // Zeros past the data up to the tail's last whole block: the cache file
    // takes that block whole.
    buf.assign(std::max(round_up(s, ss), tail_start + round_up(tail, bs)), 0);
    err = write_dir(mp, buf.data(), s, dir, first, rebuild, tail_start, &lens);
    if (!err) {
      ud->efe.inf_len = ud->efe.object_size = s;
      ud->efe.logblks_rec = (s + bs - 1) / bs;
      if (kvxudfsr_trace_me(3, 2, 7))
        KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d buf_size=%d num_recorded_blks=%d\n", mp->product_serial,
                get_current_thread(), __func__, __LINE__, s, static_cast<int>(ud->efe.logblks_rec));
      err = write_tail(mp, dir, b, buf.data() + tail_start, tail, ctx);
    }
    if (!err && ud->aed_info) {
      KVX_COND_FAILED("!kvxudfsrcnp->udf_data->aed_info");
      err = EINVAL;
    }
    if (!err)
      err = kvxudfsr_flush_extended_file_entry(mp, KVXUDFSR_PART_METADATA, ud->efe_loc, ud->write_lbn,
                                               KVXUDFSR_PERM_MASK_ALL, &ud->efe, &ud->extent_list, ctx, &ud->aed_info,
                                               INVALID_LBN, dir, INVALID_LBN, 0);
  }
  if (!err && !mp->flush_sizing_pass) {
    dir->dir_change_kind = KVXUDFSR_DIR_CHANGE_NONE;
    note_left_out(dir, rebuild);
  }
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  KVX_LEAVE();
  return err;
}

namespace kvxudfsr::flush {

// Nothing is kept while no flush runs, so a flush begins with none.
DirSizesKept::DirSizesKept() { ++t_kept.scopes; }

DirSizesKept::~DirSizesKept() {
  if (--t_kept.scopes == 0) t_kept.dirs.clear();
}

}  // namespace kvxudfsr::flush
