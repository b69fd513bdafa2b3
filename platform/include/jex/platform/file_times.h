// Times of files kept with something read from them, to tell whether the
// file may have changed since.
#pragma once

#include <time.h>

namespace jex::platform {

inline bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether `t` lies at least `ms` milliseconds back. A change within the same
// tick of a file system's clock leaves its times as they were: what was read
// is kept only from a file that had not changed for a while.
inline bool settled_for(const timespec& t, long long ms) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<long long>(now.tv_sec) - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000 >= ms;
}

}  // namespace jex::platform
