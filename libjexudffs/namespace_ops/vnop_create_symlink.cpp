// Symlink: a new symbolic link in a UDF folder; its target is stored as UDF
// path components, which must fit with the entry into one logical block.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvxudfsr/process.h"
#include "kvxudfsr/streamdir.h"
#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Bytes of an extended file entry before its path components.
constexpr uint32_t kEntryHeader = 216;

// Makes the link node and stores its target. The node is locked from its creation to the single
// unlock at the end, so after that point errors are chained through err instead of returned.
int make_link(struct kvxudfsr_mount* mp, Node* dir, char* name, size_t length, uint32_t mode, const char* target,
              struct vfs_context* ctx) {
  const bool privileged = kvxudfsr_check_privileged_access(mp, caller_pid(ctx)) != 0;
  int err = check_new_depth(dir, name, kCreateLink, ctx);
  if (!err) err = check_new_count(dir, name, privileged, kCreateLink, ctx);
  if (!err) err = check_new_name(dir, name, length, kCreateLink, ctx);
  if (err) return err;
  Node* node = nullptr;
  int discarded = 0;
  // The characteristics argument is 0, as for a plain file; mkdir passes UDF_FILE_CHAR_DIR here.
  // What makes this node a link is the file type set below, while the lock is still held.
  err = kvxudfsr_cache_create_udf_node(dir, name, length, 0, 0, mode, &node, 0, &discarded);
  if (err) return err;
  if (!node) {
    KVX_LOG(kErr, kModFs, "%s\n", "new_node");
    return ENOMEM;
  }
  node->udf_data->efe.icbtag.file_type = UDF_FILE_TYPE_SYMLINK;
  // The node needs its own copy because the caller's buffer is gone when the operation ends, while
  // readlink reads this string later.
  node->symlink_target = strdup(target);
  if (!node->symlink_target) {
    KVX_LOG(kErr, kModFs, "%s\n", "new_node->symlink_target");
    err = ENOMEM;
  }
  if (!err) {
    // The folder is marked only once the target is stored, so running out of memory for the copy
    // does not count as a new entry.
    folder_gained_entry(dir);
    err = kvxudfsr_cache_set_parent_dirty(node);
  }
  if (!err) {
    kvxudfsr_update_vol_last_modification_time(mp);
    err = kvxudfsr_update_session(mp, ctx, kSessionOpen);
    if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  }
  if (!err) kvxudfsr_update_vol_last_partial_flush_time(mp);
  if (err) {
    // The pointer is cleared along with the free, so a node left by a failed call holds no
    // dangling target and readlink answers EINVAL for it. After a failed strdup this frees null,
    // which does nothing.
    free(node->symlink_target);
    node->symlink_target = nullptr;
  }
  kvxudfsr_cache_unlock_node(node);
  return err;
}

}  // namespace

extern "C" int kvxudfsr_vnop_symlink(struct vnop_symlink_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_symlink", ap->a_dvp, ap->a_context);
  if (ap->a_vpp) *ap->a_vpp = nullptr;
  struct vfs_context* ctx = ap->a_context;
  // Tested before the folder is fetched or anything allocated; readlink answers a missing buffer
  // with ENOMEM in the same way.
  if (!ap->a_target) {
    KVX_LOG(kErr, kModFs, "%s\n", "ap->a_target");
    return ENOMEM;
  }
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
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[vnop_symlink] not operation for noedit mode\n");
    return EPERM;
  }
  char* name = nullptr;
  size_t length = 0;
  int err = kvxudfsr_convert_filename(ap->a_cnp, &name, &length);
  if (err) return err;
  if (!kvxudfsr_pass_limited_access_mode(mp, caller_pid(ctx))) {
    kvxudfsr_vnop_print_errlog(dir, EBUSY, name, "The volume is used exclusively. File:", ctx);
    kvxudfsr_free_filename(name, length);
    return EBUSY;
  }
  // One byte more than the given target, zero-filled, so the buffer starts out as a terminated
  // string. Being a vector, it is released on every path without a call.
  std::vector<char> target(strlen(ap->a_target) + 1, '\0');
  uint32_t components = 0;
  err = kvxudfsr_inquiry_path_component(ap->a_target, &components, target.data());
  // Entry and components share one block: with 2048-byte blocks 2048 - 216 leaves 1832 bytes, so
  // 1832 passes and 1833 is refused with EPERM.
  if (!err && components + kEntryHeader > mp->logical_block_size) {
    KVX_LOG(kErr, kModFs, "[vnop_symlink] Length of target is over the limitation.\n");
    err = EPERM;
  }
  const bool in_root = is_root(mp, dir);
  if (!err) {
    // These names are reserved in the root only; deeper folders accept them as far as this test
    // goes.
    if (in_root && is_dollar_name(name)) {
      KVX_LOG(kErr, kModFs, "cant ln $ or $$ link\n");
      err = EOPNOTSUPP;
    } else if (in_root && is_trash_name(name)) {
      err = EOPNOTSUPP;
    }
  }
  if (!err) {
    const uint32_t mode = new_file_mode(ap->a_vap ? ap->a_vap->va_mode : 0);
    KVX_LOG(kDebg, kModFs, "[vnop_symlink] [%s] parent:%s parent type:%d\n", name, name_of(dir), dir->type);
    // In a folder that is not UDF nothing is made and err stays 0, so the step below can only find
    // an object that already exists.
    if (is_udf(dir))
      err = under_creation_locks(mp, dir, [&] { return make_link(mp, dir, name, length, mode, target.data(), ctx); });
    if (!err) {
      *ap->a_vpp = new_object_vnode(mp, dir, ap->a_cnp, name, length, ctx);
      // Without a vnode there is nothing to hand back, so the call fails with ENOENT even if the
      // link was made.
      if (!*ap->a_vpp) {
        KVX_LOG(kErr, kModFs, "%s\n", "*vpp");
        err = ENOENT;
      }
    }
  }
  kvxudfsr_free_filename(name, length);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}
