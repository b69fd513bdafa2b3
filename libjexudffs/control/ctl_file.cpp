// Controls that read or change one file's settings: the custom setting,
// control options handed to the user agent, visibility, the agent-served
// cache, a folder move, and the open and close without a descriptor.
#include <cerrno>
#include <cstring>

#include "ctl_internal.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/vnop_io.h"
#include "kvxudfsr/vnops_a.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl;

namespace {

// Applies or reports settings on one cache node and hands the rest to the user agent, the node
// cache or the vnode operations. The handlers keep no state of their own: settings live in the
// node's attribute bits and in the file type and permissions of its cached UDF entry. A handler
// that changes that entry must also mark the node dirty. Bad records and unsuitable node types are
// refused before the node is touched, and errors from the layers below come back unchanged. A
// dummy create opens the node without a descriptor and is undone by a dummy close.
constexpr uint8_t kFileTypeRealtime = 249;
constexpr uint8_t kFileTypeRegular = 5;
// Both switches in one mask, so a single AND drops an on or an off request alike and keeps the
// other option bits.
constexpr uint32_t kVerifyBits = KVXFS_FILE_CONTROL_VERIFY_ON | KVXFS_FILE_CONTROL_VERIFY_OFF;
constexpr int kDummyWrite = 2;
// Scan limit for a proxy name. A name is copied only if its terminator lies within these bytes, so
// at most 256 characters go out.
constexpr size_t kProxyNameMax = 257;

// These are the two node types accepted for custom settings. The type alone does not promise a
// loaded entry, so callers test udf_data as well.
bool udf_or_proxy(const Node* n) { return n->type == KVXUDFSR_NODE_TYPE_UDF || n->type == KVXUDFSR_NODE_TYPE_PROXY; }
bool is_folder(const Node* n) { return (n->file_char & UDF_FILE_CHAR_DIR) != 0; }

// A string field holds its terminator within its bytes.
bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

extern "C" {

// Replaces all three settings at once: a clear flag is itself a request, not "leave as is". With
// FileAttributes 0 and Control 0 the file becomes regular and manual allocation is switched off.
// To change one setting, a caller has to supply the current values of the others.
int kvxudfsr_kvxfsctrl_customize_file_setting(struct kvxudfsr_mount*, struct kvxudfsr_cache_node* node,
                                              KVXFS_CUSTOM_FILE_SETTING* rec, struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("KVXFS_CUSTOM_FILE_SETTING");
    return EINVAL;
  }
  KVX_LOG(kInfo, kModFs, "FileAttributes=0x%x Control=0x%x Permissions=0x%x\n", rec->FileAttributes, rec->Control,
          rec->Permissions);
  if (!udf_or_proxy(node) || node->udf_data == nullptr) {
    KVX_LOG(kErr, kModFs, " invalid node type:%d[%s]\n", node->type, name_of(node));
    return EINVAL;
  }
  // Checked before the first assignment, so a refused folder keeps its file type, attributes and
  // permissions.
  if (is_folder(node)) {
    KVX_COND_FAILED("!( kvxudfsrcnp->file_char & UDF_FILE_CHAR_DIR )");
    return EISDIR;
  }
  node->udf_data->efe.icbtag.file_type =
      (rec->FileAttributes & KVXFS_CUSTOM_FILE_REALTIME) ? kFileTypeRealtime : kFileTypeRegular;
  if (rec->Control & KVXFS_CUSTOM_FILE_MANUAL_ALLOCATION)
    node->attributes |= KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
  else
    node->attributes &= ~KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
  node->udf_data->efe.perm = rec->Permissions;
  // The entry itself changed: it is marked too, or the change would never
  // reach the disc when the node has no master.
  int err = kvxudfsr_cache_set_dirty(node);
  // The master is marked only after the entry itself was marked. A failure of the first call skips
  // this one and is the error returned.
  if (err == 0 && node->master != nullptr) err = kvxudfsr_cache_set_dirty(node->master);
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Reads back what customize_file_setting stores. Because unset flags are not written, a caller
// must zero the record first to tell "not set" from an old value; Permissions is written on every
// success.
int kvxudfsr_kvxfsctrl_query_custom_file_setting(struct kvxudfsr_mount*, struct kvxudfsr_cache_node* node,
                                                 KVXFS_CUSTOM_FILE_SETTING* rec, struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("KVXFS_CUSTOM_FILE_SETTING");
    return EINVAL;
  }
  if (!udf_or_proxy(node) || node->udf_data == nullptr) {
    KVX_LOG(kErr, kModFs, " invalid node type:%d[%s]\n", node->type, name_of(node));
    return EINVAL;
  }
  // Each flag is written only when set; otherwise the caller's value stays.
  if (node->udf_data->efe.icbtag.file_type == kFileTypeRealtime) rec->FileAttributes = KVXFS_CUSTOM_FILE_REALTIME;
  if (node->attributes & KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION) rec->Control = KVXFS_CUSTOM_FILE_MANUAL_ALLOCATION;
  rec->Permissions = node->udf_data->efe.perm;
  return 0;
}

int kvxudfsr_kvxfsctrl_set_file_control_option(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node,
                                               uint32_t* rec, struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("option");
    return EINVAL;
  }
  // The option is delivered to the user agent through the node, and a node without a proxy is
  // refused before the record is altered.
  if (node->proxy == nullptr) {
    KVX_LOG(kInfo, kModFs, "SET FILE CONTROL OPTION is invalid \n");
    return EINVAL;
  }
  // These media verify every write; the per-file verify switches do not apply.
  if (mp->medium_type == KVXFS_MEDIUM_TYPE_AD_TL_R || mp->medium_type == KVXFS_MEDIUM_TYPE_AD2_TL_R)
    *rec &= ~kVerifyBits;
  // Taken after the masking, so the agent gets the filtered value, and the caller's record shows
  // it too. If only verify bits were given on one of these media, the option sent is 0 and the
  // call is still made.
  const uint32_t option = *rec;
  const int err = kvxudfsr_zorm_ioctl(node, KVXFSCTL_SET_FILE_CONTROL_OPTION, &option);
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

int kvxudfsr_kvxfsctrl_invalidate_cache(struct kvxudfsr_mount*, struct kvxudfsr_cache_node* node, uint32_t* rec,
                                        struct vfs_context*, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("recursive");
    return EINVAL;
  }
  if (!(node->attributes & KVXUDFSR_NODE_ATTR_HAS_VIRTUAL)) {
    KVX_COND_FAILED("kvxudfsrcnp->attributes & KVXUDFSR_NODE_ATTR_HAS_VIRTUAL");
    return EINVAL;
  }
  // Any non-zero flag counts as recursive: 8 is passed on as 1, and 0 stays 0.
  return kvxudfsr_cache_invalidate_cache(node, *rec != 0 ? 1 : 0);
}

