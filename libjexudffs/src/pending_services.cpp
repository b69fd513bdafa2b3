// Placeholders for services of the core's node cache, mount operations and
// control channels that the readers and writers call but that are not built
// yet. Each is weak: the real implementation replaces it by simply being
// linked in, and this file goes once all of them exist. Until then the I/O
// services report that they cannot run (EOPNOTSUPP) rather than pretend to succeed.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jex/platform/write_key.h"

#include "kvxudfsr/cache.h"
#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/tqfsctrl.h"

#define PENDING extern "C" __attribute__((weak))

namespace {
constexpr int kNotAvailable = EOPNOTSUPP;
}



// The host's answer is the platform's write-enable answer.
PENDING void kvxudfsr_calc_host_protect_key(const uint8_t* challenge4, uint8_t* answer4) {
  if (challenge4 == nullptr || answer4 == nullptr) return;
  jex::platform::ProtectKey c{};
  std::memcpy(c.data(), challenge4, c.size());
  const jex::platform::ProtectKey a = jex::platform::write_enable_answer(c);
  std::memcpy(answer4, a.data(), a.size());
}


