// Hash values stored with files: listed for one file, a folder's children
// or a whole subtree into the caller's shared-memory object, and added or
// removed one file at a time.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctl_lists_internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "node_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl_lists;

namespace {

// Serves the hash entries of files in two directions. The listing controls map the caller's
// object, zero the totals and pass the chosen nodes through emit_node to emit_entry, which packs
// entries into the buffer and counts them whether or not they fit. The changing controls check the
// caller and the target, edit the node's hash list under its lock, mark the node dirty, and stamp
// the volume once the lock is released. A proxy is swapped for its master first, so both sides
// work on one list.
enum Scope : uint8_t { kFile = 0, kChildren = 1, kSubtree = 2 };
// Bytes an entry's extended attribute takes beyond its hash, rounded.
constexpr uint32_t kHashFraming = 256;

// Rounds header plus hash up to a multiple of 4, so that entries packed back to back start on
// 4-byte offsets: a sum of 37 becomes (37 + 3) & ~3 = 40, and 40 stays 40.
uint32_t entry_size(uint32_t hash_len) { return (hash_len + sizeof(KVXFS_HASH_ENTRY) + 3u) & ~3u; }

// The node that keeps a file's hash entries: the master of a proxy.
Node* holder_of(Node* node) { return node->type == KVXUDFSR_NODE_TYPE_PROXY && node->master ? node->master : node; }

bool hashable_file(Node* n) {
  const uint8_t t = n->udf_data ? n->udf_data->efe.icbtag.file_type : 0;
  if (t == UDF_FILE_TYPE_REGULAR || t == UDF_FILE_TYPE_REALTIME) return true;
  KVX_LOG(kErr, kModFs, "invalid file type:%d[%s]\n", static_cast<int>(t), name_of(n));
  return false;
}

struct Totals {
  uint8_t* out;
  uint32_t room;
  KVXFS_HASH_LIST* rec;
};

// One entry: written when it fits, counted either way.
void emit_entry(Totals& t, uint64_t unique_id, uint32_t header, const uint8_t* hash, uint32_t hash_len) {
  const uint32_t size = entry_size(hash_len);
  KVXFS_HASH_LIST* r = t.rec;
  // TotalBytes is both the write offset and the size needed. Once an entry misses, it exceeds room
  // and no later one is copied, so the copied entries form an unbroken run. With room 100 and
  // three entries of 40, two are copied and TotalBytes ends at 120. The sum is taken in 64 bits so
  // that it cannot wrap past the check.
  if (uint64_t{r->TotalBytes} + size <= t.room) {
    KVXFS_HASH_ENTRY head{unique_id, header, 0};
    uint8_t* at = t.out + r->TotalBytes;
    // Clears the rounding bytes after the hash too, so no leftover path bytes remain inside an
    // entry.
    memset(at, 0, size);
    memcpy(at, &head, sizeof head);
    if (hash_len) memcpy(at + sizeof head, hash, hash_len);
    ++r->EntriesCopied;
  }
  ++r->TotalEntries;
  r->TotalBytes += size;
}

void emit_node(Totals& t, Node* node) {
  Node* n = holder_of(node);
  const uint64_t id = n->udf_data ? n->udf_data->efe.unique_id : 0;
  // A file without hashes still yields one entry, with a zero header and no hash bytes.
  if (TAILQ_EMPTY(&n->hash_list)) {
    emit_entry(t, id, 0, nullptr, 0);
    return;
  }
  const struct kvxudfsr_hash_record* h = nullptr;
  TAILQ_FOREACH(h, &n->hash_list, link) {
    // The header word holds the id at the bottom and the length from bit 16 up: id 2 with length
    // 32 gives 0x00200002.
    emit_entry(t, id, uint32_t{h->hash_id} | uint32_t{h->hash_len} << 16, h->hash, h->hash_len);
  }
}

bool listed(const Node* n) { return n->status != KVXUDFSR_NODE_STATUS_INACTIVE && n->udf_data; }

void reset_totals(KVXFS_HASH_LIST* rec) {
  rec->TotalEntries = 0;
  rec->TotalBytes = 0;
  rec->EntriesCopied = 0;
}

uint32_t mapping_length(const KVXFS_HASH_LIST* rec) {
  // One object carries the path in and the entries out, so it is mapped for the larger of the two.
  return rec->BufferLength > rec->PathLength ? rec->BufferLength : rec->PathLength;
}

// Stamps the volume's change and opens a write session for it.
int record_change(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  kvxudfsr_update_vol_last_modification_time(mp);
  const int err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // Reached only when the session opened, so a failed open leaves this time as it was.
  kvxudfsr_update_vol_last_partial_flush_time(mp);
  return 0;
}

// A file whose hash entries may change: 0, EISDIR or EINVAL.
int check_hash_target(Node* n) {
  if (is_dir(n)) {
    KVX_COND_FAILED("!( kvxudfsrcnp->file_char & UDF_FILE_CHAR_DIR )");
    return EISDIR;
  }
  return hashable_file(n) ? 0 : EINVAL;
}

}  // namespace

