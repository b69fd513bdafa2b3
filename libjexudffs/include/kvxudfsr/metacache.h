// Metadata cache files of a volume, kept by the cache agent.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct vfs_context;

// Byte offset of metadata block 0 in the FS-management cache file.
#define KVXUDFSR_FSCACHE_METADATA_OFFSET 0x100000ull

int kvxudfsr_metacache_file_read(struct kvxudfsr_mount* kvxudfsrmp, int32_t handle, uint64_t offset,
                                 uint64_t length, void* buffer, uint64_t* done, int* cache_err);
int kvxudfsr_metacache_file_write(struct kvxudfsr_mount* kvxudfsrmp, int32_t handle, uint64_t offset,
                                  uint64_t length, const void* data, uint64_t* written, int* cache_err);
// Writes `length` bytes at `offset` of the mount's FS-management cache file
// later, gathered with other such writes (up to 1 MiB; those that follow
// one another as one request), sent before any other request of the mount
// that could meet them (a request about another open file does not).
// 0; EBADF when `handle` is not that file; or the error of gathered writes
// the agent did not take, which cost the mount the file (closed and
// deleted, as a failed write of it does).
int kvxudfsr_metacache_file_write_gathered(struct kvxudfsr_mount* kvxudfsrmp, int32_t handle, uint64_t offset,
                                           uint32_t length, const void* data, int* cache_err);
int kvxudfsr_metacache_file_close(struct kvxudfsr_mount* kvxudfsrmp, int32_t handle);
int kvxudfsr_metacache_fsmanage_delete(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);

// Used by the integrity descriptor: record in the cartridge memory that the
// FS-management cache file no longer matches the disc; write the
// media-information record into that file.
int kvxudfsr_metacache_update_coherent(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_metacache_write_mediainfo(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// Brings the FS-management cache's identity in line at mount; `usable` and
// `created` as the agent answered the open. A failure drops the cache file.
int kvxudfsr_metacache_ajust_for_mount(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int usable,
                                       int created);
// Reads the media-information record back into the driver; 0 only when every
// element the disc kind needs was found, else the cache file is dropped.
int kvxudfsr_metacache_read_mediainfo(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
// One disc-information (data type 0-2) or track-information (track 1, 2)
// element written at `area_offset` of the media-information area through
// `buffer` (at least 72 bytes); its bytes with tag and length to *length.
int kvxudfsr_metacache_write_discinfo(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t data_type,
                                      uint64_t area_offset, uint8_t* buffer, uint32_t* length);
int kvxudfsr_metacache_write_trackinfo(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, uint32_t track,
                                       uint64_t area_offset, uint8_t* buffer, uint32_t* length);

#ifdef __cplusplus
}
#endif
