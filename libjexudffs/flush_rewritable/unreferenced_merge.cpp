// mergeEFE: the tools saved the salvage list of earlier checkEFE mounts as
// an extended-file-entry cache file; each listed file whose blocks still
// check out is linked into its directory again (with its parity stream).
// The file comes from the host and its lengths are checked against the data
// read before anything is taken from it.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/cachefile.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/salvage.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/unreferenced.h"
#include "log.h"
#include "tree_internal.h"
#include "unreferenced_internal.h"

// The file-settings control hides a node from listings; a core built without
// it still hides the parity node through its attributes below.
extern "C" int kvxudfsr_kvxfsctrl_set_file_visibility(struct kvxudfsr_cache_node* node, uint32_t visible);
#pragma weak kvxudfsr_kvxfsctrl_set_file_visibility

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;
using Bytes = std::unique_ptr<uint8_t, tree::FreeDeleter>;

constexpr uint32_t kEfeCacheReadMode = 1;
constexpr uint32_t kHiddenFlag = 0x8000;
// Far more than any cartridge's salvage list; a larger length is not read.
constexpr uint32_t kMaxCacheFile = 256u << 20;
constexpr size_t kStreamNameMax = 255;

// The value is built byte by byte, so `p` needs no alignment and the host's byte order does not
// matter. Bytes 01 02 00 00 give 0x201, which is 513.
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One entry of the list, its blocks located and checked.
struct Entry {
  // The pointers of an Entry all lead into the buffer that holds the cache file's data. They own
  // nothing and must not be used after that buffer is freed.
  const uint8_t* head = nullptr;
  uint32_t size = 0;
  uint32_t aeds = 0, stream_aeds = 0;
  bool stream = false;
  const uint8_t* parent = nullptr;
  const uint8_t* fid = nullptr;  // the FID itself, inside its block
  uint32_t fid_room = 0;         // bytes of its block from the FID on
  const uint8_t* efe = nullptr;
  const uint8_t* aed = nullptr;  // the first of `aeds` blocks
  // These three stay null for an entry without a stream, and also when an earlier block fails its
  // check, so they may be read only after check_entry returned 0 with `stream` set.
  const uint8_t* stream_dir = nullptr;
  const uint8_t* parity = nullptr;
  const uint8_t* parity_aed = nullptr;
};

// The entry at `p` with `left` bytes of the file after it: its size, or 0
// when it does not fit (the rest of the file cannot be walked).
uint32_t entry_size(const uint8_t* p, uint32_t left, uint32_t bs) {
  if (left < KVXUDFSR_SALVAGE_HEAD_SIZE) return 0;
  // The counts are widened first so that the products below are done in 64 bits. With 2048-byte
  // blocks, one AED and a stream without AEDs, the entry takes its head plus 4 * 2048 plus 2 *
  // 2048, that is 12288 bytes of blocks.
  const uint64_t a = le16(p + KVXUDFSR_SALVAGE_AED_COUNT), b = le16(p + KVXUDFSR_SALVAGE_STREAM_AED_COUNT);
  // Three blocks are there in every entry: the parent's entry, the block with the FID and the
  // file's own entry. A stream adds two more, its directory and the parity entry.
  uint64_t size = KVXUDFSR_SALVAGE_HEAD_SIZE + uint64_t{bs} * (a + 3);
  if (p[KVXUDFSR_SALVAGE_HAS_STREAM]) size += uint64_t{bs} * (b + 2);
  // `left` is a 32-bit value, so a size that passes this test survives the cast unchanged.
  return size <= left ? static_cast<uint32_t>(size) : 0;
}

