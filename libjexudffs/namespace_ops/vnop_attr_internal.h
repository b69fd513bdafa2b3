// Helpers shared by the namespace and attribute operations (lookup to
// rename): the name rules of the root folder, folder times, read-only and
// caller tests, and the services of other subsystems they call.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>
#include <jexkern/kern_vnops.h>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/trace.h"
#include "kvxudfsr/vnop_frame.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"

extern "C" {
// The write session (kind 1 opens it before a change): 0 or an errno.
int kvxudfsr_update_session(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t flags);
// Volume size figures in blocks (total, free; the others may be null).
int kvxudfsr_get_volume_size_info(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t* total,
                                  uint32_t* free_blocks, uint32_t* capacity, uint32_t* free_capacity, int flag);
}

namespace kvxudfsr::vnops {

using Node = struct kvxudfsr_cache_node;

constexpr uint32_t kSessionOpen = 1;
// Lookup's answer for an absent last component the caller may create.
constexpr int kJustReturn = -2;

inline const char* name_of(const Node* n) { return n && n->vfs_name ? n->vfs_name : "(null)"; }
inline bool is_dir(const Node* n) { return n->file_char & UDF_FILE_CHAR_DIR; }
inline bool is_inactive(const Node* n) { return n->status == KVXUDFSR_NODE_STATUS_INACTIVE; }
// The node of `vp`, locked, when it is active and belongs to a mount; else
// nullptr with the error to answer (ENOENT or EINVAL), logged as the caller.
Node* locked_active_node(struct vnode* vp, int* err, const char* who = __builtin_FUNCTION(),
                         int line = __builtin_LINE());
inline bool is_udf(const Node* n) { return n->type == KVXUDFSR_NODE_TYPE_UDF; }
inline int caller_pid(struct vfs_context* ctx) { return ctx ? vfs_context_pid(ctx) : -1; }

inline bool is_root(const struct kvxudfsr_mount* mp, const Node* n) {
  return mp && n && (n == mp->root_node || (n->vp && vnode_isvroot(n->vp)));
}

// "$" and "$$", also followed by '/'.
inline bool is_dollar_name(const char* name) {
  if (!name || name[0] != '$') return false;
  size_t i = name[1] == '$' ? 2 : 1;
  return name[i] == '\0' || name[i] == '/';
}

// Desktop trash folders: ".Trash" in any letter case and anything after it.
inline bool is_trash_name(const char* name) { return name && strncasecmp(name, ".Trash", 6) == 0; }

// Now as a UDF timestamp of the mount's time zone.
inline struct timestamp now_stamp(struct kvxudfsr_mount* mp) {
  struct timespec now = {};
  nanotime(&now);
  struct timestamp ts = {};
  kvxudfsr_timespec2timestamp(mp, &now, &ts);
  return ts;
}

// A folder's modification time becomes now and its attribute time the same.
inline void stamp_folder(Node* dir, bool access_too = false) {
  if (!dir || !dir->udf_data || !is_udf(dir)) return;
  const struct timestamp ts = now_stamp(dir->kvxudfsrmp);
  dir->udf_data->efe.mtime = ts;
  dir->udf_data->efe.attrtime = ts;
  if (access_too) dir->udf_data->efe.atime = ts;
}

// A failed removal flips the folder's time toggle, so that the host sees
// the folder changed and reads it again.
inline void toggle(Node* dir) {
  if (dir) dir->dir_time_toggle ^= 1u;
}

// Times of an agent-served node (zorm_data->times).
enum AgentTime { kAgentAccess = 0, kAgentCreate = 1, kAgentModify = 2, kAgentChange = 3 };

// Mode of a new file: 0777 when any execute bit is asked, else 0666.
inline uint32_t new_file_mode(uint32_t mode) { return (mode & 0111u) ? 0777u : 0666u; }

// Refusal sentences of one creating operation (error records).
struct CreateSentences {
  const char* depth;   // 36
  const char* count;   // 28
  const char* length;  // 36
  const char* rules;   // other name-check errors
};
extern const CreateSentences kCreateFile;
extern const CreateSentences kCreateFolder;
extern const CreateSentences kCreateLink;

// The checks of a new object `name` in `dir` (locked), each with its error
// record: depth below the root, free object count (without the privileged
// reservation when `privileged`), and the name rules.
int check_new_depth(Node* dir, const char* name, const CreateSentences& s, struct vfs_context* ctx);
int check_new_count(Node* dir, const char* name, bool privileged, const CreateSentences& s,
                    struct vfs_context* ctx);
int check_new_name(Node* dir, const char* name, size_t length, const CreateSentences& s, struct vfs_context* ctx);
// The vnode of the new object `name` in `dir` (after every lock is given
// up); null when it is not found. Drops the folder's negative entries.
vnode_t new_object_vnode(struct kvxudfsr_mount* mp, Node* dir, struct componentname* cnp, char* name, size_t length,
                         struct vfs_context* ctx);
// Runs `make` with the object-creation lock and the folder's lock held; a
// folder that cannot be locked is logged as the caller and answered.
template <typename Make>
int under_creation_locks(struct kvxudfsr_mount* mp, Node* dir, Make&& make, const char* who = __builtin_FUNCTION(),
                         int line = __builtin_LINE()) {
  kvxudfsr_cache_lock_udf_obj_creation(mp, KVXUDFSR_NO_TIME_LIMIT);
  int err = kvxudfsr_cache_lock_node(dir, KVXUDFSR_NO_TIME_LIMIT);
  if (err) {
    KVX_LOG_AS(who, line, kErr, kModFs, "udf cache lock failed \n");
  } else {
    err = make();
    kvxudfsr_cache_unlock_node(dir);
  }
  kvxudfsr_cache_unlock_udf_obj_creation(mp);
  return err;
}
// Folder bookkeeping after an entry was added: times, the change kind.
void folder_gained_entry(Node* dir);

}  // namespace kvxudfsr::vnops
