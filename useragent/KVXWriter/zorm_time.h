// Times of the file API: 100-nanosecond intervals since 1601-01-01. The one
// conversion to and from seconds and nanoseconds since 1970.
#pragma once

#include <cstdint>

namespace KvxTime {
constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kUnitsPerSecond = 10000000ULL;
// Seconds and nanoseconds since 1970 (negative seconds give the epoch).
constexpr int64_t fromUnix(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0) return static_cast<int64_t>(kUnixEpoch);
  return static_cast<int64_t>(kUnixEpoch + static_cast<uint64_t>(seconds) * kUnitsPerSecond +
                              static_cast<uint64_t>(nanoseconds) / 100);
}
// A time before 1970 gives 0 seconds, 0 nanoseconds.
constexpr int64_t toUnixSeconds(int64_t t) {
  return t < 0 || static_cast<uint64_t>(t) <= kUnixEpoch
             ? 0
             : static_cast<int64_t>((static_cast<uint64_t>(t) - kUnixEpoch) / kUnitsPerSecond);
}
constexpr int64_t toUnixNanoseconds(int64_t t) {
  return t < 0 || static_cast<uint64_t>(t) <= kUnixEpoch
             ? 0
             : static_cast<int64_t>((static_cast<uint64_t>(t) - kUnixEpoch) % kUnitsPerSecond) * 100;
}
}  // namespace KvxTime
