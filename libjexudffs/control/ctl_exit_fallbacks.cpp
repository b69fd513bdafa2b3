// Weak stand-ins of the erase, backtrack and flush services that leaving
// privileged mode runs. The library's own definitions replace them; they
// exist for the programs that link the control objects without those parts
// (the readers' and control tests), which never leave privileged mode.
#include <cerrno>

#include "ctl_internal.h"

#define FALLBACK extern "C" __attribute__((weak))
FALLBACK int kvxudfsr_flush_bitmap_and_lvid_for_all_erase(struct kvxudfsr_mount*, struct vfs_context*) {
  return EOPNOTSUPP;
}
FALLBACK void kvxudfsr_reset_backtrack_information(struct kvxudfsr_mount*, struct vfs_context*) {}
FALLBACK int kvxudfsr_backtrack_thread_start(struct kvxudfsr_mount*) { return EOPNOTSUPP; }
