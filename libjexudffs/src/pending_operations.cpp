// NOT BUILT YET: the vfs and vnode operations the tables name but that later
// work provides. Each placeholder is weak and answers ENOTSUP, so the tables
// are complete and the host can bind every slot; a real handler replaces its
// placeholder by being linked in. Remove each one when its handler exists.
#include <cerrno>

#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/vfsops.h"

#define PENDING extern "C" __attribute__((weak))

// The argument record is checked before anything else is done, as the real
// mount does.
PENDING int kvxudfsr_vfsop_mount(mount_t, vnode_t, void* data, vfs_context_t) {
  struct kvxudfsr_mount_args args;
  const int err = kvxudfsr_mount_args_copyin(data, &args);
  return err != 0 ? err : ENOTSUP;
}
PENDING int kvxudfsr_vfsop_start(mount_t, int, vfs_context_t) { return ENOTSUP; }
PENDING int kvxudfsr_vfsop_unmount(mount_t, int, vfs_context_t) { return ENOTSUP; }
PENDING int kvxudfsr_vfsop_root(mount_t, vnode_t*, vfs_context_t) { return ENOTSUP; }
PENDING int kvxudfsr_vfsop_getattr(mount_t, struct vfs_attr*, vfs_context_t) { return ENOTSUP; }
PENDING int kvxudfsr_vfsop_sync(mount_t, int, vfs_context_t) { return ENOTSUP; }
PENDING int kvxudfsr_vfsop_setattr(mount_t, struct vfs_attr*, vfs_context_t) { return ENOTSUP; }

#define PENDING_VNOP(op) \
  PENDING int kvxudfsr_vnop_##op(struct vnop_##op##_args*) { return ENOTSUP; }
PENDING_VNOP(ioctl)
