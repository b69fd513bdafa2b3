// Memory, atomics, byte order, clocks, bounded strings and thread identity.
#include "jexkern/kern_support.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "klog.h"

using namespace jexkern;

namespace {

// A non-null tag, so a test of the OSMalloc_Tagalloc result passes. OSMalloc, OSFree and
// OSMalloc_Tagfree ignore the tag and nothing may dereference it.
OSMallocTag dummy_tag() { return reinterpret_cast<OSMallocTag>(~uintptr_t{0}); }

// Reads `id` as nanoseconds; false (logged) when the clock fails.
bool read_clock_ns(clockid_t id, uint64_t* ns, const char* function, int line) {
  // The seconds are widened to 64 bits before they are multiplied: 2 s and 5 ns give 2000000005.
  // *ns is written only on success.
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) {
    WriteLogA(kErr, kModuleFuse, kMessage, function, line, current_thread(),
              "Cannot get the time");
    return false;
  }
  *ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

}  // namespace

extern "C" {

// The memory is not zeroed, and a failed malloc reaches the caller as null.
void* OSMalloc(uint32_t size, OSMallocTag) { return std::malloc(size); }

// The size is ignored because free needs only the address. A null address is logged and otherwise
// harmless.
void OSFree(void* addr, uint32_t, OSMallocTag) {
  if (addr == nullptr) {
    KLOG(kInfo, "Already freed memory area");
    return;
  }
  std::free(addr);
}

OSMallocTag OSMalloc_Tagalloc(const char*, uint32_t) { return dummy_tag(); }

void OSMalloc_Tagfree(OSMallocTag) {}

// Returns the value from before the addition: with 5 stored and an amount of 3 it returns 5 and
// leaves 8. The 0 returned for a null address looks the same as an old value of 0.
int32_t OSAddAtomic(int32_t amount, volatile int32_t* addr) {
  if (addr == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  return __atomic_fetch_add(addr, amount, __ATOMIC_SEQ_CST);
}

int32_t OSIncrementAtomic(volatile int32_t* addr) {
  if (addr == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  return __atomic_fetch_add(addr, 1, __ATOMIC_SEQ_CST);
}

// The old value comes back, so the caller that takes a count down to zero sees 1, not 0.
int32_t OSDecrementAtomic(volatile int32_t* addr) {
  if (addr == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  return __atomic_fetch_sub(addr, 1, __ATOMIC_SEQ_CST);
}

// The swaps below return their argument as it is, which is right only where host order is already
// little-endian; another host must fail to build.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte-order functions assume a little-endian host");
uint16_t OSSwapHostToLittleInt16(uint16_t v) { return v; }
uint32_t OSSwapHostToLittleInt32(uint32_t v) { return v; }
uint64_t OSSwapHostToLittleInt64(uint64_t v) { return v; }
uint16_t OSSwapLittleToHostInt16(uint16_t v) { return v; }
uint32_t OSSwapLittleToHostInt32(uint32_t v) { return v; }
uint64_t OSSwapLittleToHostInt64(uint64_t v) { return v; }

// CLOCK_BOOTTIME also counts time spent suspended, unlike the CLOCK_MONOTONIC used by
// clock_get_uptime, so the two must not be compared. Nanoseconds are cut, not rounded: 1999 ns
// gives 1 microsecond.
void clock_get_system_microtime(uint32_t* secs, uint32_t* microsecs) {
  if (secs == nullptr || microsecs == nullptr) {
    KLOG_INVALID();
    return;
  }
  struct timespec ts;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    KLOG(kErr, "Cannot get the time");
    return;
  }
  *secs = static_cast<uint32_t>(ts.tv_sec);
  *microsecs = static_cast<uint32_t>(ts.tv_nsec / 1000);
}

void nanotime(struct timespec* ts) {
  if (ts == nullptr) {
    KLOG_INVALID();
    return;
  }
  // Read into a local first, so *ts keeps its old value when the clock fails.
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    KLOG(kErr, "Cannot get the time");
    return;
  }
  *ts = now;
}

// Absolute time is counted in nanoseconds here, which is why the two conversions below copy their
// input. On a clock failure *result stays as it was.
void clock_get_uptime(uint64_t* result) {
  if (result == nullptr) {
    KLOG_INVALID();
    return;
  }
  uint64_t ns;
  if (read_clock_ns(CLOCK_MONOTONIC, &ns, __PRETTY_FUNCTION__, __LINE__)) *result = ns;
}

// Uses the same clock as clock_get_uptime, so a deadline can be compared with its readings: at
// 1000 an interval of 500 gives 1500.
void clock_absolutetime_interval_to_deadline(uint64_t abstime, uint64_t* result) {
  if (result == nullptr) {
    KLOG_INVALID();
    return;
  }
  uint64_t ns;
  if (read_clock_ns(CLOCK_MONOTONIC, &ns, __PRETTY_FUNCTION__, __LINE__)) *result = ns + abstime;
}

void nanoseconds_to_absolutetime(uint64_t nanosecs, uint64_t* result) {
  if (result == nullptr) {
    KLOG_INVALID();
    return;
  }
  *result = nanosecs;
}

void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result) {
  if (result == nullptr) {
    KLOG_INVALID();
    return;
  }
  *result = abstime;
}

size_t strlcpy(char* dst, const char* src, size_t size) {
  if (dst == nullptr || src == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  size_t srclen = std::strlen(src);
  // Must come before size - 1 is computed, which would wrap to a huge value for size 0.
  if (size == 0) return srclen;
  size_t n = srclen < size - 1 ? srclen : size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  // The full source length is returned, so a result of size or more means the text was cut:
  // "abcdef" into 4 bytes stores "abc" and returns 6.
  return srclen;
}

size_t strlcat(char* dst, const char* src, size_t size) {
  if (dst == nullptr || src == nullptr) {
    KLOG_INVALID();
    return 0;
  }
  // Only the first `size` bytes of dst are ours to read.
  size_t d = strnlen(dst, size);
  // No NUL within size bytes means there is no room to append; dst is left alone and the result is
  // at least size, which signals truncation.
  if (size <= d) return d + std::strlen(src);
  // With "ab" in a 5-byte dst and "cdef" to add, d is 2, the 3 bytes left take "cd" and a NUL, and
  // the result is 6.
  return d + strlcpy(dst + d, src, size - d);
}

// Asked for on every vnode operation and log line: each thread keeps its id
// after the first ask. A fork gives the child's thread a new id, so the
// cached ids are dropped in the child.
uint32_t current_thread(void) {
  static std::atomic<uint32_t> fork_generation{0};
  // The static initialiser registers the handler once per process, however many threads ask.
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
  });
  (void)registered;
  thread_local uint32_t tid = 0;
  thread_local uint32_t generation = 0;
  const uint32_t now = fork_generation.load(std::memory_order_relaxed);
  // Thread-local values are copied by fork, so the child's thread would go on using its parent's
  // id if the generation were not compared. A tid of 0 marks a thread that has not asked yet.
  if (tid == 0 || generation != now) {
    tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    generation = now;
  }
  return tid;
}

}  // extern "C"
