// The driver's command dispatcher: the operation of the code's row in the
// drive ioctl table, on a local copy of the caller's record.
//
// The caller's record is copied into an aligned local record of the size the
// record really has (its row of the table), the operation works on that,
// and an out record is copied back with the same size: an operation never
// reads or writes past the caller's record, whatever the code's own size
// field says.
#include <cerrno>
#include <cstring>

#include "client_if.h"
#include "drv_log.h"
#include "ioctl_table.h"

using namespace jex::driver;

namespace {

// Room for the largest record and for operations that fill a little more
// than the record they are given (the 104-byte DDS reply for a 100-byte
// record).
constexpr std::size_t kLocalRecord = 1024;

}  // namespace

int client_if::VNOP_IOCTL(unsigned long command, void* data) {
  const unsigned code_dir = WQD_IOC_DIR(command);
  if (code_dir != WQD_IOC_NONE && data == nullptr) {
    DRV_ERR("Invalid argument. command=%ld, data=%p, err=%d\n", static_cast<long>(command), data, EINVAL);
    return EINVAL;
  }
  const ioctl_row* row = ioctl_row_for(command);
  if (row == nullptr) return EBADRQC;
  const wqd_ioctl_record_info& info = row->info;
  if (info.direction != WQD_IOC_NONE && data == nullptr) {
    DRV_ERR("Invalid argument. command=%ld, data=%p, err=%d\n", static_cast<long>(command), data, EINVAL);
    return EINVAL;
  }

  alignas(16) std::uint8_t rec[kLocalRecord] = {};
  if (info.direction & WQD_IOC_IN) std::memcpy(rec, data, info.size);

  const int err = row->handler(ioctl_call{*this, *m_storage_scsi, rec});
  if (info.direction & WQD_IOC_OUT) std::memcpy(data, rec, info.size);
  return err;
}

extern "C" __attribute__((visibility("default"))) int VNOP_IOCTL(struct vnode* vp, unsigned long command, void* data,
                                                                 int fflag, struct vfs_context* context) {
  if (pclient_if == nullptr) {
    DRV_ERR("Invalid argument. pclient_if=%p\n", static_cast<void*>(pclient_if));
    return EINVAL;
  }
  return pclient_if->VNOP_IOCTL(command, data);
}
