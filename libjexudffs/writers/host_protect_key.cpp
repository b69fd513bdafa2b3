// The host's half of the drive's write-enable exchange: the answer to the
// drive's challenge is the platform's write-enable answer.
#include <cstdint>
#include <cstring>

#include "jex/platform/write_key.h"

#include "kvxudfsr/mountinfo.h"

extern "C" void kvxudfsr_calc_host_protect_key(const uint8_t* challenge4, uint8_t* answer4) {
  if (challenge4 == nullptr || answer4 == nullptr) return;
  jex::platform::ProtectKey c{};
  std::memcpy(c.data(), challenge4, c.size());
  const jex::platform::ProtectKey a = jex::platform::write_enable_answer(c);
  std::memcpy(answer4, a.data(), a.size());
}