// The attribute bit holds the opposite of the argument: visible 1 clears HIDDEN, 0 sets it.
// Repeating a call changes nothing more. Null is tested here because callers other than the
// dispatcher use this function directly.
int kvxudfsr_kvxfsctrl_set_file_visibility(struct kvxudfsr_cache_node* node, uint32_t visible) {
  if (node == nullptr) return EINVAL;
  if (visible)
    node->attributes &= ~KVXUDFSR_NODE_ATTR_HIDDEN;
  else
    node->attributes |= KVXUDFSR_NODE_ATTR_HIDDEN;
  return 0;
}

int kvxudfsr_kvxfsctrl_move_directory(struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* node,
                                      KVXFS_MOVE_DIRECTORY* rec, struct vfs_context* ctx, int) {
  if (rec == nullptr) {
    KVX_COND_FAILED("KVXFS_MOVE_DIRECTORY");
    return EINVAL;
  }
  // Both strings must end within their fields: nothing past the record is read.
  if (!terminated(rec->NewName, sizeof rec->NewName) ||
      !terminated(rec->DestinationPath, sizeof rec->DestinationPath) || rec->NewName[0] == '\0') {
    KVX_COND_FAILED("new name and destination path within their fields");
    return EINVAL;
  }
  // The %s conversions rely on the terminator checks above, so this log line must stay below them.
  // An empty DestinationPath passes those checks and goes on to the move; an empty NewName does
  // not.
  KVX_LOG(kInfo, kModFs, "node=%s -> %s/%s\n", name_of(node), rec->DestinationPath, rec->NewName);
  // The move gives back the node's lock; the dispatcher releases it after us.
  const int err = kvxudfsr_vnop_move(mp, node, rec->DestinationPath, rec->NewName, ctx);
  // Runs whether the move succeeded or failed, since the dispatcher's release follows in both
  // cases.
  kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
  return err;
}

// The open is the real work and the name is an extra: with no record, no proxy or no proxy name
// the call still returns 0 and the node stays open until dummy_close.
int kvxudfsr_kvxfsctrl_dummy_create(struct kvxudfsr_mount*, struct kvxudfsr_cache_node* node, KVXFS_DUMMY_CREATE* rec,
                                    struct vfs_context* ctx, int) {
  const int err = kvxudfsr_vnop_dummy_open(node, kDummyWrite, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "failed to kvxudfsr_vnop_dummy_open err:%d\n", err);
    return err;
  }
  const Node* proxy = node->proxy;
  if (rec != nullptr && proxy != nullptr && proxy->vfs_name != nullptr) {
    const size_t n = strnlen(proxy->vfs_name, kProxyNameMax);
    // A result equal to the limit means no terminator was found, and such a name is left out
    // rather than cut. A 256-character name gives n = 256 and is copied.
    if (n < kProxyNameMax) std::memcpy(rec->ProxyName, proxy->vfs_name, n);
  }
  return 0;
}

int kvxudfsr_kvxfsctrl_dummy_close(struct kvxudfsr_mount*, struct kvxudfsr_cache_node* node, void*,
                                   struct vfs_context* ctx, int) {
  const int err = kvxudfsr_vnop_dummy_close(node, kDummyWrite, ctx);
  if (err != 0) KVX_LOG(kErr, kModFs, "failed to kvxudfsr_vnop_dummy_close err:%d\n", err);
  return err;
}

}  // extern "C"