// Step 5a: every block of the entry carries the tag it must.
int check_entry(struct kvxudfsr_mount* mp, const uint8_t* p, uint32_t size, Entry* e) {
  const uint32_t bs = mp->logical_block_size;
  e->head = p;
  e->size = size;
  e->aeds = le16(p + KVXUDFSR_SALVAGE_AED_COUNT);
  e->stream_aeds = le16(p + KVXUDFSR_SALVAGE_STREAM_AED_COUNT);
  e->stream = p[KVXUDFSR_SALVAGE_HAS_STREAM] != 0;
  const uint8_t* b = p + KVXUDFSR_SALVAGE_HEAD_SIZE;
  e->parent = b;
  const uint8_t* fid_block = b + bs;
  e->efe = b + 2 * bs;
  e->aed = b + 3 * bs;
  const uint32_t at = le16(p + KVXUDFSR_SALVAGE_FID_OFFSET);
  // The fixed part of the FID must lie inside its block before the length fields at bytes 19 and
  // 36 are read. The last offset accepted is bs - UDF_FID_FIXED_LEN.
  if (uint64_t{at} + UDF_FID_FIXED_LEN > bs) return EINVAL;
  e->fid = fid_block + at;
  e->fid_room = bs - at;
  auto tag = [&](const uint8_t* d, uint16_t id, uint32_t avail) {
    return kvxudfsr_check_udf_tag_and_checksum(mp, d, id, avail);
  };
  int err = tag(e->parent, UDF_TAG_ID_EFE, bs);
  if (!err) err = tag(e->fid, UDF_TAG_ID_FID, e->fid_room);
  // The tag check alone is not enough: the FID's own name and implementation-use lengths must also
  // end inside the block, because host_fid computes its copy length from them.
  if (!err && UDF_FID_LENGTH(le16(e->fid + 36), e->fid[19]) > e->fid_room) err = EINVAL;
  if (!err) err = tag(e->efe, UDF_TAG_ID_EFE, bs);
  // `err` is part of the loop condition, so the first bad block ends the checks and its error is
  // the one returned.
  for (uint32_t i = 0; !err && i < e->aeds; ++i) err = tag(e->aed + uint64_t{i} * bs, UDF_TAG_ID_AED, bs);
  if (!err && e->stream) {
    // The stream blocks follow the last AED block directly. With no AEDs the stream directory sits
    // where the first AED would have been.
    e->stream_dir = e->aed + uint64_t{e->aeds} * bs;
    e->parity = e->stream_dir + bs;
    e->parity_aed = e->parity + bs;
    err = tag(e->stream_dir, UDF_TAG_ID_EFE, bs);
    if (!err) err = tag(e->parity, UDF_TAG_ID_EFE, bs);
    for (uint32_t i = 0; !err && i < e->stream_aeds; ++i)
      err = tag(e->parity_aed + uint64_t{i} * bs, UDF_TAG_ID_AED, bs);
  }
  return err;
}

// The FID at `raw` (disc order, `room` bytes) in host order in `buf`.
const struct fileid_desc* host_fid(const uint8_t* raw, uint32_t room, uint8_t* buf) {
  // The length is taken from the raw bytes because the structure has not been swapped yet at this
  // point.
  const uint32_t len = UDF_FID_LENGTH(le16(raw + 36), raw[19]);
  std::memset(buf, 0, KVXUDFSR_FID_BUF_SIZE);
  // The copy is held to the smallest of the FID's length, its room and the buffer, and the rest of
  // `buf` stays zero. The pointer returned leads into `buf`, which must therefore have
  // KVXUDFSR_FID_BUF_SIZE bytes and outlive it.
  std::memcpy(buf, raw, std::min<uint32_t>({len, room, KVXUDFSR_FID_BUF_SIZE}));
  auto* fid = reinterpret_cast<struct fileid_desc*>(buf);
  kvxudfsr_swap_le2host_fileid_desc(fid);
  return fid;
}

