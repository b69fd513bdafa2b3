// The volume's file tree for the tools: every node below a path (short
// entries) or a folder's direct children (long entries), written into the
// caller's shared-memory object.
#include <cerrno>
#include <cstring>

#include "ctl_lists_internal.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "node_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl_lists;

namespace {

// Permission bits whose absence makes an entry read-only: write, change
// attribute and delete of owner, group and others.
constexpr uint32_t kWritePerms = 0x6B5A;
// Any one of bits 0, 5 and 10 is enough for the executable mark, unlike kWritePerms, where all
// bits must be set.
constexpr uint32_t kExecPerms = 0x421;
constexpr uint32_t kReadOnlyFlags = 0x20002;

enum class Scope { kSubtree, kChildren };

uint32_t attributes_of(const Node* n) {
  // Relies on write_entry having checked udf_data, which is dereferenced here without a test.
  const struct extended_file_entry& e = n->udf_data->efe;
  uint32_t a = 0;
  if (is_dir(n)) a |= KVXFS_FILE_NODE_DIRECTORY;
  // A single missing bit makes the entry read-only: 0x6B58 lacks bit 1 of 0x6B5A. Either bit of
  // kReadOnlyFlags does the same, whatever the permissions say.
  if ((e.perm & kWritePerms) != kWritePerms || (n->file_flags & kReadOnlyFlags)) a |= KVXFS_FILE_NODE_READONLY;
  if (e.perm & kExecPerms) a |= KVXFS_FILE_NODE_EXECUTABLE;
  if (e.icbtag.file_type == UDF_FILE_TYPE_SYMLINK) a |= KVXFS_FILE_NODE_SYMLINK;
  return a;
}

// Serves both entry layouts, which share these field names. It expects *out zeroed: strncpy stops
// one byte short of the field, and that untouched last byte ends a name that was cut.
template <typename Entry>
void fill_common(struct kvxudfsr_mount* mp, Node* n, Entry* out) {
  out->UniqueId = n->udf_data->efe.unique_id;
  // 0 stands for no parent: the root, or a node whose parent is absent or has no udf_data.
  out->ParentUniqueId = n != mp->root_node && n->parent && n->parent->udf_data ? n->parent->udf_data->efe.unique_id : 0;
  out->FileSize = is_dir(n) ? 0 : kvxudfsr_cache_get_file_size(n);
  out->Attributes = attributes_of(n);
  if (n == mp->root_node)
    strcpy(out->Name, "/");
  else
    strncpy(out->Name, name_of(n), sizeof out->Name - 1);
}

void split_time(const struct timestamp& ts, int64_t* sec, int64_t* usec) {
  struct timespec tv {};
  kvxudfsr_timestamp2timespec(&ts, &tv);
  *sec = tv.tv_sec;
  *usec = tv.tv_nsec / 1000;
}

// One entry at slot `index` of the mapping.
int write_entry(struct kvxudfsr_mount* mp, Node* n, Scope scope, uint8_t* at) {
  if (!n->udf_data) return EINVAL;
  if (scope == Scope::kSubtree) {
    // Built in a zeroed local and copied whole, so the bytes after a short name reach the caller
    // as zeros.
    KVXFS_FILE_NODE_INFO e{};
    fill_common(mp, n, &e);
    memcpy(at, &e, sizeof e);
  } else {
    KVXFS_FILE_NODE_INFO_EX e{};
    fill_common(mp, n, &e);
    e.ZoneMap = n->zoneid_map;
    split_time(n->udf_data->efe.ctime, &e.CreationSeconds, &e.CreationMicroseconds);
    split_time(n->udf_data->efe.mtime, &e.ModificationSeconds, &e.ModificationMicroseconds);
    memcpy(at, &e, sizeof e);
  }
  return 0;
}

bool listed(const Node* n) { return n->status != KVXUDFSR_NODE_STATUS_INACTIVE && n->udf_data; }

// Runs both listings: take the count, map the object, resolve the path, then fill slots from the
// start of the buffer. A BufferLength of 0 asks for NodeCount alone and leaves ReturnedEntries
// untouched. With a short buffer the listing stops early and still succeeds, so the two numbers
// can differ.
int node_list(struct kvxudfsr_mount* mp, KVXFS_NODE_LIST* rec, struct vfs_context* ctx, int pid, Scope scope) {
  AllNodesLock all(mp);
  if (scope == Scope::kSubtree) {
    if (const int err = all.lock()) return err;
    // Counts the whole volume, whatever folder the path names, so it is available before anything
    // is mapped.
    rec->NodeCount = mp->num_files + mp->num_dirs;
    if (rec->BufferLength == 0) return 0;
  }
  const uint32_t length = rec->BufferLength > rec->PathLength ? rec->BufferLength : rec->PathLength;
  ListMapping m;
  if (m.map(rec->shm_name, sizeof rec->shm_name, length, pid)) return EINVAL;
  Node* node = node_of_path(mp, m, rec->PathLength, ctx);
  if (!node) return EINVAL;
  if (scope == Scope::kChildren) {
    // The added 1 is the node itself: a folder with three children gives 4, a plain file gives 1.
    rec->NodeCount = static_cast<uint32_t>((is_dir(node) ? kvxudfsr_cache_nchildren(node) : 0) + 1);
    if (rec->BufferLength == 0) {
      kvxudfsr_cache_unlock_node(node);
      return 0;
    }
  }
  const size_t esize = scope == Scope::kSubtree ? sizeof(KVXFS_FILE_NODE_INFO) : sizeof(KVXFS_FILE_NODE_INFO_EX);
  // Entries go only where the caller's buffer has room for them.
  const size_t room = rec->BufferLength < m.length() ? rec->BufferLength : m.length();
  // Whole entries only: if an entry took 300 bytes, a room of 1000 would hold 3 and leave 100
  // unused. With less room than one entry this is 0 and nothing is written.
  const size_t capacity = room / esize;
  uint32_t written = 0;
  int err = 0;
  if (capacity > 0) {
    err = write_entry(mp, node, scope, m.bytes());
    if (!err) written = 1;
  }
  if (!err && is_dir(node)) {
    if (scope == Scope::kSubtree) {
      for (Node* x = kvxudfsr_cache_get_next_node(mp, node, node, 1); x && written < capacity && !err;
           x = kvxudfsr_cache_get_next_node(mp, x, node, listed(x) ? 1 : 0)) {
        if (!listed(x)) continue;
        // The count advances only after a success, so it is also the index of the next free slot
        // and the entries have no gaps.
        if (!(err = write_entry(mp, x, scope, m.bytes() + written * esize))) ++written;
      }
    } else {
      Node* c = nullptr;
      TAILQ_FOREACH(c, &node->uid_list, uid_list_link) {
        if (written >= capacity || err) break;
        if (!listed(c)) continue;
        if (!(err = write_entry(mp, c, scope, m.bytes() + written * esize))) ++written;
      }
    }
  }
  if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  rec->ReturnedEntries = written;
  // Pairs with the lock taken in node_of_path; errors while writing fall through to here for that
  // reason.
  kvxudfsr_cache_unlock_node(node);
  return err;
}

}  // namespace

KVXUDFSR_CTL_HANDLER(get_file_node_list, KVXFS_NODE_LIST) {
  (void)node;
  if (!kvxudfsrmp || !rec) return EINVAL;
  return node_list(kvxudfsrmp, rec, ctx, pid, Scope::kSubtree);
}

KVXUDFSR_CTL_HANDLER(get_child_node_list, KVXFS_NODE_LIST) {
  (void)node;
  if (!kvxudfsrmp || !rec) return EINVAL;
  return node_list(kvxudfsrmp, rec, ctx, pid, Scope::kChildren);
}
