#include "jex/platform/self.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace jex::platform {
namespace {

// -1: not asked yet in this process.
std::atomic<long long> g_pid{-1};
std::atomic<long long> g_euid{-1};
std::atomic<long long> g_egid{-1};

void forget_in_child() {
  g_pid.store(-1, std::memory_order_relaxed);
  g_euid.store(-1, std::memory_order_relaxed);
  g_egid.store(-1, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any thread runs: a
// registration on first use was a guarded static, and a fork while another
// thread was inside it left the child waiting on that guard for ever.
[[maybe_unused]] const int g_watching = ::pthread_atfork(nullptr, nullptr, forget_in_child);

template <typename T, typename Ask>
T once(std::atomic<long long>& slot, Ask ask) {
  long long v = slot.load(std::memory_order_relaxed);
  if (v >= 0) return static_cast<T>(v);
  const T got = ask();
  slot.store(static_cast<long long>(got), std::memory_order_relaxed);
  return got;
}

}  // namespace

pid_t self_pid() { return once<pid_t>(g_pid, [] { return ::getpid(); }); }

uid_t self_euid() { return once<uid_t>(g_euid, [] { return ::geteuid(); }); }

gid_t self_egid() { return once<gid_t>(g_egid, [] { return ::getegid(); }); }

}  // namespace jex::platform
