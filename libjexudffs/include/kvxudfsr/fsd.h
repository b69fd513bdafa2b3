// The file set descriptor (tag 256) and its terminating descriptor.
#pragma once

#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

// `source` holds the FSD block followed by the next block. 0, or 22 when the
// volume was marked raw.
int kvxudfsr_read_file_set_desc(struct kvxudfsr_mount* kvxudfsrmp, const uint8_t* source, void* ignored,
                                struct fileset_desc* fsd, struct vfs_context* ctx);
int kvxudfsr_flush_file_set_desc(struct kvxudfsr_mount* kvxudfsrmp, struct fileset_desc* fsd,
                                 struct vfs_context* ctx);

#ifdef __cplusplus
}
#endif
