// How a file was opened, kept with the open file for the operation log.
#pragma once

#include <cstdint>

namespace KVXCOREAPI_LOG {
enum OpenTypeForLog : uint32_t { OPEN_TYPE_NONE = 0, OPEN_TYPE_CREATING = 1, OPEN_TYPE_OPENING = 2, OPEN_TYPE_READING = 3 };
}  // namespace KVXCOREAPI_LOG
