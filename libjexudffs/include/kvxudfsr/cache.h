// Node cache services used by the entry and stream writers and the metadata
// remapping.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct kvxudfsr_extent_list;

// Writes one file identifier descriptor into `buf`; its padded length, or
// 0xFFFFFFFF on a name conversion error.
uint32_t kvxudfsr_cache_write_fid(struct kvxudfsr_mount* kvxudfsrmp, uint8_t* buf, struct kvxudfsr_cache_node* node,
                                  uint32_t tag_loc, int parent);
int kvxudfsr_cache_get_parity_suffix_name(struct kvxudfsr_cache_node* node, char** name);
int kvxudfsr_cache_parity_info_enabled_decision(struct kvxudfsr_cache_node* node);
int kvxudfsr_cache_temporary_parity_creating_or_deletion(struct kvxudfsr_cache_node* node,
                                                         struct kvxudfsr_cache_node** parity, int flag);
int kvxudfsr_cache_check_metadata_aed_newlist(struct kvxudfsr_mount* kvxudfsrmp, struct kvxudfsr_extent_list* list,
                                              int unused, int* size_over, int flag);

// Used by the integrity descriptor: for kind 1 (also 2 and 4) the mount's
// current numbers of files and directories, zero for other kinds. 0.
int kvxudfsr_cache_get_object_count(struct kvxudfsr_mount* kvxudfsrmp, int kind, uint32_t* files, uint32_t* dirs);

#ifdef __cplusplus
}
#endif
