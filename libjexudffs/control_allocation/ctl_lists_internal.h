// Shared steps of the bulk list controls: the caller's shared-memory object
// mapped once, the path read from its start, the whole tree locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ctl_handlers.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"

namespace kvxudfsr::ctl_lists {

using Node = struct kvxudfsr_cache_node;

// The mapping of a list command; unmapped when it goes.
class ListMapping {
 public:
  ListMapping() = default;
  ~ListMapping() { kvxudfsr_shm_unmap(&map_); }
  ListMapping(const ListMapping&) = delete;
  ListMapping& operator=(const ListMapping&) = delete;
  // Maps `length` bytes of the named object (nothing for 0): 0 or EINVAL.
  int map(const char* name, size_t name_size, size_t length, int pid);
  uint8_t* bytes() const { return static_cast<uint8_t*>(map_.addr); }
  size_t length() const { return map_.length; }

 private:
  struct kvxudfsr_shm_mapping map_ {};
};

// The path of `length` bytes at the mapping's start, one trailing "/"
// dropped; its node, locked, or null (logged).
Node* node_of_path(struct kvxudfsr_mount* mp, const ListMapping& m, uint32_t length, struct vfs_context* ctx);

// Every node of a writable volume locked for a whole listing (500 ms at
// most); a read-only volume is not locked.
class AllNodesLock {
 public:
  explicit AllNodesLock(struct kvxudfsr_mount* mp) : mp_(mp) {}
  ~AllNodesLock();
  AllNodesLock(const AllNodesLock&) = delete;
  AllNodesLock& operator=(const AllNodesLock&) = delete;
  // 0, or EBUSY when the lock was not had in time (logged).
  int lock();

 private:
  struct kvxudfsr_mount* mp_;
  bool locked_ = false;
};

bool is_writable(const struct kvxudfsr_mount* mp);

}  // namespace kvxudfsr::ctl_lists
