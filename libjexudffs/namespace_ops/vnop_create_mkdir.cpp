// Mkdir: a new folder in a UDF folder, made in the node cache and written
// by the next flush; the write session opens at once.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/oplog.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Makes a folder and writes the outcome to the operation log. The entry point checks the folder
// and the mount, converts the name and, for a UDF parent, runs make_folder under the creation
// locks; the vnode is then fetched by name. Refusals over depth, count or name have their own
// error record, and the refused flag keeps them out of the log. The mode is this constant whatever
// attributes the caller sends.
constexpr uint32_t kFolderMode = 0777;

// Makes the folder; `refused` is set for the depth, count and name refusals,
// which write an error record in place of the operation-log line.
int make_folder(struct kvxudfsr_mount* mp, Node* dir, char* name, size_t length, struct vfs_context* ctx,
                bool& refused) {
  const bool privileged = kvxudfsr_check_privileged_access(mp, caller_pid(ctx)) != 0;
  int err = check_new_depth(dir, name, kCreateFolder, ctx);
  // The count check runs for privileged callers too, with the privilege passed on, whereas
  // creating a file skips it for them.
  if (!err) err = check_new_count(dir, name, privileged, kCreateFolder, ctx);
  if (!err) err = check_new_name(dir, name, length, kCreateFolder, ctx);
  if (err) {
    refused = true;
    return err;
  }
  Node* node = nullptr;
  int discarded = 0;
  err = kvxudfsr_cache_create_udf_node(dir, name, length, 0, UDF_FILE_CHAR_DIR, kFolderMode, &node, 0, &discarded);
  if (err) return err;
  if (!node) {
    KVX_LOG(kErr, kModFs, "%s\n", "new_node");
    return ENOMEM;
  }
  folder_gained_entry(dir);
  // The call takes the new node and not the folder, and it needs the node still locked. The unlock
  // follows before the result is looked at, so the error path does not leave the lock held.
  err = kvxudfsr_cache_set_parent_dirty(node);
  kvxudfsr_cache_unlock_node(node);
  if (err) return err;
  kvxudfsr_update_vol_last_modification_time(mp);
  err = kvxudfsr_update_session(mp, ctx, kSessionOpen);
  if (err) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    return err;
  }
  // Stamped only after the session has opened; a failed opening leaves the flush time as it was.
  kvxudfsr_update_vol_last_partial_flush_time(mp);
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_vnop_mkdir(struct vnop_mkdir_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_mkdir", ap->a_dvp, ap->a_context);
  if (ap->a_vpp) *ap->a_vpp = nullptr;
  struct vfs_context* ctx = ap->a_context;
  // Fetched without the node lock, so the returns below have nothing to unlock.
  Node* dir = kvxudfsr_cache_get_node(ap->a_dvp, 0);
  if (!dir || is_inactive(dir)) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent && parent->status != KVXUDFSR_NODE_STATUS_INACTIVE");
    return ENOENT;
  }
  struct kvxudfsr_mount* mp = dir->kvxudfsrmp;
  if (!mp) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    return EINVAL;
  }
  if (kvxudfsr_mount_is_read_only(mp)) {
    KVX_LOG(kNoti, kModFs, "[vnop_mkdir] read only mount mode\n");
    return EROFS;
  }
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vnop_mkdir] not operation for noedit mode\n");
    return EPERM;
  }
  const bool in_root = is_root(mp, dir);
  struct componentname* cnp = ap->a_cnp;
  // The desktop's own trash folder is refused quietly.
  if (in_root && cnp && cnp->cn_namelen == 10 && cnp->cn_nameptr && strncasecmp(cnp->cn_nameptr, ".Trash-500", 10) == 0)
    return EOPNOTSUPP;
  char* name = nullptr;
  size_t length = 0;
  // The converted name belongs to this function. The two early returns that follow free it by
  // hand; later paths run to the end.
  int err = kvxudfsr_convert_filename(cnp, &name, &length);
  if (err) return err;
  if (!kvxudfsr_pass_limited_access_mode(mp, caller_pid(ctx))) {
    kvxudfsr_vnop_print_errlog(dir, EBUSY, name, "The volume is used exclusively. File:", ctx);
    kvxudfsr_free_filename(name, length);
    return EBUSY;
  }
  // The log line reads this copy rather than name, which is handed on as a writable buffer in
  // between.
  char* log_name = strdup(name);
  if (!log_name) {
    KVX_LOG(kErr, kModFs, "ALLOC fail \n");
    kvxudfsr_free_filename(name, length);
    return ENOMEM;
  }
  // Stays false unless make_folder sets it, so folders refused below for a reserved name are still
  // logged as failures.
  bool refused = false;
  if (in_root && is_trash_name(name)) {
    err = EOPNOTSUPP;
  } else if (in_root && is_dollar_name(name)) {
    KVX_LOG(kErr, kModFs, "cant mkdir $ or $$ directory\n");
    err = EOPNOTSUPP;
  }
  if (!err) {
    KVX_LOG(kDebg, kModFs, "[vnop_mkdir] [%s] parent:%s parent type:%d\n", name, name_of(dir), dir->type);
    if (is_udf(dir))
      err = under_creation_locks(mp, dir, [&] { return make_folder(mp, dir, name, length, ctx, refused); });
    // Elsewhere nothing is made: an existing name answers with its vnode.
    if (!err) {
      *ap->a_vpp = new_object_vnode(mp, dir, cnp, name, length, ctx);
      if (!*ap->a_vpp) {
        KVX_LOG(kErr, kModFs, "%s\n", "*vpp");
        err = ENOENT;
      }
    }
  }
  // A name that is too long sets refused and leaves only its error record. A "$" in the root
  // leaves refused false and is logged with the mkdir error code; success is logged with 0.
  if (!refused)
    kvxudfsr_log_mk_dir(mp, dir, log_name, strlen(log_name), err == 0 ? 0 : static_cast<int>(KVXUDFSR_OPLOG_ERR_MKDIR),
                        ctx);
  free(log_name);
  kvxudfsr_free_filename(name, length);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
