// The node tree of a mounted volume, built once at mount from the metadata
// image: the file set descriptor, the root, then every directory depth first
// with one node per directory entry.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/fsd.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/metadata.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/parity_info.h"
#include "kvxudfsr/dirstack.h"
#include "kvxudfsr/sbmp.h"
#include "kvxudfsr/tree.h"
#include "node_internal.h"
#include "tree_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::tree;

struct kvxudfsr_parity_info;

extern "C" {
// Services of the salvage mounts, built elsewhere.
int kvxudfsr_unreferenced_file_search(struct kvxudfsr_mount* kvxudfsrmp, uint64_t size, uint32_t block,
                                      struct vfs_context* ctx, int use_fsmanage);
int kvxudfsr_unreferenced_file_determination(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int flag);
}

namespace {

using Node = struct kvxudfsr_cache_node;

// Or'ed into a node's file_flags when its directory entry carries the hidden characteristic.
constexpr uint32_t kHiddenFlag = 0x8000;
constexpr uint32_t kRootAttributes = 0x110;
constexpr uint32_t kMediumType242 = 242;
// Ceiling for the link count kept in the file entry; the node's own link_count is not capped.
constexpr uint32_t kLinkCountMax = 0xFFFF;
const char kParity2064[] = "*ECC_PARITY_V100_N=2064_K=2048";

// Result of one directory entry for the walk.
enum class Entry { kNext, kFail };

// State shared by all directories of one walk. read_only is sticky: once set, the walk goes on,
// but a walk that completes reports EROFS. error holds the code that goes with Entry::kFail and
// must be set before kFail is returned.
struct Walk {
  struct kvxudfsr_mount* mp;
  uint64_t size;
  struct vfs_context* ctx;
  int use_fsmanage;
  int read_only = 0;
  int error = 0;
  int selector = 0;
  // Highest result of a stack insert that still counts as success.
  uint32_t limit = 0;
  struct kvxudfsr_dirstack stack{};
  // Holds one entry at a time and is overwritten by the next one, so whatever must outlive the
  // entry is copied out of it.
  uint8_t* fid_buf = nullptr;
  std::vector<uint8_t> look{};  // the first entries of a folder, looked at before the walk
  // The entries of the folders met so far: a folder's entry named again
  // (by itself, a child, or a second name) would walk for ever.
  std::unordered_set<uint32_t> folders{};
  // Objects the volume may hold at most: a tree past it is not walked on.
  uint64_t object_limit = 0;
};

bool ends_with_nocase(const char* s, const char* tail) {
  // The length test runs first, so s + n - m cannot point before the start of s.
  const size_t n = strlen(s), m = strlen(tail);
  return n >= m && strcasecmp(s + n - m, tail) == 0;
}

// Reads the lengths straight from fid_buf, so it describes the entry loaded last and o must be
// that entry's offset. With l_iu 0 and l_fi 9 the unpadded length printed as desc is 38 + 0 + 9 =
// 47.
void trace_entry(Walk& w, const char* fn, int line, uint64_t o) {
  if (!cache_trace(3)) return;
  const uint8_t* b = w.fid_buf;
  const uint32_t l_iu = b[36] | b[37] << 8;
  const uint32_t l_fi = b[19];
  KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d dir_offset=0x%08x l_fi=0x%08x desc=0x%08x rdup=0x%08x\n",
          serial_of(w.mp), get_current_thread(), fn, line, static_cast<unsigned>(o), l_fi, 38 + l_iu + l_fi,
          UDF_FID_LENGTH(l_iu, l_fi));
}

void discard(Node* child) { kvxudfsr_cache_free_node(child); }

