// The salvage file information list of a checkEFE or mergeEFE mount for
// the tools: the list itself, and the path of one listed file. Every entry
// is checked against the list's bounds before it is read.
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "ctl_lists_internal.h"
#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl_lists;

namespace {

// Reads a packed list held by the mount: an 8-byte head with a count and a length, then entries of
// varying size. list_of settles how many bytes may be read, the smaller of the recorded and the
// allocated length. One control reports the list's size or copies its entries out. The other walks
// to an entry with find_entry, takes a parent id and a file id from it, and turns them into a path
// through the node cache.
constexpr uint32_t kHeadSize = 8;
constexpr uint32_t kParentIdAt = 224;

// Assembled byte by byte, so neither alignment nor host byte order matters: the bytes 00 08 00 00
// give 2048.
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

// The list as far as both its head and its allocation vouch for it.
struct List {
  // Borrowed from the mount, so it is valid only as long as the mount keeps its list.
  const uint8_t* bytes = nullptr;
  uint32_t count = 0;
  uint32_t length = 0;  // valid bytes, head included
  // The length as the head states it, reported to the tools; bounds checks use the clamped length
  // instead.
  uint32_t recorded_length = 0;
};

bool list_of(const struct kvxudfsr_mount* mp, List* out) {
  if (!mp->salvage_file_info_list || mp->salvage_file_info_list_size < kHeadSize) return false;
  out->bytes = mp->salvage_file_info_list;
  out->count = le32(out->bytes);
  out->recorded_length = le32(out->bytes + 4);
  // A head that states 5000 bytes in an allocation of 4096 yields 4096.
  out->length = out->recorded_length < mp->salvage_file_info_list_size ? out->recorded_length
                                                                        : mp->salvage_file_info_list_size;
  return true;
}

// Entry `index`: its offset and size, or false when an entry on the way
// does not lie wholly within the list.
bool find_entry(const List& l, uint32_t sector, uint32_t index, uint64_t* at, uint64_t* size) {
  uint64_t off = kHeadSize;
  // Entries differ in size, so reaching one means stepping over those before it. Each pass
  // advances by at least the header size, so the walk ends at the bound even when the index is too
  // high.
  for (uint32_t i = 0;; ++i) {
    if (off + sizeof(KVXFS_SALVAGE_FILE_INFO) > l.length) return false;
    KVXFS_SALVAGE_FILE_INFO h;
    memcpy(&h, l.bytes + off, sizeof h);
    // With 2048-byte sectors and BlocksA 1, four sectors follow the header, 8192 bytes. A second
    // group with BlocksB 1 adds three more, 6144 bytes.
    uint64_t s = sizeof h + uint64_t{sector} * (h.BlocksA + 3u);
    if (h.HasSecondGroup) s += uint64_t{sector} * (h.BlocksB + 2u);
    if (off + s > l.length) return false;
    if (i == index) {
      *at = off;
      *size = s;
      return true;
    }
    off += s;
  }
}

// The folder whose entry carries `unique_id`, from the root in pre-order.
Node* folder_by_unique_id(struct kvxudfsr_mount* mp, uint64_t unique_id) {
  Node* root = mp->root_node;
  for (Node* x = root; x; x = kvxudfsr_cache_get_next_node(mp, x, root, 1))
    if (is_dir(x) && x->udf_data && x->status != KVXUDFSR_NODE_STATUS_INACTIVE &&
        x->udf_data->efe.unique_id == unique_id)
      return x;
  return nullptr;
}

}  // namespace

