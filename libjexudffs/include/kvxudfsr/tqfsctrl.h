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

// The unique-id word of the 1500h value (`last_unique_id`, value offset 60)
// holds the last unique id handed out on the volume: the integrity
// descriptor's next unique id less one, low 32 bits. Whoever reads it takes
// the word + 1 as the next unique id (the rollback, the all-erase).
static inline uint32_t kvxudfsr_cm_unique_id_word(uint64_t next_unique_id) {
  return (uint32_t)(next_unique_id - 1);
}
static inline uint64_t kvxudfsr_cm_next_unique_id(uint32_t word) { return (uint64_t)word + 1; }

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
