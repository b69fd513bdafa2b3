// The shared frame of the vnode operations: entry traces, standard refusals,
// error records naming the refused file, and name copies.
#include "kvxudfsr/vnop_frame.h"

#include <jexkern/kern_utf8.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/oplog.h"
#include "kvxudfsr/trace.h"
#include "kvxudfsr/vfsops.h"
#include "log.h"
#include "record_path.h"

using namespace kvxudfsr;

namespace {

// Buffer size for the mount point, terminator included. When vn_getpath cannot deliver the path,
// the error record is dropped instead of being written with a partial name.
constexpr int kMountPathSize = 4096;
// What the host's name routine answers for a name that does not fit.
constexpr int kHostNameTooLong = 63;

// Null when the mount, its root node or that node's vnode is missing, so a comparison with the
// result must first rule out null.
struct vnode* root_vnode(struct kvxudfsr_mount* mp) {
  return mp != nullptr && mp->root_node != nullptr ? mp->root_node->vp : nullptr;
}

// len carries the buffer size into vn_getpath. On failure out keeps its old content and the
// callers give up on the record.
bool mount_point_path(struct kvxudfsr_mount* mp, std::string& out) {
  char buf[kMountPathSize] = {};
  int len = kMountPathSize;
  if (vn_getpath(root_vnode(mp), buf, &len) != 0) return false;
  out = buf;
  return true;
}

// The node path of a folder: "/" for the root.
bool folder_path(struct kvxudfsr_cache_node* dir, std::string& out) {
  // A length of 0 counts as failure. The extra byte leaves room for the terminator, since buf is
  // read as a C string afterwards.
  const uint32_t len = kvxudfsr_cache_get_full_path_len(dir);
  if (len == 0) return false;
  std::vector<char> buf(len + 1, '\0');
  if (kvxudfsr_cache_get_path(dir, buf.data(), buf.size()) != 0) return false;
  out = buf.data();
  return true;
}

}  // namespace

extern "C" {

// Writes a failed-operation record whose path is put together from mount point, folder path and
// name. It returns nothing: if a part of the path cannot be found the record is left out, and the
// caller's own error code stands regardless.
void kvxudfsr_vnop_print_errlog(struct kvxudfsr_cache_node* parent, int error, const char* name, const char* message,
                                struct vfs_context* ctx) {
  if (parent == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "parent");
    return;
  }
  struct kvxudfsr_mount* mp = parent->kvxudfsrmp;
  std::string mount_point;
  if (!mount_point_path(mp, mount_point)) return;
  const char* n = name ? name : "";
  const char* m = message ? message : "";
  // For the root the folder path would only add "/", so the name is joined straight to the mount
  // point. The null test on vp matters: a node without a vnode would otherwise equal a root that
  // has none either, and be recorded as the root.
  if (parent == mp->root_node || (parent->vp != nullptr && parent->vp == root_vnode(mp))) {
    const std::string file = kvxudfsr::join_record_path(mount_point, std::string("/") + n);
    kvxudfsr_log_print(mp, KVXUDFSR_OPLOG_FAILED, error, ctx, "%s %s", m, file.c_str());
    return;
  }
  // Running out of memory while the folder path is built costs only the record; the exception must
  // not travel on into the C callers.
  try {
    std::string path;
    if (!folder_path(parent, path)) return;
    const std::string file =
        kvxudfsr::join_record_path(kvxudfsr::join_record_path(mount_point, path), std::string("/") + n);
    kvxudfsr_log_print(mp, KVXUDFSR_OPLOG_FAILED, error, ctx, "%s %s", m, file.c_str());
  } catch (const std::bad_alloc&) {
  }
}

// Both folders go through folder_path, the root included, and one record names the old and the new
// file. The mount is taken from the source alone, so both folders have to be on the same volume.
// If either path fails, nothing is written.
void kvxudfsr_vnop_print_rename_errlog(struct kvxudfsr_cache_node* src, struct kvxudfsr_cache_node* dst, int error,
                                       const char* src_name, const char* dst_name, const char* message,
                                       struct vfs_context* ctx) {
  if (src == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "src");
    return;
  }
  if (dst == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "dest");
    return;
  }
  struct kvxudfsr_mount* mp = src->kvxudfsrmp;
  std::string mount_point;
  if (!mount_point_path(mp, mount_point)) return;
  try {
    std::string src_path, dst_path;
    if (!folder_path(src, src_path) || !folder_path(dst, dst_path)) return;
    const auto file = [&](const std::string& folder, const char* name) {
      return kvxudfsr::join_record_path(kvxudfsr::join_record_path(mount_point, folder),
                                        std::string("/") + (name ? name : ""));
    };
    // The strings made by file() live until the end of this whole call, so their c_str() pointers
    // stay valid while the record is formatted.
    kvxudfsr_log_print(mp, KVXUDFSR_OPLOG_FAILED, error, ctx, "%s Old file: %s -> New file: %s",
                       message ? message : "", file(src_path, src_name).c_str(), file(dst_path, dst_name).c_str());
  } catch (const std::bad_alloc&) {
  }
}

