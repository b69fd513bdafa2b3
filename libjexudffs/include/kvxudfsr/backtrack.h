// Rolling a volume back: the backtrack thread that has the driver restore a
// rollback point (or the initial state), the driver's backtrack
// information, and the restart at mount of a backtrack the driver left
// unfinished. The dirty mark that records the target is a control command
// (KVXFSCTL_MARK_VOLUME_DIRTY). Results are Linux errno values.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

// Rollback data of the 1500h value (wqd_cm_vuvi): `target_volseq` the
// target disc's volume sequence number (0: no backtrack), `target_address`
// the rollback point (metadata file entry sector << 32 | file set descriptor
// sector; 0 the initial state). The driver sets the address to all ones once
// it has restored the target disc; a backtrack mark sets the `vuvi_word` to
// all ones until the next flush records the volume again.
#define KVXUDFSR_BACKTRACK_TARGET_DONE 0xFFFFFFFFFFFFFFFFull
#define KVXUDFSR_BACKTRACK_MARKED_WORD 0xFFFFFFFFu

// Starts the backtrack thread with the mount's backtrack_policy: 0, ENOMEM
// when its thread call cannot be made, EINVAL while it still runs.
int kvxudfsr_backtrack_thread_start(struct kvxudfsr_mount* kvxudfsrmp);
// The thread's body. Its outcome is kept in backtrack_error (0 success) and
// the waiters on backtrack_cond are woken when backtrack_running is cleared.
void kvxudfsr_backtrack_routine(struct kvxudfsr_mount* kvxudfsrmp);
// The driver forgets its backtrack information.
void kvxudfsr_reset_backtrack_information(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// At mount: finishes a backtrack whose target disc the driver restored;
// *started 1 when one was started. 0 also when the cartridge memory cannot
// be read (the volume is then marked for a read-only mount).
int kvxudfsr_backtrack_delete_info(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int* started);

#ifdef __cplusplus
}
#endif
