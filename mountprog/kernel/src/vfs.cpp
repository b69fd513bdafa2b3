// Mount record and context accessors.
#include "jexkern/kern_vfs.h"

#include "klog.h"

using namespace jexkern;

extern "C" {

uint64_t vfs_flags(mount_t mp) {
  if (mp == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  // Marked read-only by one request while others ask.
  return __atomic_load_n(&mp->mnt_flag, __ATOMIC_ACQUIRE);
}

// Only adds bits: 0x8 on top of 0x1 leaves 0x9, and nothing here clears one. The atomic OR keeps
// two threads that set different bits from losing either.
void vfs_setflags(mount_t mp, uint64_t flags) {
  if (mp == nullptr) {
    KLOG_INVALID();
    return;
  }
  __atomic_fetch_or(&mp->mnt_flag, flags, __ATOMIC_ACQ_REL);
}

void* vfs_fsprivate(mount_t mp) {
  if (mp == nullptr) {
    KLOG_INVALID();
    return nullptr;
  }
  return mp->mnt_fsprivate;
}

// Stores the bare pointer; the mount record does not free or copy what it points to.
void vfs_setfsprivate(mount_t mp, void* data) {
  if (mp == nullptr) {
    KLOG_INVALID();
    return;
  }
  mp->mnt_fsprivate = data;
}

// Points into the mount record itself, so writes change the mount and the pointer must not outlive
// it.
struct vfsstatfs* vfs_statfs(mount_t mp) {
  if (mp == nullptr) {
    KLOG_INVALID();
    return nullptr;
  }
  return &mp->mnt_vfsstat;
}

int vfs_isupdate(mount_t) { return 0; }
int vfs_typenum(mount_t) { return 0; }

errno_t vfs_fsadd(struct vfs_fsentry*, vfstable_t* handle) {
  // The null handle is a defined value that vfs_fsremove accepts, as it ignores its argument.
  if (handle != nullptr) *handle = nullptr;
  return 0;
}

errno_t vfs_fsremove(vfstable_t) { return 0; }

void vfs_setlocklocal(mount_t) {}

// A null context gives -1, which cannot be mistaken for a real process id.
int vfs_context_pid(vfs_context_t ctx) {
  if (ctx == nullptr) {
    KLOG_INVALID();
    return -1;
  }
  return ctx->pid;
}

kauth_cred_t vfs_context_ucred(vfs_context_t) { return nullptr; }

}  // extern "C"