// Normalizes the name into a large work buffer, then copies it into a block of the exact size. On
// success the caller owns the copy and must return it through kvxudfsr_free_filename with the same
// length; on an error neither output is touched. The length is signed, so a negative one has to be
// refused before the cast to size_t turns it into a huge value.
int kvxudfsr_convert_filename(const struct componentname* cnp, char** out_name, size_t* out_length) {
  if (cnp == nullptr || out_name == nullptr || out_length == nullptr || cnp->cn_nameptr == nullptr ||
      cnp->cn_namelen < 0) {
    KVX_COND_FAILED("cnp && cnp->cn_nameptr");
    return EINVAL;
  }
  auto* work = static_cast<uint8_t*>(OSMalloc(KVXUDFSR_NAME_WORK_SIZE, g_kvxudfsr_malloc_tag));
  if (work == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "raw_normal");
    return ENOMEM;
  }
  size_t length = 0;
  int err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(cnp->cn_nameptr), static_cast<size_t>(cnp->cn_namelen),
                              work, &length, KVXUDFSR_NAME_WORK_SIZE, 1);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    OSFree(work, KVXUDFSR_NAME_WORK_SIZE, g_kvxudfsr_malloc_tag);
    // The host answers its own code for a name that does not fit; callers
    // and the records use the Linux one.
    return err == kHostNameTooLong ? ENAMETOOLONG : err;
  }
  // Allocated as length + 1, so a name of 4 bytes takes 5. kvxudfsr_free_filename computes the
  // size again from the length, which is why the caller must not change it in between.
  auto* copy = static_cast<char*>(OSMalloc(static_cast<uint32_t>(length + 1), g_kvxudfsr_malloc_tag));
  if (copy == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "outstr");
    OSFree(work, KVXUDFSR_NAME_WORK_SIZE, g_kvxudfsr_malloc_tag);
    return ENOMEM;
  }
  std::memcpy(copy, work, length);
  copy[length] = '\0';
  // Needs warning level 2, one more than kvxudfsr_trace_init sets, so this line stays quiet unless
  // the switch is raised.
  if (kvxudfsr_trace_me(KVXUDFSR_TRACE_WARNING, 2, KVXUDFSR_TRC_VNOPS))
    KVX_LOG(kWarn, kModFs, "(tid=%08x) %s:%d allocated=%p\n", get_current_thread(), __func__, __LINE__,
            static_cast<void*>(copy));
  OSFree(work, KVXUDFSR_NAME_WORK_SIZE, g_kvxudfsr_malloc_tag);
  *out_name = copy;
  *out_length = length;
  return 0;
}

// OSFree wants the allocated size, so the terminator's byte is added back here.
void kvxudfsr_free_filename(char* name, size_t length) {
  if (name != nullptr) OSFree(name, static_cast<uint32_t>(length + 1), g_kvxudfsr_malloc_tag);
}

// The level is tested first so that a quiet trace costs no lookup of node or process. After start
// the level is 1 and the line appears; kvxudfsr_trace_mount_init sets it to -1 unless the levels
// are locked.
void kvxudfsr_vnop_trace_enter(const char* operation, struct vnode* vp, struct vfs_context* ctx) {
  if (!kvxudfsr_trace_me(KVXUDFSR_TRACE_WARNING, 1, KVXUDFSR_TRC_VNOPS)) return;
  // Read without locking: only for the trace.
  auto* node = vp != nullptr ? static_cast<struct kvxudfsr_cache_node*>(vnode_fsnode(vp)) : nullptr;
  const char* name = node != nullptr && node->vfs_name != nullptr ? node->vfs_name : "(null)";
  const uint32_t attr = node != nullptr ? node->attributes : 0;
  const int pid = ctx != nullptr ? vfs_context_pid(ctx) : -1;
  KVX_LOG(kWarn, kModFs, "********Enter [%s vnode=%p kvxudfsr_cache_node=%p name=%s attr=0x%08x](pid=%d tid=%08x)********\n",
          operation, static_cast<void*>(vp), static_cast<void*>(node), name, attr, pid, get_current_thread());
}

// Common gate for changing operations: 0 lets the caller go on, anything else is the error to
// return. The first matching refusal wins, so a read-only volume answers EROFS even when it is
// also used exclusively.
int kvxudfsr_vnop_check_modify(const char* short_name, struct kvxudfsr_mount* mp, struct kvxudfsr_cache_node* parent,
                               const char* name, struct vfs_context* ctx) {
  if (mp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    return EINVAL;
  }
  if (kvxudfsr_mount_is_read_only(mp)) {
    KVX_LOG(kNoti, kModFs, "[%s] read only mount mode\n", short_name);
    return EROFS;
  }
  const int pid = ctx != nullptr ? vfs_context_pid(ctx) : -1;
  if (!kvxudfsr_pass_limited_access_mode(mp, pid)) {
    KVX_LOG(kInfo, kModFs, "[%s] not operation for limited access mode\n", short_name);
    // Of the refusals here only this one leaves an operation record, and parent and name serve
    // nothing else. A null parent is accepted and just loses the record.
    kvxudfsr_vnop_print_errlog(parent, EBUSY, name, "The volume is used exclusively. File:", ctx);
    return EBUSY;
  }
  if (kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_NOEDIT) {
    KVX_LOG(kInfo, kModFs, "[%s] not operation for noedit mode\n", short_name);
    return EPERM;
  }
  return 0;
}

}  // extern "C"
