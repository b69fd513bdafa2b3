// What the stand-ins of the core's neighbouring services record.
#pragma once

#include "drive_services.h"

namespace readers_test {

using Neighbours = udffs_test::Services;
inline Neighbours& neighbours() { return udffs_test::services(); }

}  // namespace readers_test
