// System detection: the host's kernel version text, kept once.
#include <jexkern/kern_support.h>

#include <cstring>
#include <string>

#include "kvxudfsr/thread_call.h"
#include "kvxudfsr/vfsops.h"
#include "module_services.h"

namespace {

char* g_text = nullptr;
// Counts the terminating zero too, because OSFree must get the size that was allocated.
uint32_t g_text_len = 0;

}  // namespace

namespace kvxudfsr {

// The three words must come in this order and case, each ended by a space or the end of the text.
// What follows, up to the first colon or the end, is the version: "Darwin Kernel Version X.Y:
// rest" gives "X.Y". On false, out is unchanged.
bool parse_kernel_version(const char* value, std::string& out) {
  static const char* const kWords[] = {"Darwin", "Kernel", "Version"};
  const char* p = value;
  for (const char* w : kWords) {
    while (*p == ' ') ++p;
    const size_t n = std::strlen(w);
    if (std::strncmp(p, w, n) != 0 || (p[n] != ' ' && p[n] != '\0')) return false;
    p += n;
  }
  while (*p == ' ') ++p;
  const char* colon = std::strchr(p, ':');
  out.assign(p, colon ? static_cast<size_t>(colon - p) : std::strlen(p));
  return true;
}

}  // namespace kvxudfsr

extern "C" {

// The first query asks for the size, the second for the text. After a failure g_text stays null,
// so a later call tries again.
void kvxudfsr_sysdetect(void) {
  if (g_text != nullptr) return;
  size_t len = 0;
  if (sysctlbyname("kern.version", nullptr, &len, nullptr, 0) != 0 || len == 0) return;
  auto* value = static_cast<char*>(OSMalloc(static_cast<uint32_t>(len + 1), g_kvxudfsr_malloc_tag));
  if (value == nullptr) return;
  // The extra zero byte ends the text even if the returned value has no terminator.
  std::memset(value, 0, len + 1);
  size_t got = len;
  std::string version;
  if (sysctlbyname("kern.version", value, &got, nullptr, 0) == 0 && kvxudfsr::parse_kernel_version(value, version)) {
    auto* kept = static_cast<char*>(OSMalloc(static_cast<uint32_t>(version.size() + 1), g_kvxudfsr_malloc_tag));
    if (kept != nullptr) {
      std::memcpy(kept, version.c_str(), version.size() + 1);
      g_text = kept;
      g_text_len = static_cast<uint32_t>(version.size() + 1);
    }
  }
  OSFree(value, static_cast<uint32_t>(len + 1), g_kvxudfsr_malloc_tag);
}

void kvxudfsr_kill_sysdetect(void) {
  if (g_text == nullptr) return;
  OSFree(g_text, g_text_len, g_kvxudfsr_malloc_tag);
  g_text = nullptr;
  g_text_len = 0;
}

// Null until a detection succeeds; the pointer is valid until kvxudfsr_kill_sysdetect frees the
// text.
const char* kvxudfsr_sysdetect_text(void) { return g_text; }

int kvxudfsr_old_kernel(void) { return 0; }

}  // extern "C"