// The raw name and the implementation-use area of `fid` go with the node.
int attach_fid(Node* node, const struct fileid_desc* fid, const uint8_t* buf, uint8_t* raw, uint64_t raw_len) {
  // The raw name is handed to the node before anything here can fail. After this call the callers
  // free the node on an error and no longer free the name themselves.
  node->udf_data->raw_name = raw;
  node->udf_data->raw_name_len = raw_len;
  if (!fid->l_iu) return 0;
  node->udf_data->fid_imp_use = static_cast<uint8_t*>(std::malloc(fid->l_iu));
  if (!node->udf_data->fid_imp_use) {
    KVX_LOG(kErr, kModFs, "failed to allocate fid_imp_use.imp_use.l_iu=%d\n", fid->l_iu);
    return ENOMEM;
  }
  std::memcpy(node->udf_data->fid_imp_use, buf + UDF_FID_FIXED_LEN, fid->l_iu);
  node->udf_data->fid_imp_use_len = fid->l_iu;
  return 0;
}

// Step 5f: the AED blocks of the entry, while the node's extents go on.
int read_aeds(struct kvxudfsr_mount* mp, Node* node, const uint8_t* first, uint32_t count, struct vfs_context* ctx,
              const char* what) {
  const uint32_t bs = mp->logical_block_size;
  struct kvxudfsr_udf_data* d = node->udf_data;
  for (uint32_t i = 0; i < count; ++i) {
    // The last extent is looked up again in each round, since reading an AED works on this same
    // list. The walk ends when the last extent is no longer a continuation, even if the entry
    // holds further AED blocks.
    const struct kvxudfsr_extent_entry* last = TAILQ_LAST(&d->extent_list.entries, kvxudfsr_extent_entry_head);
    if (!last || EXTENT_FLAGS(last->extent.len) != EXTENT_FLAGS_NEXT_EXTENT) break;
    if (!d->aed_info && !(d->aed_info = kvxudfsr_aed_info_alloc())) {
      KVX_LOG(kErr, kModFs, "%s\n", what);
      return ENOMEM;
    }
    // The location must be noted before the AED is read, while the last extent is still the
    // continuation that points to it.
    struct kvxudfsr_aed_info* grown = kvxudfsr_aed_info_add(d->aed_info, last->extent.loc.lb_num);
    if (!grown) {
      KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsraip");
      return ENOMEM;
    }
    // The call may hand back another pointer than it was given, so the result replaces the old
    // one. On failure the node still has the old one.
    d->aed_info = grown;
    int not_allocated = 0;
    const int err = kvxudfsr_read_allocation_extent_descriptor_for_salvage(
        mp, first + uint64_t{i} * bs, bs - UDF_AED_FIXED_LEN, bs, KVXUDFSR_PART_METADATA, d->efe.icbtag.flags,
        &d->extent_list, &not_allocated, ctx);
    if (not_allocated) KVX_LOG(kInfo, kModFs, "EFE contains type2 extent(s) - ignored for disk recovery\n");
    if (err) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  return 0;
}

// The parity node of `file`, discarded.
void drop_parity(Node* file, Node* parity) {
  // The file's pointer is cleared first, or it would go on pointing to a freed node. It may not be
  // set yet or may name another node, hence the comparison.
  if (file->parity_node == parity) file->parity_node = nullptr;
  kvxudfsr_cache_free_node(parity);
}

// kNext goes on with the next entry. kStop leaves the loop but still installs the new list. kFail
// returns the error and leaves the mount's previous list in place.
enum class Step { kNext, kStop, kFail };

// Step 5i: the parity stream of a merged file. kStop ends the merge with 0.
Step merge_stream(struct kvxudfsr_mount* mp, Node* parent, Node* file, const Entry& e, struct vfs_context* ctx,
                  int* error) {
  const uint32_t bs = mp->logical_block_size;
  struct extended_file_entry sd {};
  // The entry carries just one block for the stream directory, so its FIDs must be embedded in
  // that block. entry_head also proves that the area walked below ends inside it.
  if (!salvage::entry_head(e.stream_dir, bs, &sd) || (sd.icbtag.flags & UDF_ICBTAG_AD_MASK) != UDF_ICBTAG_AD_IN_ICB) {
    KVX_LOG(kErr, kModFs, "streamDir not inner FID err:%d\n", EINVAL);
    *error = EINVAL;
    return Step::kFail;
  }
  const uint32_t from = UDF_EFE_FIXED_LEN + sd.l_ea, to = from + sd.l_ad;
  uint8_t buf[KVXUDFSR_FID_BUF_SIZE];
  // A FID is looked at only if its fixed part fits before `to`. The tag and the full length are
  // tested next, and a mismatch ends the walk without an error.
  for (uint32_t p = from; p + UDF_FID_FIXED_LEN <= to;) {
    const uint8_t* raw = e.stream_dir + p;
    const uint32_t len = UDF_FID_LENGTH(le16(raw + 36), raw[19]);
    if (le16(raw) != UDF_TAG_ID_FID || len > to - p) break;
    p += len;
    const struct fileid_desc* fid = host_fid(raw, len, buf);
    // Deleted and parent FIDs are passed over. The first other FID is taken as the parity stream,
    // and each path after it returns, so a file gets at most one.
    if (fid->file_char & (UDF_FILE_CHAR_DELETED | UDF_FILE_CHAR_PARENT)) continue;
    char name[KVXUDFSR_NODE_NAME_BUF];
    uint8_t* raw_name = nullptr;
    uint64_t raw_len = 0;
    int err = kvxudfsr_cache_get_udf_filename(fid, parent, name, &raw_name, &raw_len);
    if (err && err != EROFS) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      *error = err;
      return Step::kFail;
    }
    // The stream is named after its file: "clip" with a stream "par" becomes "clip#par". The
    // result is cut to kStreamNameMax bytes.
    std::string full = std::string(tree::name_or_empty(file)) + "#" + name;
    if (full.size() > kStreamNameMax) full.resize(kStreamNameMax);
    KVX_LOG(kInfo, kModFs, "parity name:%s\n", full.c_str());
    // The stream node is placed in the file's directory, not below the file. Until attach_fid
    // runs, the raw name still belongs to this function.
    Node* stream = kvxudfsr_cache_alloc_node(mp, parent, full.data(), 0, fid->file_char, 0, KVXUDFSR_NODE_TYPE_UDF);
    if (!stream) {
      std::free(raw_name);
      *error = ENOMEM;
      return Step::kFail;
    }
    file->parity_node = stream;
    // The owner must be set before the node is initialised, because
    // kvxudfsr_cache_init_node_for_salvage picks a stream object id only when it sees an owner.
    // find_by_unique_id skips the node for the same field.
    stream->parity_owner = file;
    err = attach_fid(stream, fid, buf, raw_name, raw_len);
    if (!err) err = kvxudfsr_cache_init_node_for_salvage(mp, stream, fid->icb.loc.lb_num, ctx, e.parity);
    if (err) {
      if (err != ENOMEM) KVX_LOG(kErr, kModFs, "node cache init error\n");
      drop_parity(file, stream);
      *error = err;
      return Step::kFail;
    }
    err = read_aeds(mp, stream, e.parity_aed, e.stream_aeds, ctx, "parity_node->udf_data->aed_info");
    if (err) {
      drop_parity(file, stream);
      *error = err;
      return Step::kFail;
    }
    // A stream without the stream flag is dropped, but the file itself is already linked and its
    // entry stays in the new list.
    if (!(stream->udf_data->efe.icbtag.flags & UDF_ICBTAG_FLAG_STREAM)) {
      KVX_LOG(kErr, kModFs, "Named Stream Invalid flags %d\n", stream->udf_data->efe.icbtag.flags);
      drop_parity(file, stream);
      return Step::kStop;
    }
    if (stream->udf_data->efe.icbtag.file_type == UDF_FILE_TYPE_DIRECTORY || (stream->file_char & UDF_FILE_CHAR_DIR)) {
      KVX_LOG(kErr, kModFs, "node cache init error\n");
      drop_parity(file, stream);
      return Step::kStop;
    }
    // The symbol is weak, so its address is null when nothing defines it and has to be tested
    // before the call. The attribute and the flag below are set in both cases.
    if (kvxudfsr_kvxfsctrl_set_file_visibility) kvxudfsr_kvxfsctrl_set_file_visibility(stream, 0);
    stream->attributes |= KVXUDFSR_NODE_ATTR_HIDDEN;
    stream->file_flags |= kHiddenFlag;
    err = kvxudfsr_cache_add_child(parent, stream, 0, 1);
    if (err) {
      drop_parity(file, stream);
      KVX_LOG(kErr, kModFs, "File name is duplicated in a direcotry.\n");
      *error = EINVAL;
      return Step::kFail;
    }
    KVX_LOG(kInfo, kModFs, "parity cache node success:%s\n", full.c_str());
    return Step::kNext;
  }
  // No FID qualified. The file stays linked without a parity node and the merge goes on.
  return Step::kNext;
}

