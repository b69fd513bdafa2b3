// The all-erase that returns a volume to its initial state when privileged
// mode is left with the initialize policy: the driver erases the cartridge
// and writes fresh structures, the core reads them back and brings the
// cartridge memory's counts and sizes in line.

#include <cerrno>
#include <cstring>

#include "cm_internal.h"
#include "ctl_internal.h"
#include "disc_access.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/volume.h"
#include "kvxudfsr/volume_ops.h"
#include "log.h"
#include "wqd_attribute_data.h"
#include "wqd_format_records.h"
#include "wqd_ioctl.h"

using namespace kvxudfsr;
using namespace kvxudfsr::ctl;

namespace {

constexpr size_t kVolsetPrefix = 8;

int logged(int err) {
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Step 1: the driver's erase of the last written disc's volume.
int request_erase(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  SlotLock slot(mp, KVXUDFSR_SLOT_LAST_WRITTEN, 0, ctx, 0);
  if (slot.error() != 0 && slot.error() != 1) return slot.error();
  wqd_auto_format_request rq{};
  // The identifier's characters follow its compression byte.
  std::memcpy(rq.volset_prefix, mp->vds.pvd.volset_id + 1, kVolsetPrefix);
  rq.all_erase = 1;
  rq.tag_serial = mp->avdp.tag.serial_num;
  rq.erase_nwa = rewritable(mp) ? mp->re_nwa : 0;
  rq.erase_info.words[0] = kvxudfsr_mntinfo_copy(mp).AccessMode;
  rq.attribute_data = reinterpret_cast<wqd_attribute_data*>(mp->cm_record);
  rq.volume_type = (mp->volume_type_code >> 4) != 0 ? 1 : 0;
  rq.drive_verify = mp->write_verify_mode ? 1 : 0;
  const int err = drive_command(mp->devvp, WQDIOAUTOFORMATREQUEST, &rq, ctx);
  slot.unlock();
  // The structures are read back whatever the driver answered.
  (void)logged(err);
  return 0;
}

// Step 2: the fresh structures.
int read_back(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  int cache_valid = 0;
  int err = rewritable(mp) ? kvxudfsr_read_avdp_RE(mp, ctx, 0, 0, &cache_valid)
                           : kvxudfsr_read_vds(mp, ctx, 1, 0, 0, &cache_valid);
  if (err == 0) err = kvxudfsr_check_vds_structure(mp, nullptr, ctx);
  if (err != 0) return err;
  if (mp->vds.lvd.lb_size != 0) mp->logical_block_size = mp->vds.lvd.lb_size;
  buf_invalidateblks(mp->devvp, 0, 0, 0);
  err = kvxudfsr_read_lvid(mp, ctx, 1, 0, 0, 0);
  if (err == 0) err = kvxudfsr_check_lvid_structure(mp, ctx);
  return err;
}

// The fields sit in packed records: read and written byte-wise.
template <typename T>
void refresh(kvxudfsr_mount* mp, T* field, T value, uint32_t bit) {
  T now;
  std::memcpy(&now, field, sizeof now);
  if (now == value) return;
  std::memcpy(field, &value, sizeof value);
  mp->cm_update_flags |= bit;
}

// Step 3: an empty volume's counts and sizes in the cartridge memory.
int reset_cm(kvxudfsr_mount* mp, struct vfs_context* ctx) {
  kvxudfsr_start_stop_unit(mp->devvp, 0, ctx);
  uint8_t record[KVXUDFSR_CM_RECORD_SIZE] = {};
  if (const int err = kvxudfsr_read_attribute(mp, record, sizeof record, 1, 0, ctx, 0)) {
    KVX_LOG(kErr, kModFs, "Read Attribute is failed err:%d\n", err);
    return EIO;
  }
  auto* r = reinterpret_cast<wqd_attribute_data*>(record);
  refresh<uint32_t>(mp, &r->a1503, 0, KVXUDFSR_CM_BIT_1503);
  refresh<uint32_t>(mp, &r->a1504, 1, KVXUDFSR_CM_BIT_1504);
  uint32_t total = 0, free_blocks = 0;
  if (kvxudfsr_get_volume_size_info(mp, ctx, &total, &free_blocks, nullptr, nullptr, 0) == 0) {
    refresh<uint64_t>(mp, &r->a1501, uint64_t{total} * mp->logical_block_size, KVXUDFSR_CM_BIT_1501);
    refresh<uint64_t>(mp, &r->a1502, uint64_t{free_blocks} * mp->logical_block_size, KVXUDFSR_CM_BIT_1502);
  }
  if (const int err = kvxudfsr_write_attribute(mp, record, sizeof record, 1, ctx, 0)) {
    KVX_LOG(kErr, kModFs, "Failed to WRITE ATTRIBUTE for rollback data err =  %d. \n", err);
    return EIO;
  }
  return 0;
}

}  // namespace

extern "C" int kvxudfsr_flush_all_erase(struct kvxudfsr_mount* mp, struct vfs_context* ctx) {
  if (mp == nullptr) return EINVAL;
  const bool was_open = mp->lvid.integrity_type == UDF_LVID_INTEGRITY_OPEN;
  int err = request_erase(mp, ctx);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "Failed to load last written slot with status %d. \n", err);
  } else {
    err = logged(read_back(mp, ctx));
    if (err == 0) err = logged(reset_cm(mp, ctx));
    if (err == 0) err = logged(kvxudfsr_check_media_resources(mp, 0, ctx, nullptr));
  }
  if (was_open) {
    uint32_t off = 0;
    (void)drive_command(mp->devvp, WQDIOBLINKACCESSLED, &off, ctx);
  }
  return err;
}
