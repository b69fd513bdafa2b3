// Control commands of the core that the on-disc structure code uses:
// cartridge-memory attributes and the defect information.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "wqd_attribute_data.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

// VUVI value inside the record, and the word that holds the last written
// slot and the metadata file location (big-endian, drive order).
#define KVXUDFSR_CM_VUVI_VALUE_OFFSET offsetof(wqd_attribute_data, vuvi)
#define KVXUDFSR_CM_VUVI_WORD_OFFSET (KVXUDFSR_CM_VUVI_VALUE_OFFSET + offsetof(wqd_cm_vuvi, vuvi_word))

// The CM record (`wqd_attribute_data`) in host order: from the mount's CM copy
// (from_drive 0) or read from the drive, which also refreshes the copy. With
// `full` 0 only the length word and the attribute headers are in host order
// and every value stays as on the drive.
int kvxudfsr_read_attribute(struct kvxudfsr_mount* kvxudfsrmp, uint8_t* record, uint32_t size, uint32_t full,
                            int from_drive, struct vfs_context* ctx, int mounting);
// Writes the attributes marked in the mount's cm_update_flags from `record`
// (host order as converted by `full`); 0 when none is marked.
int kvxudfsr_write_attribute(struct kvxudfsr_mount* kvxudfsrmp, uint8_t* record, uint32_t size, uint32_t full,
                             struct vfs_context* ctx, int mounting);
int kvxudfsr_kvxfsctrl_get_defect_report_counter(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx,
                                                 uint32_t* counter, int update);

#ifdef __cplusplus
}
#endif
