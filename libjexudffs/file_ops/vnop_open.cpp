// Open of a file or folder: who may have it in which mode (one writer, no
// writer beside readers), and the switch of a file opened for writing to a
// master node whose data the user agent writes through a proxy in "$".
#include <cerrno>
#include <cstring>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnop_frame.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

// Anti-virus open check; nothing in the system sets it.
extern "C" {
// Opens a vnode: the node is fetched locked, a writing open is first checked against the state of
// the mount, and the node's type then decides the rest. A UDF file opened for writing becomes a
// master with a proxy and an agent handle, while a proxy file in "$" just becomes a proxy. Failing
// steps set the type back to UDF, and the entry function relies on that type to free agent data
// and to discard a file that was created but never written. The mount's open counts are shared
// with close.
__attribute__((visibility("default"))) uint32_t g_kvxudfsr_anti_virus_check = 0;
}

namespace {

// Only used to log the first second read-only open during a read-ahead.
struct vnode* g_second_open_vnode = nullptr;

bool is_udf(const Node* n) { return n->type == KVXUDFSR_NODE_TYPE_UDF; }

// Hands a read-only opened file to the read-ahead thread.
void read_ahead_hand_over(Node* node, struct vnode* vp) {
  // Only UDF files outside the proxies of "$" are read ahead.
  const bool candidate = is_udf(node) && !kvxudfsr_cache_is_dollar_proxyfile(node);
  if (__atomic_load_n(&kvxudfsr_read_buff_node, __ATOMIC_ACQUIRE) == nullptr) {
    if (candidate) {
      kvxudfsr_cluster_read_buff_node_set(vp);
      g_second_open_vnode = nullptr;
    }
    return;
  }
  // The read-ahead already has a file. Only the first such open is logged; the mark is cleared
  // when a file is next handed over.
  if (candidate && g_second_open_vnode == nullptr) {
    KVX_LOG(kWarn, kModFs, "multiple open(second) on buffer read : %s \n", name_of(node));
    g_second_open_vnode = vp;
  }
  // Looked at again because a close may have emptied the slot since the first look; the file then
  // takes it after all.
  if (__atomic_load_n(&kvxudfsr_read_buff_node, __ATOMIC_ACQUIRE) == nullptr && candidate) {
    kvxudfsr_cluster_read_buff_node_set(vp);
    g_second_open_vnode = nullptr;
  }
}

// The refusals of a writing open; 0 when it may go on.
int writing_refusal(struct kvxudfsr_mount* mp, Node* node, struct vfs_context* ctx) {
  // The first refusal that applies decides the error: a read-only mount that is also marked noedit
  // answers EROFS, not EPERM.
  if (read_only_mount(mp)) {
    KVX_LOG(kNoti, kModJexc, "[vnop_open] read only mount mode\n");
    return EROFS;
  }
  if (!kvxudfsr_pass_limited_access_mode(mp, pid_of(ctx))) {
    KVX_LOG(kInfo, kModFs, "[vnop_open] not operation for limited access mode\n");
    kvxudfsr_vnop_print_errlog(node->parent, EBUSY, node->vfs_name, "The volume is used exclusively. File:", ctx);
    return EBUSY;
  }
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vnop_open] not operation for noedit mode\n");
    return EPERM;
  }
  return 0;
}

// Takes back what a writing open set on the node. The agent data is not freed here but in
// kvxudfsr_vnop_open, which does it once it sees type UDF.
void back_to_udf(Node* node) {
  node->type = KVXUDFSR_NODE_TYPE_UDF;
  node->write_open = 0;
  node->open_mode = 0;
}

// A file that already holds data gets a new unique id when it is opened for
// writing; it is entered again under that id so that lookups by id find it.
int renew_unique_id(struct kvxudfsr_mount* mp, Node* node) {
  Node* parent = node->parent;
  // The old id has to leave the parent's index before it is overwritten; afterwards the entry
  // could no longer be found under it.
  unindex_unique_id(parent, node);
  node->udf_data->efe.unique_id = kvxudfsr_get_lvid_unique_id(mp);
  index_unique_id(parent, node);
  const int err = kvxudfsr_cache_set_parent_dirty(node);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // Replaces the 1 that open_master may just have set. Later opens leave the 2 alone, as
  // open_master changes the pattern only from 0.
  if (parent) parent->fid_write_pattern = 2;
  return 0;
}

