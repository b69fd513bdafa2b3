// Loaded into mount.jexudf with LD_PRELOAD by tests only: an agent stops
// answering, as a hung agent thread does, once the test asks for it. While
// "$JEX_ROOT/freeze-ua" exists the user agent's next answer never leaves its
// thread; "$JEX_ROOT/freeze-cache" does the same to the cache agent. The
// agents reach the channel through their procedure linkage tables, so their
// calls land here first.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using WriteFn = uint32_t (*)(const void*, uint32_t);

bool asked(const char* name) {
  const char* root = std::getenv("JEX_ROOT");
  if (root == nullptr) return false;
  return access((std::string(root) + "/" + name).c_str(), F_OK) == 0;
}

uint32_t answer(const char* symbol, const char* freeze, const void* buffer, uint32_t length) {
  if (asked(freeze))
    for (;;) pause();  // the thread hangs: nothing ends it but the process's end
  const auto next = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, symbol));
  return next != nullptr ? next(buffer, length) : 0;
}

}  // namespace

extern "C" uint32_t kvxudfsr_zormdev_write(const void* buffer, uint32_t length) {
  return answer("kvxudfsr_zormdev_write", "freeze-ua", buffer, length);
}

extern "C" uint32_t kvxudfsr_metacache_write(const void* buffer, uint32_t length) {
  return answer("kvxudfsr_metacache_write", "freeze-cache", buffer, length);
}