KVXUDFSR_CTL_HANDLER(get_salvage_file_info_list, KVXFS_SALVAGE_FILE_INFO_LIST) {
  (void)node;
  (void)ctx;
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !rec) return EINVAL;
  List l;
  if (!list_of(mp, &l)) {
    rec->TotalOfFileInfoNum = 0;
    return 0;
  }
  // Read before TotalLength is overwritten with the answer. Zero here or in CopyRequest asks for
  // the sizes only.
  const uint32_t wanted = rec->TotalLength;
  const bool copy = wanted != 0 && rec->CopyRequest != 0;
  if (copy && (wanted < kHeadSize || wanted > l.length)) {
    // Nothing is read beyond the list's entries.
    KVX_LOG(kErr, kModFs, "TotalLength is invalid. length=%u list=%u\n", wanted, l.length);
    return EINVAL;
  }
  rec->TotalOfFileInfoNum = l.count;
  rec->TotalLength = l.recorded_length;
  if (!copy) return 0;
  std::vector<uint8_t> data;
  try {
    // The wanted length includes the head, which is not sent: 1008 copies 1000 bytes, starting at
    // the first entry.
    data.assign(l.bytes + kHeadSize, l.bytes + wanted);
  } catch (const std::bad_alloc&) {
    KVX_LOG(kErr, kModFs, "%s\n", "salvage_file_info buffer");
    return ENOMEM;
  }
  const int err = kvxudfsr_shm_transfer(rec->shm_name, sizeof rec->shm_name, data.data(), data.size(), 1, pid);
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

KVXUDFSR_CTL_HANDLER(get_salvage_filename, kvxfs_rec_req_file_info) {
  (void)node;
  (void)ctx;
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !rec) return EINVAL;
  List l;
  if (!list_of(mp, &l)) return EINVAL;
  if (rec->Index >= l.count) {
    KVX_LOG(kErr, kModFs, "FileInfoIndex is not exist (%d) \n", static_cast<int>(rec->Index));
    return EINVAL;
  }
  const uint32_t sector = mp->logical_sector_size ? mp->logical_sector_size : 2048;
  uint64_t at = 0, size = 0;
  const uint64_t file_id_at = 2ull * sector + kParentIdAt;
  // The size is known only after find_entry succeeds, so the order of the two tests matters. With
  // 2048-byte sectors the file id lies at 2 * 2048 + 224 = 4320 and needs an entry of at least
  // 4328 bytes, which covers the parent id at 224 as well.
  if (!find_entry(l, sector, rec->Index, &at, &size) || file_id_at + 8 > size) {
    KVX_LOG(kErr, kModFs, "SalvageFileInfo[%d] is out of the list.\n", static_cast<int>(rec->Index));
    return EINVAL;
  }
  const uint8_t* entry = l.bytes + at;
  const uint64_t parent_id = le64(entry + kParentIdAt);
  const uint64_t file_id = le64(entry + file_id_at);
  // Kept because PathSize is overwritten with the result; zero means that only the length is
  // wanted.
  const uint32_t caller_size = rec->PathSize;
  rec->TotalCount = l.count;
  rec->UniqueId = file_id;
  // Answered as a success with the id filled in and a path length of 0, without searching for the
  // folder.
  if (reinterpret_cast<const KVXFS_SALVAGE_FILE_INFO*>(entry)->Unsupported) {
    KVX_LOG(kWarn, kModFs, "This file is Not Supported EFE\n");
    rec->PathSize = 0;
    if (caller_size) KVX_LOG(kErr, kModFs, "Invalid fullpath\n");
    return 0;
  }
  Node* dir = folder_by_unique_id(mp, parent_id);
  if (!dir) {
    KVX_LOG(kErr, kModFs, "parentDir is not exist.\n");
    return EINVAL;
  }
  Node* file = kvxudfsr_cache_get_node_by_id(mp, dir, static_cast<uint32_t>(file_id));
  if (!file || file->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    KVX_LOG(kErr, kModFs, "cache node is not exitst \n");
    return EINVAL;
  }
  const uint32_t path_size = kvxudfsr_cache_get_full_path_len(file);
  // The extra byte leaves room for a closing NUL; PathSize and the transfer below do not count it.
  std::vector<char> path(path_size + 1, '\0');
  int err = kvxudfsr_cache_get_path(file, path.data(), path.size());
  if (err) {
    KVX_LOG(kErr, kModFs, "cache_get_path error.err = %d\n", err);
  } else {
    rec->PathSize = path_size;
    if (caller_size) err = kvxudfsr_shm_transfer(rec->shm_name, sizeof rec->shm_name, path.data(), path_size, 1, pid);
    if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  }
  kvxudfsr_cache_unlock_node(file);
  return err;
}
