// Helpers shared by the control dispatcher, the modes and the file controls.
#pragma once

#include <jexkern/kern_vfs.h>

#include <cstdint>

#include "ctl_handlers.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"

extern "C" {
// Services of other parts that the privileged-mode exit runs.
int kvxudfsr_flush_all_erase(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_flush_bitmap_and_lvid_for_all_erase(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_flush_metadata_and_descriptor_re(struct kvxudfsr_mount* kvxudfsrmp, uint32_t flags, int32_t close,
                                              int32_t flush_mode, struct vfs_context* ctx, int32_t defect_map,
                                              int32_t mounting);
void kvxudfsr_reset_backtrack_information(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_backtrack_thread_start(struct kvxudfsr_mount* kvxudfsrmp);
// Empties the rebuild list of the manual-allocation files and its mark.
void kvxudfsr_rebuild_list_free(struct kvxudfsr_mount* kvxudfsrmp);

// Exported, not in the command tables: write the integrity descriptor and
// mark the volume for the next flush.
int kvxudfsr_kvxfsctrl_mark_volume_isolated(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_kvxfsctrl_clear_volume_isolation(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// 1 when process pid may go on, 0 when limited-access mode keeps it out.
int kvxudfsr_pass_limited_access_mode(struct kvxudfsr_mount* kvxudfsrmp, int pid);
}

namespace kvxudfsr::ctl {

using Node = struct kvxudfsr_cache_node;

inline int pid_of(struct vfs_context* ctx) { return ctx ? vfs_context_pid(ctx) : -1; }
inline bool rewritable(const kvxudfsr_mount* mp) { return mp->rewritable_media != 0; }
inline const char* name_of(const Node* n) { return n && n->vfs_name ? n->vfs_name : "(null)"; }

// One metadata flush of the completion actions and the volume protection:
// flags 1, `close`, write-once or rewritable engine.
int flush_volume(kvxudfsr_mount* mp, int32_t close, struct vfs_context* ctx);
// The disc-change guard is pending (its rate limit was reached).
bool guard_pending(const kvxudfsr_mount* mp);
void enter_guard(kvxudfsr_mount* mp, struct vfs_context* ctx);

// Switches the drive's verify-on-write to `on`; 0 or the drive's error.
int switch_verify(kvxudfsr_mount* mp, int on, struct vfs_context* ctx);

}  // namespace kvxudfsr::ctl
