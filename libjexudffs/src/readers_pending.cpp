// Placeholders for the services of the node cache, the control channels and
// the mount operations that the integrity descriptor calls and that are not
// built yet. Each is weak: the real one replaces it by being linked in, and
// this file goes once they all exist. None pretends to have done its work.
#include <cstdint>
#include <cstring>

#include "jex/platform/write_key.h"

#include "kvxudfsr/cache.h"
#include "kvxudfsr/metacache.h"
#include "kvxudfsr/mountinfo.h"

#define PENDING extern "C" __attribute__((weak))

PENDING void kvxudfsr_cache_get_object_count(struct kvxudfsr_mount*, int, uint32_t* files, uint32_t* dirs) {
  if (files != nullptr) *files = 0;
  if (dirs != nullptr) *dirs = 0;
}
// The host's answer is the platform's write-enable answer.
PENDING void kvxudfsr_calc_host_protect_key(const uint8_t* challenge4, uint8_t* answer4) {
  if (challenge4 == nullptr || answer4 == nullptr) return;
  jex::platform::ProtectKey c{};
  std::memcpy(c.data(), challenge4, c.size());
  const jex::platform::ProtectKey a = jex::platform::write_enable_answer(c);
  std::memcpy(answer4, a.data(), a.size());
}
PENDING int kvxudfsr_metacache_update_coherent(struct kvxudfsr_mount*, struct vfs_context*) { return 95; }
PENDING int kvxudfsr_metacache_write_mediainfo(struct kvxudfsr_mount*, struct vfs_context*) { return 95; }
