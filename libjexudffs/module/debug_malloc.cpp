// Optional allocation tracker: every tracked block carries a header with a
// live marker, its size and a label, kept in one of 256 buckets, so that the
// blocks still allocated at module stop can be listed.
#include <sys/queue.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <jexkern/kern_support.h>

#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

constexpr uint64_t kLive = 0xEFBEADDEBEBAFECAull;
constexpr uint64_t kFreed = 0xFEFEFEFEFEFEFEFEull;
constexpr size_t kBuckets = 256;

// Sits directly in front of the memory handed to the caller, so h + 1 is the caller's block and
// stepping back one header from that block finds the record again.
struct BlockHeader {
  uint64_t marker;
  TAILQ_ENTRY(BlockHeader) link;
  uint32_t size;
  char text[60];
};
TAILQ_HEAD(BlockList, BlockHeader);

// The lock guards the ready flag and the lists; a list head may be used only after TAILQ_INIT,
// which ready records.
struct Tracker {
  std::mutex lock;
  bool ready = false;
  BlockList buckets[kBuckets];
};

Tracker& tracker() {
  static Tracker t;
  return t;
}

// Picks the list from the header's address, which stays fixed for the block's life, so insert and
// remove use the same list head. Address 0x1010 gives 0x1010 / 8 = 514, and 514 % 256 = bucket 2.
BlockList& bucket_of(BlockHeader* h) {
  return tracker().buckets[(reinterpret_cast<uintptr_t>(h) / 8) % kBuckets];
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t g_kvxudfsr_malloc_trace = 0;

int kvxudfsr_debug_malloc_init(void) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> g(t.lock);
  // Initialising again would empty the list heads and lose track of the listed blocks. An earlier
  // allocation also sets ready, so this returns EBUSY then too.
  if (t.ready) {
    KVX_COND_FAILED("!lck_malloc_hash");
    return EBUSY;
  }
  for (auto& b : t.buckets) TAILQ_INIT(&b);
  t.ready = true;
  return 0;
}

int kvxudfsr_debug_malloc_term(void) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> g(t.lock);
  if (!t.ready) return 0;
  if (g_kvxudfsr_malloc_trace) {
    KVX_LOG(kNoti, kModFs, "---------Memory block trace----------\n");
    int n = 0;
    for (auto& b : t.buckets) {
      while (BlockHeader* h = TAILQ_FIRST(&b)) {
        // Unlinking advances the loop to the next block; the memory itself is not freed here.
        TAILQ_REMOVE(&b, h, link);
        KVX_LOG(kNoti, kModFs, "%p %d %s[%s]\n", static_cast<void*>(h + 1), h->size, h->text,
                h->marker == kLive ? "OK " : "BAD");
        ++n;
      }
    }
    KVX_LOG(kNoti, kModFs, "---------%d blocks is unfreed----------\n", n);
  }
  t.ready = false;
  return 0;
}

void* kvxudfsr_debug_malloc(uint32_t size, void*, const char* text) {
  if (size == 0) {
    KVX_COND_FAILED("size");
    return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
  if (!h) return nullptr;
  h->marker = kLive;
  h->size = size;
  strlcpy(h->text, text ? text : "", sizeof h->text);
  Tracker& t = tracker();
  {
    std::lock_guard<std::mutex> g(t.lock);
    // An allocation made before init, or after term, sets up the lists itself.
    if (!t.ready) {
      for (auto& b : t.buckets) TAILQ_INIT(&b);
      t.ready = true;
    }
    TAILQ_INSERT_TAIL(&bucket_of(h), h, link);
  }
  return h + 1;
}

// The caller must pass the size it allocated with; a null block is ignored.
void kvxudfsr_debug_free(void* block, uint32_t size, void*) {
  if (!block) return;
  BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
  if (h->marker != kLive) {
    panic("kvxudfsr_free_debug:block header is invalid.%llx\n", static_cast<unsigned long long>(h->marker));
    return;
  }
  if (h->size != size) panic("kvxudfsrr_free_debug:invalid size %d.shuld be %d.:%s\n", size, h->size, h->text);
  h->marker = kFreed;
  {
    std::lock_guard<std::mutex> g(tracker().lock);
    TAILQ_REMOVE(&bucket_of(h), h, link);
  }
  free(h);
}

}  // extern "C"
