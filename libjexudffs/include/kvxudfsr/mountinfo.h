// Mount information of a volume: raw and read-only marks, write-protect
// reasons, error reports; and the mount services the on-disc code calls.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "kvxfs_mount_info.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/trace.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;
struct vnode;

// Status 0, reasons 0, access mode 0, overwrite permission 1; the medium and
// volume bytes stay as they are.
void kvxudfsr_init_mntinfo(struct kvxudfsr_mount* kvxudfsrmp);
// The whole record as one consistent copy.
KVXFS_MOUNT_INFORMATION kvxudfsr_mntinfo_copy(const struct kvxudfsr_mount* kvxudfsrmp);
// Clears then sets bits of the volume status byte; returns the byte before.
uint8_t kvxudfsr_mntinfo_change_volume_status(struct kvxudfsr_mount* kvxudfsrmp, uint8_t clear_bits,
                                              uint8_t set_bits);
// The medium-type byte of a newly loaded disc, whose volume status starts
// at 0.
void kvxudfsr_mntinfo_set_medium(struct kvxudfsr_mount* kvxudfsrmp, uint8_t medium_type);
// Takes reasons out.
void kvxudfsr_clear_mntinfo_wrprot_reason(struct kvxudfsr_mount* kvxudfsrmp, uint32_t reasons);
// Classifies and stores a new status (an error status in force stays against
// NO_ERROR); returns the status now in force.
uint32_t kvxudfsr_update_mntinfo_mntstatus(struct kvxudfsr_mount* kvxudfsrmp, uint32_t status, int32_t permission,
                                           struct vfs_context* ctx);
// Replaces the reasons (add 0) or ORs them in (add 1).
void kvxudfsr_set_mntinfo_wrprot_reason(struct kvxudfsr_mount* kvxudfsrmp, uint32_t reasons, int add,
                                        struct vfs_context* ctx);
void kvxudfsr_update_mntinfo_with_error(struct kvxudfsr_mount* kvxudfsrmp, int error, struct vfs_context* ctx);
// Store the three words as given; the first also asks for an error report at
// the end of a failed mount.
void kvxudfsr_mark_volume_raw(struct kvxudfsr_mount* kvxudfsrmp, uint32_t access_mode, uint32_t status,
                              uint32_t reasons);
void kvxudfsr_mark_volume_raw_no_error_report(struct kvxudfsr_mount* kvxudfsrmp, uint32_t access_mode,
                                              uint32_t status, uint32_t reasons);
// Makes the volume read-only with `status` and the reasons added, and sends
// the record to the driver; returns that command's result.
int kvxudfsr_set_readonly_mount(struct kvxudfsr_mount* kvxudfsrmp, uint32_t status, uint32_t reasons,
                                struct vfs_context* ctx);
// Sends the record to the driver unless a mounted volume need not tell it.
int kvxudfsr_send_mntinfo(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// The volume is mounted read-only (host mount flag or the core's mark): 1,
// else 0.
int kvxudfsr_mount_is_read_only(const struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_mntinfo_is_readonly(struct kvxudfsr_mount* kvxudfsrmp);
int kvxudfsr_mntinfo_is_mountable(struct kvxudfsr_mount* kvxudfsrmp);
// Error classes 0-2 go to the driver; others are only logged.
int kvxudfsr_report_error(struct kvxudfsr_mount* kvxudfsrmp, int error_class, struct vfs_context* ctx);
// Logs the drive's alarm, if it has one.
void kvxudfsr_print_alarmcode(struct vnode* devvp, struct vfs_context* ctx);
// Moves the rewritable NWA past defects for `blocks` blocks.
int kvxudfsr_find_defect_and_change_NWA(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t nwa,
                                        uint32_t blocks, int* moved);
// Next unique identifier of the volume (integrity descriptor).
uint64_t kvxudfsr_get_lvid_unique_id(struct kvxudfsr_mount* kvxudfsrmp);

// Used by the integrity descriptor writer: the host's answer of the drive's
// write-enable exchange for the challenge WQDIOCREPORTPROTECTKEY returned.
void kvxudfsr_calc_host_protect_key(const uint8_t* challenge4, uint8_t* answer4);

#ifdef __cplusplus
}
#endif
