// The drive ioctl set inside the driver: each code's record and the
// operation that serves it.
#pragma once

#include <cstdint>

#include "wqd_ioctl.h"

class client_if;
class storage_scsi;

namespace jex::driver {

// One call of the set: the client, its drive object and the aligned local
// copy of the caller's record.
struct ioctl_call {
  client_if& client;
  storage_scsi& s;
  std::uint8_t* rec;
};

using ioctl_handler = int (*)(const ioctl_call&);

struct ioctl_row {
  wqd_ioctl_record_info info;
  ioctl_handler handler;
};

// The row of a code of the set, or null.
const ioctl_row* ioctl_row_for(unsigned long code);

}  // namespace jex::driver