// A file opened for writing becomes a master node.
int open_master(struct kvxudfsr_mount* mp, Node* node, int mode, struct vfs_context* ctx) {
  // The type changes before the agent data and the proxy are made, so a step that fails has to
  // call back_to_udf for the caller's cleanup to work.
  node->type = KVXUDFSR_NODE_TYPE_MASTER;
  int err = kvxudfsr_cache_alloc_zorm_data(mp, node);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, " not allocate zorm_data [%d]\n", err);
    back_to_udf(node);
    return err;
  }
  if ((err = kvxudfsr_cache_create_proxy_node(mp, node, 0, nullptr)) != 0) {
    KVX_LOG(kErr, kModFs, " failed to proxy node err:%d\n", err);
    back_to_udf(node);
    return err;
  }
  if (kvxudfsr_user_layer_block(nullptr, pid_of(ctx))) return EINVAL;
  if ((err = kvxudfsr_wait_zorm_mounted(mp, node, ctx)) != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if ((err = kvxudfsr_cache_set_dirty(node)) != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    back_to_udf(node);
    return err;
  }
  uint64_t handle = 0;
  int opened = 0;
  if ((err = kvxudfsr_zorm_get_handle(node, mode, &handle, &opened)) != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    // Without a handle nothing will be written, so the dirty marks are cleared again. A file still
    // waiting for its first write keeps them, since its entry has yet to reach the disc.
    if (!node->pending_first_write) {
      node->cache_dirty = 0;
      if (node->parent) node->parent->cache_dirty = 0;
    }
    back_to_udf(node);
    return err;
  }
  // Only an untouched pattern is set to 1, and the node remembers that it was the one to do so.
  if (node->parent && node->parent->fid_write_pattern == 0) {
    node->parent->fid_write_pattern = 1;
    node->set_parent_pattern = 1;
  }
  if ((err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN)) != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    back_to_udf(node);
    return err;
  }
  // Reached only with the handle and the session in place, so the failures above leave the count
  // as it was.
  count_up(&mp->open_write_count);
  // An empty file keeps its id: inf_len 0 ends here with 0, while a file of 5000 bytes goes on to
  // get a new one.
  if (node->udf_data->efe.inf_len != 0) return renew_unique_id(mp, node);
  return 0;
}

int open_udf_file(struct kvxudfsr_mount* mp, Node* node, int mode, bool writing, struct vfs_context* ctx) {
  // The comparison is with the whole mode, so an open for reading and writing is treated as a
  // writer, not as a reader.
  if (mode == kFRead) return count_read_open(mp, node);
  if (!writing) return 0;
  if (const int err = take_write_open(mp, node, mode); err != 0) return err;
  node->open_mode = static_cast<uint32_t>(mode);
  // A file in "$" is itself the target of the agent's writing. It needs no master, handle or proxy
  // of its own and only changes its type.
  if (kvxudfsr_cache_is_dollar_proxyfile(node)) {
    node->type = KVXUDFSR_NODE_TYPE_PROXY;
    return 0;
  }
  return open_master(mp, node, mode, ctx);
}

int open_udf_folder(struct kvxudfsr_mount* mp, Node* node, int mode, bool writing, struct vfs_context* ctx) {
  if (mode & kFRead) count_up(&mp->open_read_count);
  if (!writing) return 0;
  // The folder is marked dirty before the session is opened, and the writer is counted only when
  // both worked.
  int err = kvxudfsr_cache_set_dirty(node);
  if (err == 0) err = kvxudfsr_update_session(mp, ctx, KVXUDFSR_SESSION_OPEN);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  count_up(&mp->open_write_count);
  return 0;
}

int open_proxy(struct kvxudfsr_mount* mp, Node* node, int mode, bool writing, struct vfs_context* ctx) {
  // Write authorization is asked for even when the proxy is opened only for reading.
  if (kvxudfsr_cache_is_authorized(node, kFWrite, ctx) != 0) {
    KVX_LOG(kErr, kModJexc, "%s\n", "!kvxudfsr_cache_is_authorized( kvxudfsrcnp, FWRITE, context )");
    return EPERM;
  }
  if (mode & kFRead) count_up(&mp->open_read_count);
  if (!writing) return 0;
  count_up(&mp->open_write_count);
  // The write-open entry is kept for the master, not the proxy. A proxy that has a parity owner or
  // already holds an entry adds none.
  Node* master = node->master;
  // The master's own entry is looked at under the write-open mutex.
  if (node->parity_owner == nullptr && node->open_entry == nullptr && master) return add_write_open_entry(mp, master);
  return 0;
}

int open_virtual(Node* node, int mode, struct vfs_context* ctx) {
  if (kvxudfsr_user_layer_block(nullptr, pid_of(ctx))) return EINVAL;
  uint64_t handle = 0;
  int opened = 0;
  // Here the agent's answer decides the open. The mode is stored only after success, and no open
  // count of the mount changes.
  const int err = kvxudfsr_zorm_get_handle(node, mode, &handle, &opened);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, " ZORM OPEN err [%s] err:%d \n", name_of(node), err);
    return err;
  }
  node->open_mode = static_cast<uint32_t>(mode);
  return 0;
}

// Only direct children of the root count: a folder named "$" deeper in the tree opens as usual.
bool is_control_folder(struct kvxudfsr_mount* mp, const Node* node) {
  const char* n = node->vfs_name;
  if (n == nullptr || node->parent != mp->root_node) return false;
  return !std::strcmp(n, "$") || !std::strcmp(n, "$/") || !std::strcmp(n, "$$") || !std::strcmp(n, "$$/");
}

