// The ioctl permissions of the control file and the drive route.
#include "ioctl_guard.h"

#include <unistd.h>

#include <cerrno>

#include "mount_log.h"
#include "wqd_ioctl.h"
#include "jex/platform/self.h"

namespace jexmount {
namespace {

// Core codes (size field cleared) that only read: open to every caller.
constexpr uint32_t kReadOnlyQueries[] = {
    0x80007040u,  // defect report counter
    0x80007065u,  // cache-file state
    0x8000704Cu,  // unique id
    0x80007057u,  // last file index
    0x80007060u,  // master file index
    0x80007081u,  // custom file setting
    0x80007014u,  // volume mount information
    0x80007051u,  // write policy information
    0x80007063u,  // statistics
    0x80007013u,  // device information
    0xC000706Au,  // performance (a block position)
    0xC0007041u,  // track write resources
};

// Core codes whose records hold addresses in the caller's memory.
constexpr uint32_t kCoreAddressCodes[] = {
    0x40007083u,  // add file allocation
    0xC0007045u,  // real file name of a companion node
    0xC0007052u,  // volume set identifier string
};

template <size_t N>
bool listed(const uint32_t (&codes)[N], uint32_t code) {
  for (uint32_t c : codes)
    if (c == code) return true;
  return false;
}

bool drive_code_has_addresses(uint32_t code) {
  wqd_ioctl_record_info info{};
  if (wqd_ioctl_record_lookup(code, &info) != 0) return false;
  return (info.flags & WQD_IOCTL_F_POINTERS) != 0;
}

}  // namespace

int ioctl_permission(uint32_t code, uid_t uid, pid_t pid) {
  const bool own_process = pid == jex::platform::self_pid();
  if (ioctl_group(code) == kDriveGroup) {
    if (uid != 0) {
      MLOG(kErr, "ioctl refused: drive command 0x%X from uid %u pid %d", code, uid, pid);
      return EPERM;
    }
    if (drive_code_has_addresses(code) && !own_process) {
      MLOG(kErr, "ioctl refused: drive command 0x%X carries addresses, pid %d", code, pid);
      return EPERM;
    }
    return 0;
  }
  const uint32_t core = code & kCoreCodeMask;
  if (listed(kCoreAddressCodes, core) && !own_process) {
    MLOG(kErr, "ioctl refused: control code 0x%X carries addresses, pid %d", code, pid);
    return EPERM;
  }
  if (uid != 0 && !listed(kReadOnlyQueries, core)) {
    MLOG(kErr, "ioctl refused: control code 0x%X from uid %u pid %d", code, uid, pid);
    return EPERM;
  }
  return 0;
}

}  // namespace jexmount
