// Least real forms of the mount information marks and the error report that
// the volume structure readers call and that are not built yet; the services
// with a drive behind them are shared with the writers' tests
// (../common/drive_services.cpp). Each goes when its real one arrives.
#include "neighbour_standins.h"

#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"

using readers_test::neighbours;

extern "C" {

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

}  // extern "C"