KVXUDFSR_CTL_HANDLER(get_hash_list, KVXFS_HASH_LIST) {
  (void)node;
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !rec) return EINVAL;
  const uint8_t scope = rec->SearchScope;
  if (scope > kSubtree) {
    KVX_LOG(kErr, kModFs, "invalid search scope=[%d]\n", static_cast<int>(scope));
    return EINVAL;
  }
  // Declared before the mapping, so on return the mapping goes first and the tree lock last. It
  // stays idle unless lock() is called.
  AllNodesLock all(mp);
  if (scope == kSubtree)
    if (const int err = all.lock()) return err;
  ListMapping m;
  if (m.map(rec->shm_name, sizeof rec->shm_name, mapping_length(rec), pid)) return EINVAL;
  reset_totals(rec);
  Node* target = node_of_path(mp, m, rec->PathLength, ctx);
  if (!target) return EINVAL;
  int err = 0;
  if (is_dir(target) && scope == kFile) {
    KVX_LOG(kErr, kModFs, "Search scope is file. but path is directory. Input path = [%s]\n", name_of(target));
    // Recorded rather than returned: the target came back locked and has to reach the unlock at
    // the end.
    err = EINVAL;
  } else if (!is_dir(target) && scope != kFile) {
    KVX_LOG(kErr, kModFs, "Search scope is not file. but path is file. Input path = [%s]\n", name_of(target));
    err = EINVAL;
  }
  if (!err) {
    // The path and the entries share the object: the path was read before
    // the first entry is written over it.
    Totals t{m.bytes(), rec->BufferLength < m.length() ? rec->BufferLength : static_cast<uint32_t>(m.length()), rec};
    emit_node(t, target);
    if (scope == kChildren) {
      Node* c = nullptr;
      TAILQ_FOREACH(c, &target->uid_list, uid_list_link) {
        if (listed(c)) emit_node(t, c);
      }
    } else if (scope == kSubtree) {
      for (Node* x = kvxudfsr_cache_get_next_node(mp, target, target, 1); x;
           x = kvxudfsr_cache_get_next_node(mp, x, target, listed(x) ? 1 : 0))
        if (listed(x)) emit_node(t, x);
    }
  }
  kvxudfsr_cache_unlock_node(target);
  return err;
}

KVXUDFSR_CTL_HANDLER(get_file_hash_info, KVXFS_HASH_LIST) {
  (void)ctx;
  if (!kvxudfsrmp || !node || !rec) return EINVAL;
  Node* n = holder_of(node);
  if (!hashable_file(n)) return EINVAL;
  ListMapping m;
  if (m.map(rec->shm_name, sizeof rec->shm_name, mapping_length(rec), pid)) return EINVAL;
  reset_totals(rec);
  // Bounded by both the stated and the mapped length, so a large BufferLength cannot push entries
  // past the mapping.
  Totals t{m.bytes(), rec->BufferLength < m.length() ? rec->BufferLength : static_cast<uint32_t>(m.length()), rec};
  emit_node(t, n);
  return 0;
}

