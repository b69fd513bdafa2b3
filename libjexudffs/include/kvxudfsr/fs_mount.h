// Mount of the loaded disc's UDF volume: the volume structure, the three
// partitions (metadata file, its mirror, the physical partition), the node
// tree, the object limits, the cartridge memory and the volume's attributes.
//
// Results: 0 mounted read-write; EROFS mounted read-only (the reasons are in
// the mount information); any other errno refuses the volume, which may be
// marked raw.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

// Most allocation extent descriptors a metadata file entry may chain.
#define KVXUDFSR_MAX_METADATA_AED 15
// Where the FS-management cache file keeps the 32-block cluster around the
// metadata file entries.
#define KVXUDFSR_FSCACHE_EFE_OFFSET 0x50000ull

// `use_cache`: read the FS-management cache file instead of the disc;
// `cache_created`: that file is new and gets what is read from the disc.
int kvxudfsr_do_mount_fs(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int use_cache,
                         int cache_created);

// Fills the partition table from the descriptors read: 0; EROFS (set up, the
// volume must be read-only); EINVAL (no metadata file: the volume is raw);
// another errno.
int kvxudfsr_init_partitions(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int use_cache,
                             int cache_created);
// The same at the rollback point of the mount record; `guess` 1 takes the
// point's entry for the metadata file, 0 for the mirror.
int kvxudfsr_init_partitions_rollback(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int guess);

// Object limit check of the mount: 0 within the read-only limit, EROFS up to
// the refuse limit, EINVAL above it or for a medium without limits.
int kvxudfsr_check_object_limit(struct kvxudfsr_mount* kvxudfsrmp, uint32_t objects);

#ifdef __cplusplus
}
#endif