int open_by_kind(struct kvxudfsr_mount* mp, Node* node, struct vnode* vp, int mode, struct vfs_context* ctx) {
  bool writing = false;
  // The read-ahead is offered only pure reading opens, and only while its flag is 1. Reading opens
  // never meet the writing refusals.
  if (kvxudfsr_read_buff_flag == 1 && mode == kFRead) {
    read_ahead_hand_over(node, vp);
  } else if (mode & kFWrite) {
    if (const int err = writing_refusal(mp, node, ctx)) return err;
    writing = true;
  }
  // With the switch at its initial 0 the process check is not even called.
  if (g_kvxudfsr_anti_virus_check && kvxudfsr_process_anti_virus_check(mp, pid_of(ctx))) {
    KVX_LOG(kInfo, kModFs, "Anti Virus Process is open\n");
    return EINVAL;
  }
  KVX_LOG(kDebg, kModFs, "[vnop_open] [%s] type:%d mode:0x%x\n", name_of(node), static_cast<int>(node->type), mode);
  switch (node->type) {
    case KVXUDFSR_NODE_TYPE_UDF:
      return is_folder(node) ? open_udf_folder(mp, node, mode, writing, ctx)
                             : open_udf_file(mp, node, mode, writing, ctx);
    // Refused in every mode, for reading as well; the message about exclusive opening is given
    // only while write_open is set.
    case KVXUDFSR_NODE_TYPE_MASTER:
      if (node->write_open)
        kvxudfsr_vnop_print_errlog(node->parent, 0, node->vfs_name,
                                   "Opening the file failed because the file is already opened exclusively. File:",
                                   ctx);
      KVX_LOG(kErr, kModFs, "open master node invalid!!\n");
      // The file is being written: busy until its writer closes it, not a
      // wrong request.
      return EBUSY;
    case KVXUDFSR_NODE_TYPE_PROXY:
      return open_proxy(mp, node, mode, writing, ctx);
    case KVXUDFSR_NODE_TYPE_VIRTUAL:
      return open_virtual(node, mode, ctx);
    default:
      // Node types without a case of their own open with nothing to do, except the control
      // folders, which are reported as absent.
      if (is_control_folder(mp, node)) {
        KVX_LOG(kInfo, kModFs, "can't open $ (or $$) dir, status: ENOENT \n");
        return ENOENT;
      }
      return 0;
  }
}

// A file created and refused by the open that followed disappears.
void discard_refused(Node* node) {
  if (node->type != KVXUDFSR_NODE_TYPE_UDF || node->udf_data == nullptr) return;
  // An efe_loc of 0xFFFFFFFF means that the file's entry has no place on the disc yet. A file with
  // a real location, or one whose first write is still due, holds something to keep and stays.
  if (node->udf_data->efe_loc != 0xFFFFFFFFu || node->pending_first_write || node->parent == nullptr) return;
  // Only a file nobody else has open: a refused writer must not take away a
  // file that readers hold.
  if (__atomic_load_n(&node->read_open_count, __ATOMIC_SEQ_CST) != 0 || node->write_open) return;
  kvxudfsr_cache_inactivate_node(node, 1);
  // The parent is known to exist from the check above. Proxy files of "$" are left out of the
  // removal from the id index.
  if (!kvxudfsr_cache_is_dollar_proxyfile(node)) unindex_unique_id(node->parent, node);
}

}  // namespace

extern "C" int kvxudfsr_vnop_open(struct vnop_open_args* ap) {
  if (ap == nullptr) return EINVAL;
  const int mode = ap->a_mode & 3;
  Node* node = kvxudfsr_cache_get_node(ap->a_vp, 1);
  int err;
  if (node == nullptr || node->status == KVXUDFSR_NODE_STATUS_INACTIVE) {
    KVX_LOG(kErr, kModJexc, "%s\n", kInactiveText);
    if (node) {
      kvxudfsr_cache_unlock_node(node);
      if (node->type == KVXUDFSR_NODE_TYPE_UDF) kvxudfsr_cache_free_zorm_data(node);
    }
    err = ENOENT;
  } else if (node->kvxudfsrmp == nullptr) {
    kvxudfsr_cache_unlock_node(node);
    if (node->type == KVXUDFSR_NODE_TYPE_UDF) kvxudfsr_cache_free_zorm_data(node);
    err = EINVAL;
  } else {
    err = open_by_kind(node->kvxudfsrmp, node, ap->a_vp, mode, ap->a_context);
    // Type UDF means that the open never switched the node or has switched it back. A master
    // refused with EBUSY is skipped, so its writer keeps the agent data. The lock is still held
    // here, so no open that takes it can come between the refusal and the discard.
    if (err != 0 && node->type == KVXUDFSR_NODE_TYPE_UDF) {
      discard_refused(node);
      kvxudfsr_cache_free_zorm_data(node);
    }
    kvxudfsr_cache_node_debug(node);
    kvxudfsr_cache_unlock_node(node);
  }
  if (err != 0) WriteLogA(kErr, kModFs, 0x8003, __func__, __LINE__, get_current_thread(), "kvxudfsr_vnop_open err=%d\n", err);
  return err;
}