// The parity node of a file just linked: the WQD4666 check, and on the
// long-track medium its stream name and parity record.
int parity_of(Walk& w, Node* dir, Node* child) {
  // The caller has checked that parity_node is set.
  Node* parity = child->parity_node;
  // Runs for every medium type, before the early return below, and does not influence the result.
  if (ends_with_nocase(name_or_empty(parity), kParity2064)) wqd4666_check(w.mp, child, parity);
  if (w.mp->medium_type != kMediumType242) return 0;
  char* suffix = nullptr;
  int err = kvxudfsr_cache_get_parity_suffix_name(parity, &suffix);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // The id may fill its array without a terminator, hence strnlen. Only its n bytes are compared,
  // so a suffix that starts with the id and goes on after it still matches.
  const size_t n = strnlen(w.mp->parity_stream_id, sizeof w.mp->parity_stream_id);
  const bool same = suffix && strncmp(suffix, w.mp->parity_stream_id, n) == 0;
  free(suffix);
  if (!same) {
    KVX_LOG(kErr, kModFs, "Parity stream_name NG\n");
    raw_mark(w.mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_MEDIA);
    return EINVAL;
  }
  // The parity node is folded into the file's record and leaves the tree.
  err = kvxudfsr_cache_parity_info_creating_from_parity(w.mp, dir, &child->parity_node, &child->parity_info, 1);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// One directory entry at offset o of d; *next is the offset of the next one.
Entry one_entry(Walk& w, Node* d, uint64_t o, uint64_t* next, uint32_t* counter) {
  struct kvxudfsr_mount* mp = w.mp;
  // Cleared first so that a read which fills nothing leaves both lengths at zero. The next offset
  // then still moves on by the length of an entry without a name, and the loop in walk_directory
  // cannot stall on a bad entry.
  memset(w.fid_buf, 0, KVXUDFSR_FID_BUF_SIZE);
  int err = kvxudfsr_cache_get_fid(mp, w.size, d, o, w.fid_buf, w.use_fsmanage);
  const uint32_t l_iu = w.fid_buf[36] | w.fid_buf[37] << 8;
  *next = o + UDF_FID_LENGTH(l_iu, w.fid_buf[19]);
  // EBADF costs only this entry; any other error ends the whole walk.
  if (err == EBADF) return Entry::kNext;
  if (err) {
    w.error = err;
    return Entry::kFail;
  }
  const auto* fid = reinterpret_cast<const struct fileid_desc*>(w.fid_buf);
  if (fid->file_char & UDF_FILE_CHAR_METADATA) {
    KVX_LOG(kErr, kModFs, "[%s]fidp->file_char indicates Stream metadata, mount RO\n", name_or_empty(d));
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    w.error = EINVAL;
    return Entry::kFail;
  }
  // Must come before the compression ID check: a parent entry carries no name, so comp would be 0
  // there and the volume would be refused.
  if (fid->file_char & (UDF_FILE_CHAR_DELETED | UDF_FILE_CHAR_PARENT)) {
    trace_entry(w, __func__, __LINE__, o);
    return Entry::kNext;
  }
  // The name follows the fixed part and the implementation use, and its first byte is the
  // compression ID. An entry without a name gets 0, which the check for 8 and 16 rejects.
  const uint8_t comp = fid->l_fi ? w.fid_buf[UDF_FID_FIXED_LEN + fid->l_iu] : 0;
  // These two IDs drop just the entry; any other value besides 8 and 16 fails the walk.
  if (fid->l_fi && (comp == 254 || comp == 255)) {
    KVX_LOG(kWarn, kModFs, "[%x]Wrong Compression ID. do Read Only.\n", comp);
    return Entry::kNext;
  }
  if (comp != 8 && comp != 16) {
    KVX_LOG(kErr, kModFs, "[%x]Wrong Compression ID.\n", comp);
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    w.error = EINVAL;
    return Entry::kFail;
  }
  char name[KVXUDFSR_NODE_NAME_BUF];
  uint8_t* raw = nullptr;
  uint64_t raw_len = 0;
  err = kvxudfsr_cache_get_udf_filename(fid, d, name, &raw, &raw_len);
  // The name is still used on EROFS; only the outcome of the walk changes.
  if (err == EROFS) {
    w.read_only = 1;
  } else if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    w.error = err;
    return Entry::kFail;
  }
  if (name[0] == '\0') {
    trace_entry(w, __func__, __LINE__, o);
    KVX_LOG(kWarn, kModFs, "new_vfs_name is invalid. do Read Only.\n");
    mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, w.ctx);
    return Entry::kNext;
  }
  // folders holds the start block and each folder linked so far. If the folder at block 5 has a
  // directory entry that names block 5 again, the entry is dropped here before a node exists, so
  // only raw has to be freed.
  if ((fid->file_char & UDF_FILE_CHAR_DIR) && w.folders.count(fid->icb.loc.lb_num)) {
    KVX_LOG(kErr, kModFs, "[%s]Directory loop. name=%s efe_loc=%d do Read Only.\n", name_or_empty(d), name,
            fid->icb.loc.lb_num);
    free(raw);
    mark_read_only(mp, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, w.ctx);
    w.read_only = 1;
    return Entry::kNext;
  }
  // Tested before the node is allocated: with a limit of 100, 60 files and 40 directories refuse
  // the next entry. The sum is widened to 64 bits so it cannot wrap.
  if (uint64_t{mp->num_files} + mp->num_dirs >= w.object_limit) {
    KVX_LOG(kErr, kModFs, "Too many objects. limit=%llu do Read Only.\n",
            static_cast<unsigned long long>(w.object_limit));
    free(raw);
    mark_read_only(mp, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME, w.ctx);
    // EROFS together with kFail stops the walk early, yet kvxudfsr_cache_construct accepts EROFS,
    // so the part of the tree built so far stays in use.
    w.error = EROFS;
    return Entry::kFail;
  }
  Node* child = kvxudfsr_cache_alloc_node(mp, d, name, 0, fid->file_char, 0, KVXUDFSR_NODE_TYPE_UDF);
  if (!child) {
    free(raw);
    w.error = ENOMEM;
    return Entry::kFail;
  }
  // From here on raw belongs to the child; later failure paths discard the child and do not free
  // raw themselves.
  child->udf_data->raw_name = raw;
  child->udf_data->raw_name_len = raw_len;
  // The implementation use is copied because fid_buf is reused for the next entry. Without any, no
  // buffer is allocated.
  if (fid->l_iu) {
    child->udf_data->fid_imp_use = static_cast<uint8_t*>(malloc(fid->l_iu));
    if (!child->udf_data->fid_imp_use) {
      KVX_LOG(kErr, kModFs, "failed to allocate fid_imp_use.imp_use.l_iu=%d\n", fid->l_iu);
      discard(child);
      w.error = ENOMEM;
      return Entry::kFail;
    }
    memcpy(child->udf_data->fid_imp_use, w.fid_buf + UDF_FID_FIXED_LEN, fid->l_iu);
    child->udf_data->fid_imp_use_len = fid->l_iu;
  }
  int has_stream_dir = 0;
  // Fills the child from the file entry at the block the directory entry points to, and reports
  // whether it has a stream directory. EBADF drops the child, EROFS keeps it, and other errors end
  // the walk.
  err = kvxudfsr_cache_init_node(mp, w.size, child, fid->icb.loc.lb_num, w.ctx, &has_stream_dir, w.use_fsmanage);
  if (err == EBADF) {
    discard(child);
    return Entry::kNext;
  }
  if (err == EROFS) {
    KVX_LOG(kInfo, kModFs, "be read only with status=%d\n", 0);
    w.read_only = 1;
  } else if (err) {
    KVX_LOG(kErr, kModFs, "node cache init error\n");
    discard(child);
    w.error = err;
    return Entry::kFail;
  }
  const bool child_is_dir = fid->file_char & UDF_FILE_CHAR_DIR;
  // The directory entry and the file entry must agree that this is a directory. If not, the child
  // is dropped before it is linked and the walk goes on with the volume marked as inconsistent.
  if (child_is_dir && child->udf_data->efe.icbtag.file_type != UDF_FILE_TYPE_DIRECTORY) {
    KVX_LOG(kErr, kModFs, "ICB tag is invalid. dirname=%s\n", name_or_empty(child));
    raw_mark(mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
    discard(child);
    return Entry::kNext;
  }
  if (fid->file_char & UDF_FILE_CHAR_HIDDEN) child->file_flags |= kHiddenFlag;
  if (!child_is_dir) set_placement(child);
  // Linked before it is pushed: a namesake accepted on a read-only volume is
  // dropped, never walked.
  err = kvxudfsr_cache_add_child(d, child, 1, 1);
  if (err) {
    discard(child);
    // On a walk already read only, the entry linked first wins and its namesake is skipped.
    // Otherwise a duplicate name fails the walk.
    if (err == EEXIST && w.read_only) return Entry::kNext;
    KVX_LOG(kErr, kModFs, "File name is duplicated in a direcotry.\n");
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_CORRUPTED_MEDIA);
    w.error = EINVAL;
    return Entry::kFail;
  }
  // The child is part of the tree now, so failures below leave it in place instead of discarding
  // it. A failed insert into this list is only logged.
  err = kvxudfsr_insert_list_by_unique_id(d, child);
  if (err) KVX_LOG(kErr, kModFs, "filed insert unique id list err:%d\n", err);
  d->avl_root = kvxudfsr_avl_insert(d, d->avl_root, child, child->udf_data->efe.unique_id, 1);
  if (child_is_dir) {
    // Recorded only after linking, so a folder dropped further up does not make a later entry for
    // the same block look like a loop.
    w.folders.insert(fid->icb.loc.lb_num);
    // The folder is only queued here; the loop in kvxudfsr_cache_init_udf_node takes it off the
    // stack and walks it. A result above the limit is a failure, reported as the stack's own error
    // or else EMFILE.
    if (kvxudfsr_dirstack_insbuf(&w.stack, child, w.selector) > w.limit) {
      KVX_LOG(kErr, kModFs, "dirstack insert error\n");
      w.error = w.stack.error ? static_cast<int>(w.stack.error) : EMFILE;
      return Entry::kFail;
    }
    // Counts subfolders only; the total becomes the link count of d.
    ++*counter;
  }
  if (has_stream_dir) {
    // May set read_only through the pointer, and may leave a parity node on the child, which is
    // then handled by parity_of.
    kvxudfsr_cache_analize_stream_directory(mp, w.size, d, child, child->udf_data->efe.stream_directory_icb.loc.lb_num,
                                            w.ctx, w.use_fsmanage, &w.read_only);
    if (child->parity_node) {
      err = parity_of(w, d, child);
      if (err) {
        w.error = err;
        return Entry::kFail;
      }
    }
  }
  trace_entry(w, __func__, __LINE__, o);
  return Entry::kNext;
}