// Steps 5b-5i for one checked entry. *copy: the entry goes to the new list.
Step merge_entry(struct kvxudfsr_mount* mp, Entry& e, uint8_t* entry_copy, struct vfs_context* ctx, bool* copy,
                 int* error) {
  *copy = false;
  // Only the unique id of the saved parent block is used; the directory itself is looked up in the
  // mounted tree. Entries whose directory is gone are left out of the new list, as *copy is still
  // false.
  Node* parent = salvage::find_by_unique_id(mp, salvage::efe_unique_id(e.parent));
  if (!parent || !(parent->file_char & UDF_FILE_CHAR_DIR)) {
    KVX_LOG(kWarn, kModFs, "parentDir is not exist.\n");
    return Step::kNext;
  }
  uint8_t buf[KVXUDFSR_FID_BUF_SIZE];
  const struct fileid_desc* fid = host_fid(e.fid, e.fid_room, buf);
  char name[KVXUDFSR_NODE_NAME_BUF];
  uint8_t* raw = nullptr;
  uint64_t raw_len = 0;
  int err = kvxudfsr_cache_get_udf_filename(fid, parent, name, &raw, &raw_len);
  // EROFS is let through here, so a name reported with it is still used.
  if (err && err != EROFS) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    *error = err;
    return Step::kFail;
  }
  // A file without a usable name is not linked. Its entry is kept and marked in the copy, not in
  // the data read from the file, and the mount becomes read-only.
  if (name[0] == '\0') {
    std::free(raw);
    KVX_LOG(kWarn, kModFs, "new_vfs_name is invalid. do Read Only.\n");
    tree::mark_read_only(mp, KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME, ctx);
    entry_copy[KVXUDFSR_SALVAGE_NAME_UNUSABLE] = 1;
    *copy = true;
    return Step::kNext;
  }
  // A name the directory already has wins over the lost file, whose entry is then dropped. The raw
  // name is still ours and is freed on each of these early exits.
  if (!kvxudfsr_cache_unique_filename(parent->name_avl_root, name)) {
    std::free(raw);
    return Step::kNext;
  }
  // The same file may already be in the tree under another name, for example through an earlier
  // entry of this list. Linking it twice would give two nodes one unique id.
  if (salvage::find_by_unique_id(mp, salvage::efe_unique_id(e.efe))) {
    std::free(raw);
    KVX_LOG(kWarn, kModFs, "taget uniqueID is already exist.\n");
    return Step::kNext;
  }
  Node* file = kvxudfsr_cache_alloc_node(mp, parent, name, 0, fid->file_char, 0, KVXUDFSR_NODE_TYPE_UDF);
  if (!file) {
    std::free(raw);
    return Step::kNext;
  }
  err = attach_fid(file, fid, buf, raw, raw_len);
  if (!err) {
    err = kvxudfsr_cache_init_node_for_salvage(mp, file, fid->icb.loc.lb_num, ctx, e.efe);
    if (err && err != ENOMEM) KVX_LOG(kErr, kModFs, "node cache init error\n");
  }
  // The node has to be initialised first: that step clears aed_info and fills the extent list and
  // the flags that read_aeds works from.
  if (!err) err = read_aeds(mp, file, e.aed, e.aeds, ctx, "kvxudfsrcnp->udf_data->aed_info");
  if (err) {
    kvxudfsr_cache_free_node(file);
    *error = err;
    return Step::kFail;
  }
  if (!(file->file_char & UDF_FILE_CHAR_DIR)) tree::set_placement(file);
  err = kvxudfsr_cache_add_child(parent, file, 1, 1);
  if (err) {
    kvxudfsr_cache_free_node(file);
    KVX_LOG(kErr, kModFs, "File name is duplicated in a direcotry.\n");
    *error = EINVAL;
    return Step::kFail;
  }
  // From here the file is in the tree, so a failed insert into the id list is only logged and does
  // not undo the link.
  err = kvxudfsr_insert_list_by_unique_id(parent, file);
  if (err) KVX_LOG(kErr, kModFs, "filed insert unique id list err:%d\n", err);
  // Inserting can rebalance the tree and change its root, so the returned root must be stored.
  parent->avl_root = kvxudfsr_avl_insert(parent, parent->avl_root, file, file->udf_data->efe.unique_id, 1);
  *copy = true;
  // *copy is set before the stream is tried, so an entry whose stream ends in kStop is still
  // counted in the new list.
  if (!e.stream) return Step::kNext;
  return merge_stream(mp, parent, file, e, ctx, error);
}

