// Mount information of a volume: raw and read-only marks, write-protect
// reasons, error reports; and the mount services the on-disc code calls.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

void kvxudfsr_mark_volume_raw(struct kvxudfsr_mount* kvxudfsrmp, uint32_t access_mode, uint32_t status,
                              uint32_t reasons);
void kvxudfsr_set_mntinfo_wrprot_reason(struct kvxudfsr_mount* kvxudfsrmp, uint32_t reasons, int add,
                                        struct vfs_context* ctx);
void kvxudfsr_set_readonly_mount(struct kvxudfsr_mount* kvxudfsrmp, uint32_t status, int add,
                                 struct vfs_context* ctx);
void kvxudfsr_report_error(struct kvxudfsr_mount* kvxudfsrmp, int error_class, struct vfs_context* ctx);

// Non-zero when the trace switch (class, group, item) is on.
int kvxudfsr_trace_me(int trace_class, int group, int item);
// UDF permission word of a unix mode.
uint32_t kvxudfsr_perm_unix2udf(mode_t mode);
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
