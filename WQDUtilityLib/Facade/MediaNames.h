// Names and product identifiers of a cartridge from its cartridge-memory
// attributes (used by getInformation).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "WQDUtility.h"

namespace WqdUtilityLib {

struct jexmam_mpid_set_t {
  char umpid_short[33];
  char umpid_long[65];
};

void derive_umpid_formal(jexmam_mpid_set_t& set, uint8_t generation, uint8_t kind, uint64_t capacity);

// Reads one attribute; nullopt when it cannot be read.
using AttributeReader = std::function<std::optional<std::vector<uint8_t>>(uint16_t id)>;

// Fills productName, umpid_short and umpid_long (vendor must be set before)
// for product `product`, raw vendor attribute `vendor` and medium type M.
void nameMedia(const std::string& product, const std::string& vendor, uint8_t mediumType,
               const AttributeReader& read, WQDUtility::Information& info);

}  // namespace WqdUtilityLib
