// The shared stand-ins of the core's services; see the header.
#include "drive_services.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"

namespace udffs_test {

Services& services() {
  static Services s;
  return s;
}

// Assigning a fresh object clears the recorded data, the counters, the faults and the hook
// together, so nothing carries over to the next test.
void reset_services() { services() = Services{}; }

}  // namespace udffs_test

using udffs_test::services;

extern "C" {

// The order matters: the call is counted even if it fails, a set fault returns before the hook
// runs, and the hook runs even when the slot is kept, so buffered data reaches the drive before
// the disc could change.
int __wrap_kvxudfsr_disc_change(struct kvxudfsr_mount* mp, uint32_t slot, int, struct vfs_context*, int) {
  ++services().disc_changes;
  if (services().disc_change_error) return services().disc_change_error;
  if (services().before_disc_io)
    if (int err = services().before_disc_io()) return err;
  if (slot == KVXUDFSR_SLOT_KEEP) return 0;
  const uint32_t target = slot == KVXUDFSR_SLOT_LAST_WRITTEN ? mp->last_written_slot : slot;
  if (target == mp->current_slot) return 0;
  // The ioctl takes the slot number as a single byte.
  uint8_t s = static_cast<uint8_t>(target);
  const int err = VNOP_IOCTL(mp->devvp, WQDIONEXTSLOTLOAD, &s, 0, nullptr);
  // The mount record follows the drive only after a successful load, so a failed change leaves the
  // old slot in place.
  if (err == 0) mp->current_slot = target;
  return err;
}

int __wrap_kvxudfsr_metacache_file_read(struct kvxudfsr_mount*, int32_t handle, uint64_t offset, uint64_t length,
                                 void* buffer, uint64_t* done, int* cache_err) {
  auto& file = services().fscache;
  *cache_err = 0;
  if (handle == -1) return EBADF;
  // A read past the end succeeds with zeros and reports the full length. In a file of 100 bytes,
  // reading 64 at offset 80 copies 20 bytes and leaves 44 zeros.
  const uint64_t n = offset >= file.size() ? 0 : std::min<uint64_t>(length, file.size() - offset);
  std::memset(buffer, 0, length);
  if (n) std::memcpy(buffer, file.data() + offset, n);
  *done = length;
  return 0;
}

int __wrap_kvxudfsr_metacache_file_write(struct kvxudfsr_mount*, int32_t handle, uint64_t offset, uint64_t length,
                                  const void* data, uint64_t* written, int* cache_err) {
  if (cache_err) *cache_err = services().cache_agent_error;
  if (handle == -1) return EBADF;
  const int nth = ++services().cache_writes;
  // Compares with the running count, so every write from the chosen one onwards fails, not just
  // that one.
  if (services().cache_write_error_at && nth >= services().cache_write_error_at) return EIO;
  if (services().cache_write_error) return services().cache_write_error;
  // The agent's own error is reported through cache_err while the call returns 0. Nothing is
  // stored and written is left alone.
  if (services().cache_agent_error) return 0;
  auto& file = services().fscache;
  // Growing the vector fills a gap before offset with zeros.
  if (file.size() < offset + length) file.resize(offset + length);
  std::memcpy(file.data() + offset, data, length);
  if (written) *written = length;
  return 0;
}

// Gathered writes land at once here: the stand-in file has no requests.
int __wrap_kvxudfsr_metacache_file_write_gathered(struct kvxudfsr_mount* mp, int32_t handle, uint64_t offset,
                                                  uint32_t length, const void* data, int* cache_err) {
  uint64_t written = 0;
  return __wrap_kvxudfsr_metacache_file_write(mp, handle, offset, length, data, &written, cache_err);
}

int __wrap_kvxudfsr_metacache_file_close(struct kvxudfsr_mount*, int32_t) { return 0; }

int __wrap_kvxudfsr_metacache_fsmanage_delete(struct kvxudfsr_mount*, struct vfs_context*) {
  services().fscache.clear();
  services().fscache_deleted = true;
  return 0;
}

}  // extern "C"
