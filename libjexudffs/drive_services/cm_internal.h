// Shared by the drive services: the fixed attribute layout of the
// cartridge-memory record, READ ATTRIBUTE and the drive command call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drive_calls.h"
#include "kvxudfsr/mount.h"

namespace kvxudfsr {

constexpr int kCmAttributes = 12;

struct CmAttributeLayout {
  uint16_t id;
  uint8_t format;   // 0 binary, 1 ASCII, 2 text
  uint16_t length;  // value bytes
};
// The twelve attributes of the record in record (and mask bit) order.
extern const CmAttributeLayout kCmLayout[kCmAttributes];

// Writes every attribute header of `record` (host order) with its fixed
// identifier, format and length.
void put_cm_headers(uint8_t* record);

// A drive command on `vp`: 0 or the driver's error; EOPNOTSUPP without a driver.
inline int drive_command(struct vnode* vp, unsigned long code, void* data, struct vfs_context* ctx) {
  if (!VNOP_IOCTL) return kNoDriver;
  return VNOP_IOCTL(vp, code, data, 0, ctx);
}

// The 32-byte implementation identifier of the loaded integrity descriptor
// (after the free-space and size tables of its partitions), or null when the
// partition count puts it outside the descriptor's buffer.
const uint8_t* lvid_implementation_id(const kvxudfsr_mount* mp);

// READ ATTRIBUTE from `id` with `allocation` bytes into `buffer` (at least
// that size): the 4-byte available length, then attributes, big-endian.
int read_cm_attributes(kvxudfsr_mount* mp, uint16_t id, uint8_t* buffer, uint16_t allocation,
                       struct vfs_context* ctx);

// Copies each attribute of a READ ATTRIBUTE answer that belongs to the
// record, with its layout's length, to its place in `record` (drive order).
// Returns the mask bits of the attributes placed.
uint32_t place_cm_attributes(const uint8_t* answer, uint32_t allocation, uint8_t* record);

// Moves `length` bytes between `data` and the caller's shared-memory object
// `name` (a field of `name_size` bytes): to the object when `to_shm`, else
// from it. 0 (also for length 0), or EINVAL when the object cannot be opened,
// sized or mapped. The object must be the caller's (kvxudfsr_shm_transfer);
// without ctx only objects of the file system's own user are taken.
int shm_transfer(const char* name, size_t name_size, void* data, size_t length, bool to_shm,
                 struct vfs_context* ctx = nullptr);

}  // namespace kvxudfsr

// Services of the volume size (built elsewhere): the volume's figures in
// sectors, and the flush of every node's write-cluster buffers.
extern "C" int kvxudfsr_get_volume_size_info(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx,
                                             uint32_t* total, uint32_t* free_blocks, uint32_t* disc_capacity,
                                             uint32_t* disc_free, int caller);
extern "C" int kvxudfsr_flush_all_node_cluster(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
