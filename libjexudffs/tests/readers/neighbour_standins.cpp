// Least real forms of the core's services that the volume structure readers
// call and that are not built yet (disc change, drive cache sync and verify,
// mount information marks, the FS-management cache file, the cartridge
// memory). They go through the real driver on the virtual drive where the
// real services would; each goes when its real one arrives.
#include "neighbour_standins.h"

#include <algorithm>
#include <cstring>

#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/tqfsctrl.h"
#include "wqd_client.h"
#include "wqd_ioctl.h"

namespace readers_test {

Neighbours& neighbours() {
  static Neighbours n;
  return n;
}

}  // namespace readers_test

using readers_test::neighbours;

extern "C" {

int kvxudfsr_disc_change(struct kvxudfsr_mount* mp, uint32_t slot, int, struct vfs_context*, int) {
  ++neighbours().disc_changes;
  if (slot == KVXUDFSR_SLOT_KEEP) return 0;
  const uint32_t target = slot == KVXUDFSR_SLOT_LAST_WRITTEN ? mp->last_written_slot : slot;
  if (target == mp->current_slot) return 0;
  uint8_t s = static_cast<uint8_t>(target);
  const int err = VNOP_IOCTL(mp->devvp, WQDIONEXTSLOTLOAD, &s, 0, nullptr);
  if (err == 0) mp->current_slot = target;
  return err;
}

int kvxudfsr_sync_drive_cache(struct kvxudfsr_mount* mp, struct vfs_context*) {
  return VNOP_IOCTL(mp->devvp, DKIOCSYNCHRONIZECACHE, nullptr, 0, nullptr);
}

int kvxudfsr_verify_range(struct vnode* devvp, uint32_t lsn, uint32_t count, struct vfs_context*,
                          struct kvxudfsr_mount*) {
  wqd_verify_range r{lsn, static_cast<uint16_t>(count), 0};
  return VNOP_IOCTL(devvp, WQDIOVERIFYRANGE, &r, 0, nullptr);
}

void kvxudfsr_mark_volume_raw(struct kvxudfsr_mount* mp, uint32_t access_mode, uint32_t status, uint32_t reasons) {
  mp->mount_info.AccessMode = access_mode;
  mp->mount_info.MountStatus = status;
  mp->mount_info.WriteProtectReasonFlags = reasons;
  mp->error_report = 1;
}

void kvxudfsr_set_mntinfo_wrprot_reason(struct kvxudfsr_mount* mp, uint32_t reasons, int add, struct vfs_context*) {
  uint32_t& r = mp->mount_info.WriteProtectReasonFlags;
  if (add == 0 || r == 0xFFFFFFFFu)
    r = reasons;
  else
    r |= reasons;
}

void kvxudfsr_set_readonly_mount(struct kvxudfsr_mount* mp, uint32_t status, int, struct vfs_context*) {
  mp->read_only = 1;
  mp->mount_info.MountStatus = status;
}

void kvxudfsr_report_error(struct kvxudfsr_mount*, int error_class, struct vfs_context*) {
  neighbours().reported.push_back(error_class);
}

int kvxudfsr_metacache_file_read(struct kvxudfsr_mount*, int32_t handle, uint64_t offset, uint64_t length,
                                 void* buffer, uint64_t* done, int* cache_err) {
  auto& file = neighbours().fscache;
  *cache_err = 0;
  if (handle == -1) return 9;
  const uint64_t n = offset >= file.size() ? 0 : std::min<uint64_t>(length, file.size() - offset);
  std::memset(buffer, 0, length);
  if (n) std::memcpy(buffer, file.data() + offset, n);
  *done = length;
  return 0;
}

int kvxudfsr_metacache_file_write(struct kvxudfsr_mount*, int32_t handle, uint64_t offset, uint64_t length,
                                  const void* data, uint64_t* written, int* cache_err) {
  auto& file = neighbours().fscache;
  *cache_err = 0;
  if (handle == -1) return 9;
  if (file.size() < offset + length) file.resize(offset + length);
  std::memcpy(file.data() + offset, data, length);
  *written = length;
  return 0;
}

int kvxudfsr_metacache_file_close(struct kvxudfsr_mount*, int32_t) { return 0; }

int kvxudfsr_metacache_fsmanage_delete(struct kvxudfsr_mount*, struct vfs_context*) {
  neighbours().fscache.clear();
  neighbours().fscache_deleted = true;
  return 0;
}

int kvxudfsr_read_attribute(struct kvxudfsr_mount* mp, uint8_t* record, uint32_t size, uint32_t, int,
                            struct vfs_context*, int) {
  if (size < KVXUDFSR_CM_RECORD_SIZE) return 22;
  uint8_t attr[140] = {};
  wqd_attribute_request rq{};
  rq.attribute_id = 0x1500;
  rq.allocation_length = sizeof attr;
  rq.buffer = attr;
  const int err = VNOP_IOCTL(mp->devvp, WQDIOREADATTRIBUTE, &rq, 0, nullptr);
  if (err != 0) return err;
  std::memcpy(record + KVXUDFSR_CM_VUVI_VALUE_OFFSET, attr + 9, 128);
  return 0;
}


}  // extern "C"