// The records of d's entries, when they lie close together, are loaded by
// one request before the entries are walked: a folder's entries are written
// together, and their records were otherwise read in windows that grow from
// small. Only looks, at the entries of the folder's first bytes (those of a
// larger folder fill more than one window anyway): whatever is wrong with an
// entry is the walk's to find.
void read_ahead_entries(Walk& w, Node* d, uint64_t end) {
  constexpr uint64_t kLook = 32 * 1024;
  const uint32_t bs = w.mp->logical_block_size;
  w.look.resize(kLook);
  // Passed as the number of bytes wanted and used afterwards as the number of valid bytes in look.
  uint64_t got = std::min(end, kLook);
  if (kvxudfsr_cache_read_file_mem(w.size, d, 0, w.look.data(), &got, w.use_fsmanage) != 0) return;
  uint32_t lo = UINT32_MAX, hi = 0, count = 0;
  // Only the fixed part has to lie inside the buffer, since nothing behind it is read; the name of
  // the last entry may be cut off.
  for (uint64_t o = 0; o + UDF_FID_FIXED_LEN <= got;) {
    const uint8_t* b = w.look.data() + o;
    // The tag identifier is little-endian. Anything that is not a file identifier ends the look,
    // and the entries before it still count.
    if ((b[0] | b[1] << 8) != UDF_TAG_ID_FID) break;
    const auto* fid = reinterpret_cast<const struct fileid_desc*>(b);
    if (!(fid->file_char & (UDF_FILE_CHAR_DELETED | UDF_FILE_CHAR_PARENT))) {
      lo = std::min(lo, fid->icb.loc.lb_num);
      hi = std::max(hi, fid->icb.loc.lb_num);
      ++count;
    }
    o += UDF_FID_LENGTH(b[36] | b[37] << 8, fid->l_fi);
  }
  // Only where most of what is loaded is read: a few records far apart are
  // read one by one as before.
  if (count < 2 || uint64_t{hi} - lo + 1 > 4ull * count) return;
  // The end is exclusive, so the block hi itself is included.
  image_read_ahead(w.mp, uint64_t{lo} * bs, (uint64_t{hi} + 1) * bs, w.use_fsmanage);
}

