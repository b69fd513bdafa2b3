// NOT BUILT YET: weak placeholders of the control handlers that the
// dispatcher calls (see ctl_handlers.h). Each answers EINVAL, as a command
// the volume does not offer; the real handler replaces its placeholder by
// being linked in. Delete a placeholder when its handler exists.
#include <cerrno>

#include "ctl_handlers.h"

#define PENDING_CTL(name, record)                                                                             \
  extern "C" __attribute__((weak)) int kvxudfsr_kvxfsctrl_##name(struct kvxudfsr_mount*, struct kvxudfsr_cache_node*, \
                                                                  record*, struct vfs_context*, int) {        \
    return EINVAL;                                                                                           \
  }


// Services of other parts that leaving privileged mode runs.
#define PENDING extern "C" __attribute__((weak))
PENDING int kvxudfsr_flush_bitmap_and_lvid_for_all_erase(struct kvxudfsr_mount*, struct vfs_context*) {
  return EOPNOTSUPP;
}
PENDING void kvxudfsr_reset_backtrack_information(struct kvxudfsr_mount*, struct vfs_context*) {}
PENDING int kvxudfsr_backtrack_thread_start(struct kvxudfsr_mount*) { return EOPNOTSUPP; }
