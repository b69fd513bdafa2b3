// Reads through the driver's cache of disc data.
#pragma once

#include <cstdint>
#include <functional>

#include "kvxudfsr/mount.h"

namespace kvxudfsr {

// Data the driver may hold for the last written disc (WQDIOSCSICACHECHECK).
constexpr uint8_t kDatumDiscInfo = 0;
constexpr uint8_t kDatumPowResources = 2;
constexpr uint8_t kDatumTrackInfo = 3;
constexpr uint8_t kDatumOpcCount = 8;

// Runs `read` at once when the driver holds `datum`; otherwise under the disc
// mutex with the last written disc loaded.
int with_cached_datum(kvxudfsr_mount* mp, uint8_t datum, struct vfs_context* ctx, const std::function<int()>& read);

}  // namespace kvxudfsr