// Every entry of directory d.
bool walk_directory(Walk& w, Node* d) {
  struct kvxudfsr_udf_data* u = d->udf_data;
  // The length the file entry claims; it is compared below with the data that is really there.
  const uint64_t inf_len = u->efe.inf_len;
  if (inf_len == 0) {
    u->link_count = 1;
    return true;
  }
  // Entries are read only where the directory has data: an entry past its
  // extents ends the directory, which the length check below reports.
  const bool in_icb = (u->efe.icbtag.flags & UDF_ICBTAG_AD_MASK) == UDF_ICBTAG_AD_IN_ICB;
  // Entries embedded in the file entry take up l_ad bytes; otherwise the extents are added up.
  const uint64_t data = in_icb ? u->efe.l_ad
                               : kvxudfsr_extent_list_get_selected_length(&u->extent_list, KVXUDFSR_EXTENT_SELECT_ALL);
  const uint64_t end = inf_len < data ? inf_len : data;
  read_ahead_entries(w, d, end);
  // Starts at 1, so a folder with three subfolders ends with a link count of 4.
  uint32_t counter = 1;
  uint64_t o = 0;
  while (o < end) {
    if (o > w.size) {
      KVX_LOG(kErr, kModFs, "%s\n", "(dir_offset<=size)");
      w.error = EINVAL;
      return false;
    }
    uint64_t next = o;
    if (one_entry(w, d, o, &next, &counter) == Entry::kFail) return false;
    o = next;
  }
  // Catches data shorter than inf_len as well as a last entry that reaches past it. With inf_len
  // 400 and 320 bytes of data the loop stops at 320 and the volume is marked inconsistent, but the
  // entries found are kept and the walk goes on.
  if (o != inf_len) {
    KVX_LOG(kErr, kModFs, "FID length is invalid. inf_len=%d len=%d\n", static_cast<int>(inf_len),
            static_cast<int>(o));
    raw_mark(w.mp, KVXFS_ACCESS_MODE_MOUNTABLE, KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME);
  }
  u->link_count = counter;
  // The node keeps the full count while the file entry is capped: 70000 is stored there as 65535.
  if (counter > kLinkCountMax) u->efe.link_cnt = kLinkCountMax;
  return true;
}

