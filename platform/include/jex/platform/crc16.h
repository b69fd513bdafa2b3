// CRC-16 of ECMA-167 (ITU-T polynomial 0x1021, initial value 0, bits taken
// most significant first, no final inversion). Used for UDF descriptor tags
// and for the cartridge-memory volume record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jex::platform {

std::uint16_t crc16_itu(const void* data, std::size_t length);

}  // namespace jex::platform
