// FNV-1a, 64 bits: a fast hash of bytes, for hash tables and for telling a
// record torn by a kill from a whole one (not against a deliberate change).
#pragma once

#include <cstdint>
#include <string_view>

namespace jex::platform {

inline constexpr std::uint64_t kFnv1aBasis = 0xcbf29ce484222325ull;

// One byte more into a running hash, for callers that transform the bytes on
// the way (case folding).
constexpr std::uint64_t fnv1a_step(std::uint64_t h, std::uint8_t byte) { return (h ^ byte) * 0x100000001b3ull; }

constexpr std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = kFnv1aBasis;
  for (char c : bytes) h = fnv1a_step(h, static_cast<std::uint8_t>(c));
  return h;
}

}  // namespace jex::platform