// Closes the cache file on every way out of the function. A handle of -1 means that none is open.
struct CacheFile {
  struct kvxudfsr_mount* mp;
  int32_t handle = -1;
  ~CacheFile() {
    if (handle != -1) kvxudfsr_metacache_file_close(mp, handle);
  }
  // True means only that no error was reported. A short read also returns true, so callers must
  // compare *done with the length they need.
  bool read(uint64_t offset, uint64_t length, void* buf, uint64_t* done) {
    int cache_err = 0;
    const int err = kvxudfsr_metacache_file_read(mp, handle, offset, length, buf, done, &cache_err);
    if (err || cache_err) {
      KVX_LOG(kWarn, kModFs, "Read EFE Cache. err = %d cache_err = %d\n", err, cache_err);
      return false;
    }
    return true;
  }
};

}  // namespace

extern "C" int kvxudfsr_unreferenced_file_determination(struct kvxudfsr_mount* mp, struct vfs_context* ctx, int) {
  if (!mp) return EINVAL;
  const uint32_t bs = mp->logical_block_size;
  char name[KVX_CACHE_NAME_SIZE] = {};
  // The result is not needed: when no name can be made, `name` is empty and the open below is
  // replaced by ENOENT.
  kvxudfsr_cache_create_EFE_cache_name(mp, name, sizeof name, ctx);
  CacheFile file{mp};
  int cache_err = 0;
  const int oerr =
      name[0] ? kvxudfsr_metacache_efefile_open(mp, name, kEfeCacheReadMode, &file.handle, &cache_err) : ENOENT;
  // Having no cache file is an ordinary case. The mount goes on with nothing merged and the result
  // is 0.
  if (oerr || cache_err || file.handle == -1) {
    KVX_LOG(kWarn, kModFs, "kvxudfsr_meta_cache_open error %d\n", oerr ? oerr : cache_err);
    return 0;
  }
  uint8_t head[KVXUDFSR_EFE_CACHE_HEAD] = {};
  uint64_t done = 0;
  if (!file.read(0, sizeof head, head, &done)) return 0;
  if (done == 0) {
    KVX_LOG(kWarn, kModFs, "EFE Cache file is no data.\n");
    return 0;
  }
  // `total` counts the whole file with its head, while the CRC covers only the bytes after the
  // head. `head` was zeroed, so these reads are defined even after a short read.
  const uint32_t count = le32(head + 4), total = le32(head + 8), crc = le32(head + 20);
  // The lower bound keeps the subtraction below from wrapping; the upper bound limits what is
  // allocated for a length taken from the file.
  if (done < sizeof head || total < KVXUDFSR_EFE_CACHE_HEAD || total > kMaxCacheFile) {
    KVX_LOG(kWarn, kModFs, "EFECacheFile TotalLength may be an invalid value.\n");
    return EINVAL;
  }
  const uint32_t data_len = total - KVXUDFSR_EFE_CACHE_HEAD;
  // At least one byte is requested, so a null result always means failure and never an empty body.
  Bytes data(static_cast<uint8_t*>(std::malloc(data_len ? data_len : 1)));
  if (!data) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory buffer\n");
    return ENOMEM;
  }
  const uint32_t list_size = KVXUDFSR_SALVAGE_LIST_HEAD + data_len;
  Bytes list(static_cast<uint8_t*>(std::calloc(1, list_size)));
  if (!list) {
    KVX_LOG(kErr, kModFs, "failed to allocate memory for salvage_file_info buffer\n");
    return ENOMEM;
  }
  if (data_len && (!file.read(KVXUDFSR_EFE_CACHE_HEAD, data_len, data.get(), &done) || done != data_len)) return EIO;
  // The checksum is compared before the first entry is walked, so a damaged body adds no node to
  // the tree.
  if (kvxudfsr_calc_crc32(data.get(), data_len) != crc) {
    KVX_LOG(kErr, kModFs, "crc32 is invalid\n");
    return EINVAL;
  }

  uint32_t kept = 0, used = KVXUDFSR_SALVAGE_LIST_HEAD;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never passes data_len, because entry_size returns only sizes that fit in what is left.
    // The subtraction therefore cannot wrap.
    const uint32_t size = entry_size(data.get() + at, data_len - at, bs);
    Entry e;
    const int cerr = size ? check_entry(mp, data.get() + at, size, &e) : EINVAL;
    if (cerr) {
      KVX_LOG(kWarn, kModFs, "SalvageFileInfo[%d] is Invalid. err=%d\n", i, cerr);
      if (!size) break;  // the entries after it cannot be found
      // A bad tag costs only this entry: its size is known, so the next one can still be found.
      at += size;
      continue;
    }
    // Entries are copied whole and never grow, so the list always has
    // room; a file that says otherwise is not merged further.
    if (uint64_t{used} + size > list_size) {
      KVX_LOG(kWarn, kModFs, "EFECacheFile TotalLength may be an invalid value.\n");
      break;
    }
    // The copy is made first: the name check may mark it.
    uint8_t* slot = list.get() + used;
    std::memcpy(slot, e.head, size);
    bool copy = false;
    int error = 0;
    const Step step = merge_entry(mp, e, slot, ctx, &copy, &error);
    // The buffers are released and the mount keeps its old list, but files linked by earlier
    // entries stay in the tree.
    if (step == Step::kFail) return error;
    if (copy) {
      // A dropped entry does not move `used`, so the next copy overwrites it. If a 12000-byte
      // entry is dropped and an 8000-byte one kept, `used` ends 8000 past the list head while `at`
      // is 20000.
      used += size;
      ++kept;
    }
    at += size;
    if (step == Step::kStop) break;
  }
  // The list head holds the number of entries and then the bytes in use, head included. Readers
  // must go by these, since a dropped last entry can leave its bytes behind the used part.
  put_le32(list.get(), kept);
  put_le32(list.get() + 4, used);
  // The old list is freed only now, when nothing can fail any more. The mount then owns the new
  // one.
  std::free(mp->salvage_file_info_list);
  mp->salvage_file_info_list = list.release();
  // This is the allocated size, which can be larger than the used size written into the list head.
  mp->salvage_file_info_list_size = list_size;
  return 0;
}