// Does nothing without a bitmap, and clears the pointer so that a second call does no harm.
void free_bitmap(struct kvxudfsr_mount* mp) {
  if (!mp->block_read_bitmap) return;
  free(mp->block_read_bitmap->bitmap);
  free(mp->block_read_bitmap);
  mp->block_read_bitmap = nullptr;
}

// Creates the bitmap with all bits set, one per logical block of the metadata image. A bit still
// set after the tree is built stands for a block the tree did not lead to.
int alloc_bitmap(struct kvxudfsr_mount* mp, uint64_t size) {
  const uint64_t blocks = size / mp->logical_block_size;
  auto* img = static_cast<struct kvxudfsr_bitmap_image*>(calloc(1, sizeof(struct kvxudfsr_bitmap_image)));
  // Rounded up to whole bytes plus one spare: 10 blocks take 2 + 1 = 3 bytes. The surplus bits are
  // set too, so searches must stop at num_of_bits.
  uint8_t* bits = img ? static_cast<uint8_t*>(malloc((blocks + 7) / 8 + 1)) : nullptr;
  // bits can be non-null only if img is, so freeing img alone is enough.
  if (!img || !bits) {
    free(img);
    return ENOMEM;
  }
  memset(bits, 0xFF, (blocks + 7) / 8 + 1);
  img->num_of_bits = static_cast<uint32_t>(blocks);
  img->num_of_bytes = static_cast<uint32_t>((blocks + 7) / 8);
  img->free_count = static_cast<uint32_t>(blocks);
  img->bitmap = bits;
  mp->block_read_bitmap = img;
  return 0;
}

// Returns 0 both for block 0 and when no bit is set; callers have to tell the two apart.
uint32_t lowest_set_bit(const struct kvxudfsr_bitmap_image* img, uint32_t from = 0) {
  for (uint32_t b = from; b < img->num_of_bits; ++b)
    if (img->bitmap[b / 8] & (1u << (b % 8))) return b;
  return 0;
}

