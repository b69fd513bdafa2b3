// Host device tree look-ups shared by the programs that start from a block
// device name.
#pragma once

#include <string>
#include <string_view>

namespace jex::platform {

// The SCSI generic node ("sg3") of a block device's kernel name ("sdb"), read
// from /sys/block/<name>/device/scsi_generic/ under the host seam. "" when
// the name is not one plain component or the folder cannot be read (errno
// then tells why; ENOENT for a bad name).
std::string scsi_generic_of(std::string_view kernel_name);

// The block device kernel name ("sdb") whose generic node is `sg_name`
// ("sg3"): the entry of /sys/block for which scsi_generic_of answers that
// node. "" when none does (errno ENOENT) or /sys/block cannot be read.
std::string block_device_of(std::string_view sg_name);

}  // namespace jex::platform
