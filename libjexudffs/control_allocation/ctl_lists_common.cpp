// Shared steps of the bulk list controls.
#include <jexkern/kern_vfs.h>

#include <cerrno>
#include <cstring>

#include "ctl_lists_internal.h"
#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

namespace kvxudfsr::ctl_lists {

namespace {
// Gives the list controls their shared groundwork: caller memory mapped for the life of a scope, a
// path in it resolved to a locked node, and a timed lock over the node tree. The mapping and the
// tree lock go with their objects, while the node has to be unlocked by the caller.
constexpr int32_t kLockAllMs = 500;
constexpr uint64_t kMntRdonly = 0x1;
}  // namespace

int ListMapping::map(const char* name, size_t name_size, size_t length, int pid) {
  // Zero length succeeds with nothing mapped, so length() stays 0 and node_of_path reads no byte.
  if (length == 0) return 0;
  return kvxudfsr_shm_map(name, name_size, length, pid, &map_);
}

Node* node_of_path(struct kvxudfsr_mount* mp, const ListMapping& m, uint32_t length, struct vfs_context* ctx) {
  // The path lies within the mapping, which is at least that long.
  const size_t n = length <= m.length() ? length : m.length();
  std::string path(reinterpret_cast<const char*>(m.bytes()), n ? strnlen(reinterpret_cast<const char*>(m.bytes()), n) : 0);
  // A lone "/" keeps its slash, since dropping it would leave an empty path.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  Node* node = kvxudfsr_cache_get_node_by_path(mp, path.c_str(), ctx);
  if (!node) KVX_LOG(kErr, kModFs, "Get cache node error. Input path = [%s]\n", path.c_str());
  return node;
}

bool is_writable(const struct kvxudfsr_mount* mp) {
  if (mp->read_only) return false;
  return !(mp->host_mount && (vfs_flags(mp->host_mount) & kMntRdonly));
}

int AllNodesLock::lock() {
  if (!is_writable(mp_)) return 0;
  const int status = kvxudfsr_cache_lock_all_nodes(mp_, kLockAllMs);
  if (status) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_cache_lock_all_nodes() seems to be timed out.status=%d\n", status);
    return EBUSY;
  }
  // Set only after success, so the destructor never releases a lock that was not taken.
  locked_ = true;
  return 0;
}

AllNodesLock::~AllNodesLock() {
  if (locked_) kvxudfsr_cache_unlock_all_nodes(mp_);
}

}  // namespace kvxudfsr::ctl_lists