// The lowest block no entry of the tree led to that holds anything. A flush
// hands out its extent in whole units, so blocks it never wrote lie below the
// entries of later flushes; they hold no entry and are passed over. Without
// such a block: the lowest one, as before.
uint32_t lowest_unreached_entry(struct kvxudfsr_mount* mp, int use_fsmanage) {
  // Kept as the answer for the case that all candidates turn out empty.
  const uint32_t first = lowest_set_bit(mp->block_read_bitmap);
  uint8_t tag[16];
  for (uint32_t b = first;;) {
    int cache_err = 0;
    // A block that cannot be read is returned as the result, not passed over as empty.
    if (read_image(mp, uint64_t{b} * mp->logical_block_size, tag, sizeof tag, use_fsmanage, &cache_err) != 0)
      return b;
    // Only the first 16 bytes, the size of a descriptor tag, decide whether a block is empty. With
    // bits 3, 4 and 9 set and zeros at the start of 3 and 4, block 9 is returned if it holds
    // anything there, otherwise block 3.
    for (uint8_t c : tag)
      if (c != 0) return b;
    const uint32_t next = b + 1 < mp->block_read_bitmap->num_of_bits ? lowest_set_bit(mp->block_read_bitmap, b + 1) : 0;
    // The search began at b + 1, which is above 0, so 0 can only mean that no further bit is set.
    if (next == 0) return first;
    b = next;
  }
}

}  // namespace

extern "C" {

uint64_t kvxudfsr_cache_metadata_image_size(const struct kvxudfsr_mount* mp) {
  const uint64_t main_len = mp->partition[KVXUDFSR_PART_METADATA].efe.inf_len;
  // The mirror's length stands in when the main metadata file has length zero.
  return main_len ? main_len : mp->partition[KVXUDFSR_PART_METADATA_MIRROR].efe.inf_len;
}

// Builds the tree below start, whose file entry is at block b. Returns 0 for a writable tree,
// EROFS for one usable read only, and any other code when the walk failed.
int kvxudfsr_cache_init_udf_node(struct kvxudfsr_mount* mp, uint64_t size, Node* start, uint32_t b,
                                 struct vfs_context* ctx, int use_fsmanage) {
  KVX_LOG(kInfo, kModFs, "name=%s efe_loc=%d", name_or_empty(start), b);
  Walk w{mp, size, ctx, use_fsmanage};
  w.selector = mp->volume_type_code == KVXUDFSR_VOLUME_TYPE_1 ? 1 : 0;
  w.limit = kvxudfsr_dirstack_limit(mp, w.selector);
  uint32_t limit = 0, same = 0;
  // Falls back to the stack's limit when the object count cannot be had or is zero.
  w.object_limit = kvxudfsr_cache_get_max_object_count(mp, 0, &limit, &same) == 0 && limit ? limit : w.limit;
  // The start counts as met, so an entry leading back to it is caught as a loop.
  w.folders.insert(b);
  int err = kvxudfsr_dirstack_init(&w.stack);
  if (err) {
    KVX_LOG(kErr, kModFs, "drstack init error\n");
    return err;
  }
  // Both modes are switched off again at the common end below, so nothing between here and there
  // may return directly.
  dir_block_cache(true);
  image_windows(true);
  err = kvxudfsr_cache_init_node(mp, size, start, b, ctx, nullptr, use_fsmanage);
  if (err == EROFS) {
    w.read_only = 1;
    err = 0;
  } else if (err) {
    KVX_LOG(kErr, kModFs, "node cache init error\n");
  }
  if (!err) {
    kvxudfsr_dirstack_insbuf(&w.stack, start, w.selector);
    w.fid_buf = static_cast<uint8_t*>(malloc(KVXUDFSR_FID_BUF_SIZE));
    if (!w.fid_buf) {
      KVX_LOG(kErr, kModFs, "%s\n", "fidp");
      err = ENOMEM;
    }
  }
  while (!err) {
    // Each walked directory pushes its subfolders, and an empty stack ends the loop.
    Node* d = kvxudfsr_dirstack_getbuf(&w.stack);
    if (!d) break;
    // Only start can get here without being a directory, since one_entry pushes directories alone.
    if (!(d->file_char & UDF_FILE_CHAR_DIR)) {
      d->udf_data->link_count = 1;
      continue;
    }
    if (!walk_directory(w, d)) err = w.error ? w.error : EINVAL;
  }
  free(w.fid_buf);
  kvxudfsr_dirstack_exit(&w.stack);
  dir_block_cache(false);
  image_windows(false);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d read_only=%d (name=%s objid=%llu efe->unique-id=0x%llx)", err, w.read_only,
            name_or_empty(start), static_cast<unsigned long long>(start->objid),
            static_cast<unsigned long long>(start->udf_data->efe.unique_id));
    return err;
  }
  // Tells the caller that the tree is complete but something along the way ruled out writing.
  return w.read_only ? EROFS : 0;
}

