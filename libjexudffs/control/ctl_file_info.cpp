// Controls that report a file's identity (unique id, master's index, the
// real path behind a proxy) and the volume's counts, and the no-op.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ctl_internal.h"
#include "kvxudfsr/node_cache.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl;

namespace {

// The path buffer is an address in the caller's memory: only a caller of
// this process (the user agent) can name one.
bool in_process_caller(int pid) { return pid == getpid(); }

// Serves a two-step exchange. A first call with RealNameSize 0 gets the length and no text; a
// second call passes a buffer of that size. For a length of 20, the first call sets RealNameSize
// to 20 and the second copies 20 bytes. The caller must hold the master's lock, so that the length
// and the path are read under one hold.
int copy_real_name(Node* master, KVXFS_REAL_WQDFILENAME* rec, int pid) {
  const uint32_t length = kvxudfsr_cache_get_full_path_len(master);
  if (length == 0) {
    KVX_COND_FAILED("path length");
    return EINVAL;
  }
  // Answered before the caller check because only the record is written here; the buffer address
  // is not used.
  if (rec->RealNameSize == 0) {
    rec->RealNameSize = length;
    return 0;
  }
  // Must come before the address is turned into a pointer: a number from another process would
  // point into this process's memory instead. A caller without a context has pid -1 and fails here
  // too.
  if (!in_process_caller(pid) || rec->RealNameBuffer == 0) {
    KVX_LOG(kErr, kModFs, "RealNameBuffer is not the caller's (pid=%d)\n", pid);
    return EINVAL;
  }
  // The path is built in a local buffer first, so a failed lookup leaves the caller's memory
  // untouched.
  std::vector<char> path(length, '\0');
  if (const int err = kvxudfsr_cache_get_path(master, path.data(), path.size())) {
    KVX_LOG(kErr, kModFs, "cache_get_path error.err = %d\n", err);
    return err;
  }
  auto* out = reinterpret_cast<char*>(static_cast<uintptr_t>(rec->RealNameBuffer));
  // RealNameSize is at least 1 here, since 0 returned earlier, so the subtraction below cannot
  // wrap. With a length of 20 and room for 8, seven bytes are copied and the zero goes to index 7.
  if (rec->RealNameSize < length) {
    // Cut to the caller's room, still ending in a zero.
    std::memcpy(out, path.data(), rec->RealNameSize - 1);
    out[rec->RealNameSize - 1] = '\0';
  } else {
    std::memcpy(out, path.data(), length);
  }
  return 0;
}

}  // namespace

extern "C" {

// Changes nothing on the volume. A missing record is logged as 0 instead of being refused, and
// only the low 32 bits of the mount address are printed.
int kvxudfsr_kvxfsctrl_debug_nop(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, uint32_t* rec,
                                 struct vfs_context*, int pid) {
  KVX_LOG(kInfo, kModFs, "mp=0x%08x magic=0x%08x (pid=%d)\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mp)),
          rec ? *rec : 0u, pid);
  return 0;
}

int kvxudfsr_kvxfsctrl_get_file_count(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*,
                                      KVXFS_RESERVE_FILE_CREATION* rec, struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("KVXFS_RESERVE_FILE_CREATION");
    return EINVAL;
  }
  // Each count is loaded atomically without a lock, but the two loads are separate: a file or
  // folder created in between can show in one and not the other.
  rec->NumberOfFiles = __atomic_load_n(&mp->num_files, __ATOMIC_ACQUIRE);
  rec->NumberOfDirectories = __atomic_load_n(&mp->num_dirs, __ATOMIC_ACQUIRE);
  return 0;
}

// Derives the last index from the volume's id counter: a counter of 17 reports 16 and stays at 17.
// The mutex keeps the read apart from code that changes the counter under the same lock.
int kvxudfsr_kvxfsctrl_get_last_file_index(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node*, uint64_t* rec,
                                           struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("file index");
    return EINVAL;
  }
  // Read, not taken: asking must not use up an id.
  pthread_mutex_lock(&mp->lvid_mutex);
  *rec = mp->lvid._lvid_use.unique_id - 1;
  pthread_mutex_unlock(&mp->lvid_mutex);
  return 0;
}

int kvxudfsr_kvxfsctrl_get_virtualfile_info(struct kvxudfsr_mount*, struct kvxudfsr_cache_node*,
                                            KVXFS_VIRTUALFILE_INFO*, struct vfs_context*, int) {
  KVX_LOG(kInfo, kModFs, "[KVXFSCTL_GET_VIRTUALFILE_INFO_BASE] start\n");
  return 0;
}

int kvxudfsr_kvxfsctrl_get_unique_id(struct kvxudfsr_mount*, struct kvxudfsr_cache_node* node, uint64_t* rec,
                                     struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("unique id");
    return EINVAL;
  }
  if (node->udf_data != nullptr) *rec = node->udf_data->efe.unique_id;
  return 0;
}

// Follows the proxy to its master and prefers the master's parity owner. If the master has objid
// 41 and its parity owner 40, the result is 40; without a parity owner it is 41.
int kvxudfsr_kvxfsctrl_get_master_file_index(struct kvxudfsr_mount*, struct kvxudfsr_cache_node* node, uint64_t* rec,
                                             struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("file index");
    return EINVAL;
  }
  if (node->type != KVXUDFSR_NODE_TYPE_PROXY) {
    KVX_LOG(kErr, kModFs, " invalid node type:%d[%s]\n", node->type, name_of(node));
    return EINVAL;
  }
  const Node* master = node->master;
  if (master == nullptr) {
    KVX_COND_FAILED("kvxudfsrcnp->master");
    return EINVAL;
  }
  *rec = master->parity_owner ? master->parity_owner->objid : master->objid;
  return 0;
}

// Checks the record, the node type and the master, then leaves the size and buffer rules to
// copy_real_name.
int kvxudfsr_kvxfsctrl_get_real_wqdfilename(struct kvxudfsr_mount*, struct kvxudfsr_cache_node* node,
                                            KVXFS_REAL_WQDFILENAME* rec, struct vfs_context*, int pid) {
  if (rec == nullptr) {
    KVX_COND_FAILED("KVXFS_REAL_WQDFILENAME");
    return EINVAL;
  }
  if (node->type != KVXUDFSR_NODE_TYPE_PROXY) {
    KVX_LOG(kErr, kModFs, "Invalid node type[%s] :%d\n", name_of(node), node->type);
    return EINVAL;
  }
  KVX_LOG(kInfo, kModFs, "[KVXFSCTL_GET_REAL_WQDFILENAME] start\n");
  Node* master = node->master;
  if (master == nullptr) {
    KVX_COND_FAILED("kvxudfsrcnp->master");
    return EINVAL;
  }
  // The dispatcher already holds the proxy's lock, so the order is proxy first, then master. The
  // helper's early returns all come back here, so the master is unlocked on failure as well.
  kvxudfsr_cache_lock_node(master, KVXUDFSR_NO_TIME_LIMIT);
  const int err = copy_real_name(master, rec, pid);
  kvxudfsr_cache_unlock_node(master);
  return err;
}

}  // extern "C"
