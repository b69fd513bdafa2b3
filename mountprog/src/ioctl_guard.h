// Who may send which ioctl through the mounted volume. Every mount is open
// to all local users, so anything that changes the volume, the cartridge,
// the drive or the access modes is for root callers, and records that carry
// addresses are taken only from the mount process itself (whose memory
// those addresses name).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace jexmount {

// Control codes of the core that the mount program itself uses.
constexpr uint32_t KVXFSCTL_FLUSH_VOLUME_BUFFERS = 0x40007062u;
// The core sees codes with the size field cleared.
constexpr uint32_t kCoreCodeMask = 0xe000ffffu;
constexpr uint32_t kDriveGroup = 'U';

constexpr uint32_t ioctl_group(uint32_t code) { return (code >> 8) & 0xffu; }

// 0 when the caller may send the code, else EPERM (the refusal is logged).
int ioctl_permission(uint32_t code, uid_t uid, pid_t pid);

}  // namespace jexmount