// Reads the file set descriptor, then walks from the root it names. With reconstruct set, the
// existing root node is reused, and neither the cache setup nor the shadow node is done again.
int kvxudfsr_cache_construct(struct kvxudfsr_mount* mp, uint64_t size, struct vfs_context* ctx, int reconstruct,
                             int use_fsmanage) {
  const uint32_t bs = mp->logical_block_size;
  const uint64_t offset = uint64_t{mp->vds.lvd._lvd_use.fsd_loc.loc.lb_num} * bs;
  // The size is tested first so the subtraction cannot wrap. With 2048-byte blocks an image of
  // 4096 bytes allows only offset 0.
  if (size < 2ull * bs || offset > size - 2ull * bs) {
    KVX_LOG(kErr, kModFs, "FSD cannot readable, offset(%d), size(%d)\n", static_cast<int>(offset),
            static_cast<int>(size));
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return EINVAL;
  }
  std::unique_ptr<uint8_t, decltype(&free)> fsd(static_cast<uint8_t*>(malloc(2ull * bs)), &free);
  if (!fsd) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory for FSD buffer\n");
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return ENOMEM;
  }
  int cache_err = 0;
  int err = read_image(mp, offset, fsd.get(), 2ull * bs, use_fsmanage, &cache_err);
  if (err) {
    KVX_LOG(kErr, kModFs, "Read FSD data failed from Fs Local Cache. err = %d cache_err = %d\n", err, cache_err);
    raw_mark(mp, KVXFS_ACCESS_MODE_RAW, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME);
    return err;
  }
  int read_only = 0;
  err = kvxudfsr_read_file_set_desc(mp, fsd.get(), nullptr, &mp->fsd, ctx);
  if (err == EROFS) {
    KVX_LOG(kInfo, kModFs, "be read only with status=%d\n", 0);
    read_only = 1;
  } else if (err) {
    return err;
  }
  if (!reconstruct) {
    kvxudfsr_cache_setup(mp);
    char root_name[] = "<Root>";
    mp->root_node = kvxudfsr_cache_alloc_node(mp, nullptr, root_name, 0, UDF_FILE_CHAR_DIR, kRootAttributes,
                                              KVXUDFSR_NODE_TYPE_UDF);
    if (!mp->root_node) return ENOMEM;
  }
  // Must be reset before the walk, because one_entry checks these counters against the object
  // limit. The root is already counted as one directory.
  mp->num_files = 0;
  mp->num_dirs = 1;
  mp->reserved_files = 0;
  mp->reserved_dirs = 0;

  const int walk = kvxudfsr_cache_init_udf_node(mp, size, mp->root_node, mp->fsd.rootdir_icb.loc.lb_num, ctx,
                                                use_fsmanage);

  uint64_t next_id = mp->lvid._lvid_use.unique_id;
  // The next id has to lie above every id counted in max_unique_id. With a stored id of 20 and a
  // highest id of 25 it becomes 26, and if 25 is also wqd4666_unique_id, the step below makes it
  // 27.
  if (mp->max_unique_id >= next_id) next_id = mp->max_unique_id + 1;
  if (next_id == mp->wqd4666_unique_id + 1) {
    KVX_LOG(kErr, kModFs, "wqd4666 node has max unique id(%d), increment uniqueid for permitting to writeopen\n",
            static_cast<int>(mp->wqd4666_unique_id));
    ++next_id;
  }
  mp->lvid._lvid_use.unique_id = next_id;

  int result = walk;
  if (walk == 0 || walk == EROFS) {
    if (!reconstruct) {
      err = kvxudfsr_cache_create_shadow_node(mp, 0);
      // A missing shadow node does not fail the mount; it only lowers the result to EROFS.
      if (err) {
        KVX_LOG(kErr, kModFs, "cant make shadow noder%d\n", err);
        result = EROFS;
      }
    }
    // Applied only when the tree is usable, so a real walk error is not hidden behind EROFS.
    if (read_only) result = EROFS;
  }
  KVX_LOG(kInfo, kModFs, "err=%d", result);
  return result;
}

