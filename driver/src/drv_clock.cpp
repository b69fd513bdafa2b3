/*
 * Implements the driver's clock on the host's timers and hands every caller the same shared
 * instance.
 */
#include "drv_clock.h"

#include <time.h>

namespace jex::driver {
namespace {

class HostClock final : public DriverClock {
 public:
  std::uint64_t boot_us() override {
    timespec ts{};
    // A failed read gives 0, not an error.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  }
  int wall_time(timeval* tv) override { return ::gettimeofday(tv, nullptr); }
  void sleep_us(std::uint64_t us) override {
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>((us % 1000000u) * 1000u)};
    // nanosleep leaves the unslept time in ts, so an interrupted sleep resumes with the remainder.
    while (::nanosleep(&ts, &ts) != 0) {
    }
  }
};

}  // namespace

std::shared_ptr<DriverClock> system_clock() {
  static std::shared_ptr<DriverClock> clock = std::make_shared<HostClock>();
  return clock;
}

}  // namespace jex::driver
