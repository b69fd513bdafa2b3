// Shared helpers of the node cache's source files, and the services of the
// core's other subsystems it calls.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <jexkern/kern_support.h>

#include "kvxudfsr/channel.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/process.h"
#include "log.h"

struct vnode;
struct vfs_context;
struct kvxudfsr_zorm_stat;

extern "C" {
// One attribute request to the user agent: 0, ENOENT (the object is gone),
// EAGAIN (retry) or an error.
int kvxudfsr_cache_fetch_agent_attr(struct kvxudfsr_cache_node* node, struct kvxudfsr_zorm_stat* out);
// The core's vnode-operation vector.
extern int (**kvxudfsr_vnodeop_p)(void*);
}

// Attribute answer of the user agent as the refresh reads it.
struct kvxudfsr_zorm_stat {
  uint32_t mode;  // 0x4: a folder
  uint32_t perm;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint32_t flags;
  uint64_t objid;
  struct kvxudfsr_zorm_time times[4];
};

namespace kvxudfsr {

// Warning-kind trace switch of the node-cache module.
inline bool cache_trace(int level) { return kvxudfsr_trace_me(3, level, 0) != 0; }

inline const char* serial_of(const struct kvxudfsr_mount* mp) {
  return mp && mp->product_serial[0] ? mp->product_serial : "UNKNOWN";
}

inline const char* name_of(const struct kvxudfsr_cache_node* node) {
  return node && node->vfs_name ? node->vfs_name : "(null)";
}

inline bool is_dir(const struct kvxudfsr_cache_node* node) { return node->file_char & UDF_FILE_CHAR_DIR; }

inline bool is_inactive(const struct kvxudfsr_cache_node* node) {
  return node->status == KVXUDFSR_NODE_STATUS_INACTIVE;
}

// What the node cache asks of the mount's agent channels (none attached: 0).
inline int64_t cache_agent_pending_age_ns(struct kvxudfsr_mount* mp) {
  return mp && mp->metacachedev ? static_cast<int64_t>(kvxudfsr_metacache_get_ans_nanotime(mp->metacachedev)) : 0;
}
inline int cache_agent_owner(struct kvxudfsr_mount* mp) {
  return mp && mp->metacachedev ? kvxudfsr_metacache_get_owner(mp->metacachedev) : 0;
}
inline bool user_agent_open(struct kvxudfsr_mount* mp) {
  return mp && mp->zormdev && kvxudfsr_zormdev_is_opened(mp->zormdev);
}
inline int user_agent_owner(struct kvxudfsr_mount* mp) {
  return mp && mp->zormdev ? kvxudfsr_zormdev_get_owner(mp->zormdev) : 0;
}

inline void atomic_add(uint32_t* word, int32_t amount) { __atomic_fetch_add(word, amount, __ATOMIC_SEQ_CST); }

// Holds a mutex for one scope.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~MutexHold() { pthread_mutex_unlock(m_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Holds the mount's name-index mutex for one tree operation.
class NameIndexGuard : public MutexHold {
 public:
  explicit NameIndexGuard(struct kvxudfsr_mount* mp) : MutexHold(&mp->name_index_mutex) {}
};

// Holds the lock of a UDF data record that a master shares with its proxy
// (see kvxudfsr_udf_data::share_mutex) for one access to its length or
// extents.
class SharedUdfDataGuard : public MutexHold {
 public:
  explicit SharedUdfDataGuard(struct kvxudfsr_udf_data* d) : MutexHold(&d->share_mutex) {}
};

// The recorded length of a file, read under that lock.
inline uint64_t shared_length(struct kvxudfsr_udf_data* d) {
  SharedUdfDataGuard hold(d);
  return d->efe.inf_len;
}

// Takes a node out of every index of its parent (name tree and list, the
// unique-id tree and all-list, the UDF child list, the inactive list), so
// that it can be freed. Returns 0 or the error of the name tree.
int unlink_from_parent(struct kvxudfsr_cache_node* parent, struct kvxudfsr_cache_node* node);

// Initialises a node's mutexes and conditions.
void init_node_locks(struct kvxudfsr_cache_node* node);

// A zeroed node from the pool that kvxudfsr_cache_free_node gives it back
// to; null when no memory is left.
struct kvxudfsr_cache_node* take_node();

}  // namespace kvxudfsr