// With hit the metadata is already cached, with fill it is read into that cache first, and with
// neither a local cache is opened and removed again at the end. Both optional EFE passes need the
// EXEC_RB flag as well.
int kvxudfsr_cache_init(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int hit, int fill) {
  if (!mp) return EINVAL;
  const uint64_t size = kvxudfsr_cache_metadata_image_size(mp);
  const bool rb = kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_EXEC_RB;
  const bool check_efe = rb && (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_CHECK_EFE);
  const bool merge_efe = rb && (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_MERGE_EFE);
  const bool local = !hit && !fill;
  // Set up before the tree is built, since the bits left over afterwards are what
  // lowest_unreached_entry searches.
  if (check_efe && alloc_bitmap(mp, size) != 0) {
    KVX_LOG(kErr, kModFs, "can't allocate memory\n");
    return ENOMEM;
  }
  int err = 0;
  if (fill) {
    err = kvxudfsr_read_metadata_file(mp, nullptr, ctx, 1);
  } else if (local) {
    mp->local_fscache_name[0] = '\0';
    err = kvxudfsr_cache_local_cache_open(mp, KVXUDFSR_LOCAL_CACHE_OPEN_MODE, ctx);
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      // This return bypasses the cleanup at the end, so the bitmap has to go here.
      free_bitmap(mp);
      return err;
    }
    err = kvxudfsr_read_metadata_file(mp, nullptr, ctx, 0);
  }
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
  } else {
    err = kvxudfsr_cache_construct(mp, size, ctx, 0, hit || fill);
    if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  }
  // A tree that came back with EROFS skips both passes. If both flags are set, the check wins and
  // no merge is done.
  if (err == 0 && check_efe) {
    const uint32_t b = lowest_unreached_entry(mp, hit || fill);
    const int found = kvxudfsr_unreferenced_file_search(mp, size, b, ctx, hit || fill);
    // Zero means an unreferenced file was found. Either outcome is only logged and leaves err at
    // 0.
    if (found == 0)
      KVX_LOG(kNoti, kModFs, "checkEFE End. unreferencedFile is exist\n");
    else
      KVX_LOG(kNoti, kModFs, "checkEFE End. unreferencedFile is not exist (%d)\n", found);
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_NO_ERROR;
    mp->mount_info.MediumType = static_cast<uint8_t>(mp->medium_type);
    // Clears bit 0x10 and sets the bits of 0x85 while keeping the others: 0x12 becomes 0x87.
    mp->mount_info.VolumeStatus = static_cast<uint8_t>((mp->mount_info.VolumeStatus & ~0x10) | 0x85);
  } else if (err == 0 && merge_efe) {
    const int merged = kvxudfsr_unreferenced_file_determination(mp, ctx, 1);
    if (merged == 0)
      KVX_LOG(kNoti, kModFs, "mergeEFE success. \n");
    else
      KVX_LOG(kErr, kModFs, "mergeEFE failed err=%d \n", merged);
    // Done whether the merge succeeded or not; a failed merge is logged and the mount still
    // returns 0.
    kvxudfsr_set_mntinfo_wrprot_reason(mp, KVXFS_WRITE_PROTECT_ROLLBACKED_VOLUME, 1, ctx);
    mp->mount_info.MountStatus = KVXFS_MOUNT_STATUS_NO_ERROR;
    mp->mount_info.MediumType = static_cast<uint8_t>(mp->medium_type);
    mp->mount_info.VolumeStatus = static_cast<uint8_t>((mp->mount_info.VolumeStatus & ~0x10) | 0x86);
  }
  // Reached after success and failure alike, so the local cache does not outlive this call.
  if (local && mp->local_fscache_handle != KVX_CACHE_HANDLE_NONE) kvxudfsr_cache_local_fs_cache_del(mp, 0, ctx);
  free_bitmap(mp);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

}  // extern "C"
