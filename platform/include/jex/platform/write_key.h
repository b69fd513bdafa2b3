// The host side of the drive's write-enable exchange.
//
// The drive hands out a 4-byte challenge (REPORT PROTECT KEY); the host
// answers with write_enable_answer(challenge) (SEND PROTECT KEY). The driver,
// the file system core, the tools and the virtual drive all use this one
// function, so both ends always agree.
//
// The key material is read from a root-only settings file
// ("/etc/qorv/jexudf/writekey", through host_path()); when it is missing or
// not private to its owner the built-in default is used. It is never logged.
#pragma once

#include <array>
#include <cstdint>

namespace jex::platform {

using ProtectKey = std::array<std::uint8_t, 4>;

ProtectKey write_enable_answer(const ProtectKey& challenge);

}  // namespace jex::platform