KVXUDFSR_CTL_HANDLER(add_file_hash_info, KVXFS_ADD_FILE_HASH_INFO) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  if (rec->HashValue == 0) {
    KVX_COND_FAILED("HashValue");
    return EINVAL;
  }
  if (!kvxudfsr_caller_may_modify(pid)) return EPERM;
  Node* n = holder_of(node);
  if (const int err = check_hash_target(n)) return err;
  const uint16_t len = rec->HashLength;
  kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  int err = 0;
  // A file that already has an entry is refused; the old one has to be removed first.
  if (!TAILQ_EMPTY(&n->hash_list)) {
    KVX_LOG(kErr, kModFs, "hash value was set already.[%s]\n", name_of(n));
    err = EINVAL;
  } else if (mp->logical_block_size < kHashFraming + ((uint32_t{len} + 59u) & ~3u)) {
    // The entry with its extended-attribute framing must fit in one block.
    KVX_LOG(kErr, kModFs, "hash length is too big:(length=%d)[%s]\n", static_cast<int>(len), name_of(n));
    // With 2048-byte blocks the longest hash accepted is 1736: (1736 + 59) & ~3 = 1792, and 256 +
    // 1792 = 2048.
    err = EINVAL;
  }
  struct kvxudfsr_hash_record* h = nullptr;
  if (!err) {
    h = static_cast<struct kvxudfsr_hash_record*>(calloc(1, sizeof *h));
    // malloc(0) may return null, which would be taken for lack of memory, so at least one byte is
    // requested.
    uint8_t* bytes = static_cast<uint8_t*>(malloc(len ? len : 1));
    if (!h || !bytes) {
      free(h);
      free(bytes);
      KVX_LOG(kErr, kModFs, "%s\n", "hash_record");
      err = ENOMEM;
    } else {
      h->hash_id = rec->HashType;
      h->hash_len = len;
      h->hash = bytes;
      // The bytes are fetched before the record is linked, so a failed transfer frees both and
      // leaves the list as it was.
      err = kvxudfsr_shm_transfer(rec->shm_name, sizeof rec->shm_name, bytes, len, 0, pid);
      if (err) {
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        free(bytes);
        free(h);
      } else {
        TAILQ_INSERT_TAIL(&n->hash_list, h, link);
        err = kvxudfsr_cache_set_dirty(n);
      }
    }
  }
  kvxudfsr_cache_unlock_node(n);
  if (err) return err;
  return record_change(mp, ctx);
}

KVXUDFSR_CTL_HANDLER(remove_file_hash_info, KVXFS_REMOVE_FILE_HASH_INFO) {
  struct kvxudfsr_mount* mp = kvxudfsrmp;
  if (!mp || !node || !rec) return EINVAL;
  if (!kvxudfsr_caller_may_modify(pid)) return EPERM;
  Node* n = holder_of(node);
  if (const int err = check_hash_target(n)) return err;
  kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
  struct kvxudfsr_hash_record* h = TAILQ_FIRST(&n->hash_list);
  // Index counts from 0 along the list, so 2 follows two links. Running off the end leaves h null,
  // which is refused below.
  for (uint32_t i = 0; h && i < rec->Index; ++i) h = TAILQ_NEXT(h, link);
  int err = 0;
  if (!h) {
    KVX_LOG(kErr, kModFs, "invalid hash id:%d[%s]\n", static_cast<int>(rec->Index), name_of(n));
    err = EINVAL;
  } else {
    TAILQ_REMOVE(&n->hash_list, h, link);
    // The record owns its hash bytes, so they are freed while h can still be read.
    free(h->hash);
    free(h);
    err = kvxudfsr_cache_set_dirty(n);
  }
  kvxudfsr_cache_unlock_node(n);
  if (err) return err;
  return record_change(mp, ctx);
}
