// Time sources of the driver. Production reads the host clocks and sleeps;
// tests substitute a clock whose sleeps only move its own time forward.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>

namespace jex::driver {

class DriverClock {
 public:
  virtual ~DriverClock() = default;
  // Microseconds of the clock that counts since boot (suspend included).
  virtual std::uint64_t boot_us() = 0;
  // Wall-clock time, as gettimeofday; 0 or -1 with errno.
  virtual int wall_time(timeval* tv) = 0;
  virtual void sleep_us(std::uint64_t us) = 0;
};

// The host clocks.
std::shared_ptr<DriverClock> system_clock();

}  // namespace jex::driver
