/*
 * Packs the program's version text into two bytes once per process and tests whether the sectors
 * left on a medium reach the margin its type demands.
 */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "FormatData.h"
#include "UdfView.h"

namespace WqdUtilityLib {

namespace {

std::once_flag g_versionOnce;
std::optional<uint16_t> g_version;

uint16_t pack(const char* text) {
  unsigned major = 0, minor = 0, patch = 0, build = 0;
  std::sscanf(text, "%u.%u.%ud%u", &major, &minor, &patch, &build);
  uint8_t two[2];
  // For "5.53.0d008", major 5 and minor 53 give 0x55, then the 3 of minor and build 8 give 0x38;
  // patch is not stored.
  two[0] = static_cast<uint8_t>(((major << 4) & 0xF0) | ((minor / 10) & 0x0F));
  two[1] = static_cast<uint8_t>((((minor % 10) << 4) & 0xF0) | (build & 0x0F));
  uint16_t v;
  std::memcpy(&v, two, sizeof v);  // byte 0 first in memory
  return v;
}

}  // namespace

const char* FormatData::versionText() { return "5.53.0d008"; }

uint16_t FormatData::getVersion() {
  std::call_once(g_versionOnce, [] { g_version = pack(versionText()); });
  return *g_version;
}

bool FormatData::isEnoughToFinalize(uint32_t remainingSectors, uint8_t mediumType) {
  // Widened before multiplying, since 0x200000 sectors of 2048 bytes already overflow 32 bits.
  const unsigned long long remaining = static_cast<unsigned long long>(remainingSectors) * 2048;
  UV_LOG(LEVEL_D, L"Remain %llu", remaining);
  const bool large = mediumType == 0xE5 || mediumType == 0xF1 || mediumType == 0xF2;
  const unsigned long long margin = large ? 0xC0000000ull : 0x20000000ull;
  UV_LOG(LEVEL_D, L"Margine size=%llu", margin);
  return remaining >= margin;
}

}  // namespace WqdUtilityLib
