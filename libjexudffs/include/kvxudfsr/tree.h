// The node tree of a mounted volume, built once at mount from the metadata
// file: the metadata file is copied into a cache file through the cache
// agent, then every directory entry becomes a node filled from its extended
// file entry. Every read here goes to that copy, never to the disc.
//
// Results: 0; EROFS (tree built, the volume must be mounted read-only); EBADF
// inside the walk only (skip this entry); EINVAL (RAW: the mount stops);
// ENOMEM; the channel's errno. The marks found on the way are in the mount
// information.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "udf_ondisc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct vfs_context;

// Size of the FS local cache file's name field.
#define KVXUDFSR_LOCAL_CACHE_NAME_SIZE 51u
// Open mode word of the FS local cache file.
#define KVXUDFSR_LOCAL_CACHE_OPEN_MODE 3u
// Name buffer of a node name read from a FID.
#define KVXUDFSR_NODE_NAME_BUF 976u
// The FID buffer of the walk.
#define KVXUDFSR_FID_BUF_SIZE 2048u

// Builds the tree of the loaded volume. `hit`: the FS-management cache file
// already holds the metadata image; `fill`: copy it there first; neither: a
// temporary FS local cache file is used and deleted again.
int kvxudfsr_cache_init(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int hit, int fill);
// Reads the file set descriptor and walks the tree from the root. With
// `reconstruct` the root node (and the shadow folder) are kept and only what
// lies below is read again. `size` is the metadata image's size in bytes.
int kvxudfsr_cache_construct(struct kvxudfsr_mount* kvxudfsrmp, uint64_t size, struct vfs_context* ctx,
                             int reconstruct, int use_fsmanage);
// The metadata image's size: the metadata file's information length, the
// mirror's when the main file's is 0.
uint64_t kvxudfsr_cache_metadata_image_size(const struct kvxudfsr_mount* kvxudfsrmp);
// The walk below `dir`, whose entry is at metadata block `efe_lbn`.
int kvxudfsr_cache_init_udf_node(struct kvxudfsr_mount* kvxudfsrmp, uint64_t size, struct kvxudfsr_cache_node* dir,
                                 uint32_t efe_lbn, struct vfs_context* ctx, int use_fsmanage);

// FS local cache file of the mount (handle and name kept in the mount).
int kvxudfsr_cache_local_cache_open(struct kvxudfsr_mount* kvxudfsrmp, uint32_t mode, struct vfs_context* ctx);
int kvxudfsr_cache_create_local_fs_cache_name(struct kvxudfsr_mount* kvxudfsrmp, char* out, size_t size,
                                              struct vfs_context* ctx);
int kvxudfsr_cache_local_fs_cache_del(struct kvxudfsr_mount* kvxudfsrmp, int force, struct vfs_context* ctx);

// --- Filling one node ------------------------------------------------------

// Fills `node` from the entry at metadata block `efe_lbn`; *has_stream_dir
// is set when the entry names a stream directory. 0; EROFS; EBADF (skip);
// EINVAL; ENOMEM.
int kvxudfsr_cache_init_node(struct kvxudfsr_mount* kvxudfsrmp, uint64_t size, struct kvxudfsr_cache_node* node,
                             uint32_t efe_lbn, struct vfs_context* ctx, int* has_stream_dir, int use_fsmanage);
// The FID at byte `offset` of directory `dir`, host order, into `buf`
// (KVXUDFSR_FID_BUF_SIZE bytes). 0; EBADF (skip); EINVAL.
int kvxudfsr_cache_get_fid(struct kvxudfsr_mount* kvxudfsrmp, uint64_t size, struct kvxudfsr_cache_node* dir,
                           uint64_t offset, uint8_t* buf, int use_fsmanage);
// Reads *length bytes of the node's data from `offset`; *length becomes the
// bytes read. 0; ENOMEM; EINVAL.
int kvxudfsr_cache_read_file_mem(uint64_t size, struct kvxudfsr_cache_node* node, uint64_t offset, void* buf,
                                 uint64_t* length, int use_fsmanage);
int kvxudfsr_cache_read_file_mem_in_icb(struct kvxudfsr_cache_node* node, uint64_t offset, void* buf,
                                        uint64_t* length, int use_fsmanage);
// The node name of a FID (host order) into `name` (KVXUDFSR_NODE_NAME_BUF
// bytes); *raw (malloc'ed, *raw_len bytes) is the recorded identifier when
// the name does not give it back unchanged, else null. 0; EROFS (no usable
// name); ENOMEM.
int kvxudfsr_cache_get_udf_filename(const struct fileid_desc* fid, struct kvxudfsr_cache_node* parent, char* name,
                                    uint8_t** raw, uint64_t* raw_len);
// Follows the node's allocation extent descriptor chain. 0; EROFS (chain not
// read whole); ENOMEM; EINVAL.
int kvxudfsr_cache_read_all_allocation_extent_descriptors(struct kvxudfsr_mount* kvxudfsrmp,
                                                          struct kvxudfsr_cache_node* node, uint64_t size,
                                                          struct vfs_context* ctx, int use_fsmanage);
// Turns file `file`'s stream directory (entry at `std_lbn`) into its parity
// node, a sibling in `dir`. Findings go to the nodes and the mount
// information; `read_only` (optional) is set when the volume must be
// mounted read-only.
void kvxudfsr_cache_analize_stream_directory(struct kvxudfsr_mount* kvxudfsrmp, uint64_t size,
                                             struct kvxudfsr_cache_node* dir, struct kvxudfsr_cache_node* file,
                                             uint32_t std_lbn, struct vfs_context* ctx, int use_fsmanage,
                                             int* read_only);

#ifdef __cplusplus
}
#endif
