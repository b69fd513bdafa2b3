// The walk over the entries of a salvage file-information list.
#pragma once

#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "kvxfs_ctl.h"

namespace WqdUtilityLib::volume {

// Bytes of one entry: its 24-byte head and the sectors the head announces.
uint64_t salvageEntryLength(const KVXFS_SALVAGE_FILE_INFO& head);

// Appends (entry, length) for up to `count` entries of `block`, stopping at
// the first entry that would reach past the block's end.
void walkSalvageList(const std::vector<uint8_t>& block, uint32_t count,
                     std::list<std::pair<const KVXFS_SALVAGE_FILE_INFO*, uint64_t>>& entries);

}  // namespace WqdUtilityLib::volume
