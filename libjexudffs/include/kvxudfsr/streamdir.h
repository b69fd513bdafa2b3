// Stream directories with their parity stream entry, and the path component
// records of symbolic links.
#pragma once

#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

#define UDF_PATH_COMPONENT_ROOT 2
#define UDF_PATH_COMPONENT_PARENT 3
#define UDF_PATH_COMPONENT_CURRENT 4
#define UDF_PATH_COMPONENT_NAME 5

// Records of a target path written to `out`; their length, 0 for an empty
// path or on error. `out` must hold kvxudfsr_inquiry_path_component's length.
uint32_t kvxudfsr_create_path_component(const char* path, uint8_t* out);
// Length of the records and the cleaned path (runs of "/" reduced to one).
int kvxudfsr_inquiry_path_component(const char* path, uint32_t* length, char* new_path);
// Sets the node's `symlink_target` from the records in its entry block.
int kvxudfsr_reverse_lookup_path_component(struct kvxudfsr_cache_node* node, const uint8_t* block);
// Fills the stream directory data (parent and parity stream identifiers) and
// writes the parity stream entry.
int kvxudfsr_make_stream_directory_fid(struct kvxudfsr_mount* kvxudfsrmp, uint8_t* buf, uint32_t size,
                                       struct kvxudfsr_cache_node* parity_node, uint32_t data_lbn,
                                       struct vfs_context* ctx, uint64_t* parity_len, uint32_t* count);

#ifdef __cplusplus
}
#endif
