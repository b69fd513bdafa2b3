// Process identity and access checks: who is calling, whether it may act
// with privileged rights, and the permission-bit mapping.
#include "kvxudfsr/process.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <jexkern/kern_proc.h>
#include <jexkern/kern_support.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jex/platform/paths.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/trace.h"
#include "log.h"
#include "jex/platform/self.h"

using namespace kvxudfsr;

namespace {

constexpr int kNameSize = 128;

// --- Provider -------------------------------------------------------------

void default_name(int pid, char* buf, int size) { proc_name(pid, buf, size); }

int default_exists(int pid) {
  // The calling process is alive and no zombie: no need to read /proc for
  // it, which the privileged-mode checks of every request of the agents
  // (threads of this process) would do.
  if (pid > 0 && pid == jex::platform::self_pid()) return 1;
  proc_t p = proc_find(pid);
  if (p == nullptr) return 0;
  const int exiting = proc_exiting(p);
  proc_rele(p);
  return exiting == 0;
}

// The effective user id from the "Uid:" line of /proc/<pid>/status.
int default_uid(int pid, uid_t* uid) {
  if (pid <= 0 || uid == nullptr) return -1;
  char rel[64];
  std::snprintf(rel, sizeof rel, "/proc/%d/status", pid);
  const std::string path = jex::platform::host_path(rel);
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  char line[256];
  int rc = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
      *uid = static_cast<uid_t>(effective);
      rc = 0;
      break;
    }
  }
  std::fclose(f);
  return rc;
}

std::atomic<void (*)(int, char*, int)> g_name{default_name};
std::atomic<int (*)(int)> g_exists{default_exists};
std::atomic<int (*)(int, uid_t*)> g_uid{default_uid};

// --- Agent threads ----------------------------------------------------------

// One slot per registered thread: agent in the high word, thread id in the
// low word; 0 is free. Read without a lock by every locking thread.
std::atomic<uint64_t> g_agent_threads[KVXUDFSR_AGENT_THREADS_MAX];

uint64_t agent_slot(uint32_t agent, uint32_t tid) { return uint64_t{agent} << 32 | tid; }

bool known_agent(uint32_t agent) { return agent == KVXUDFSR_AGENT_USER || agent == KVXUDFSR_AGENT_CACHE; }

// --- Name lists -------------------------------------------------------------

constexpr const char* kBackgroundReaders[] = {"virusbarrierb",    "virusbarriers", "fseventsd", "VShieldScanner",
                                              "VShieldScanManag", "iCoreService",  "kav"};
constexpr const char* kAntiVirus[] = {"virusbarrierb",    "virusbarriers", "VShieldScanner",
                                      "VShieldScanManag", "iCoreService",  "kav"};
constexpr const char* kBlocked[] = {"VShieldScanner", "VShieldScanManag", "virusbarrierb", "virusbarriers"};
constexpr const char* kUserAgent[] = {"JEXUserAgent"};

template <size_t N>
int32_t name_matches(int pid, const char* const (&list)[N], bool log_name, const char* function) {
  char name[kNameSize] = {};
  kvxudfsr_process_name(pid, name, sizeof name);
  if (log_name) KVX_LOG_AS(function, __LINE__, kInfo, kModFs, "process is called: %s\n", name);
  for (size_t i = 0; i < N; ++i) {
    if (strcasecmp(name, list[i]) == 0) {
      KVX_LOG_AS(function, __LINE__, kInfo, kModFs, "process matches: %d\n", static_cast<int>(i));
      return 1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

void kvxudfsr_set_process_provider(const struct kvxudfsr_process_provider* provider) {
  g_name = provider && provider->name ? provider->name : default_name;
  g_exists = provider && provider->exists ? provider->exists : default_exists;
  g_uid = provider && provider->uid ? provider->uid : default_uid;
}

void kvxudfsr_process_name(int pid, char* buf, int size) {
  if (buf == nullptr || size <= 0) return;
  std::memset(buf, 0, static_cast<size_t>(size));
  g_name.load()(pid, buf, size);
  buf[size - 1] = '\0';
}

int kvxudfsr_process_uid(int pid, uid_t* uid) {
  if (uid == nullptr) return -1;
  return g_uid.load()(pid, uid);
}

int kvxudfsr_process_register_agent_thread(uint32_t agent, uint32_t tid) {
  if (!known_agent(agent) || tid == 0) return EINVAL;
  const uint64_t want = agent_slot(agent, tid);
  for (auto& slot : g_agent_threads)
    if (slot.load() == want) return 0;
  for (auto& slot : g_agent_threads) {
    uint64_t expected = 0;
    if (slot.compare_exchange_strong(expected, want)) return 0;
  }
  KVX_LOG(kErr, kModJexc, "agent thread table full (agent=%u tid=%08x)\n", agent, tid);
  return ENOSPC;
}

void kvxudfsr_process_unregister_agent_thread(uint32_t agent, uint32_t tid) {
  const uint64_t want = agent_slot(agent, tid);
  for (auto& slot : g_agent_threads) {
    uint64_t expected = want;
    slot.compare_exchange_strong(expected, 0);
  }
}

int kvxudfsr_is_agent_thread(uint32_t agent, uint32_t tid) {
  if (tid == 0) return 0;
  for (const auto& slot : g_agent_threads) {
    const uint64_t v = slot.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(v) != tid) continue;
    if (agent == 0 || static_cast<uint32_t>(v >> 32) == agent) return 1;
  }
  return 0;
}

int kvxudfsr_current_thread_is_agent(uint32_t agent) { return kvxudfsr_is_agent_thread(agent, current_thread()); }

int32_t kvxudfsr_is_process_existing(int pid) {
  KVX_LOG(kInfo, kModFs, "pid=%08x", pid);
  const int32_t existing = g_exists.load()(pid) ? 1 : 0;
  KVX_LOG(kInfo, kModFs, "existing=%d\n", existing);
  return existing;
}

namespace {

uint64_t read_start_time(int pid) {
  char rel[64];
  std::snprintf(rel, sizeof rel, "/proc/%d/stat", pid);
  FILE* f = std::fopen(jex::platform::host_path(rel).c_str(), "re");
  if (f == nullptr) return 0;
  char line[1024] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // The name in parentheses may hold spaces; the fields count from its end.
  const char* p = got ? std::strrchr(line, ')') : nullptr;
  if (p == nullptr) return 0;
  unsigned long long start = 0;
  // state, then fields 4-21, then the start time (field 22).
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &start) != 1)
    return 0;
  return start;
}

// Our own process is asked about on every privileged request and every
// attribute read of the agent; its start time never changes. Kept by pid,
// so a forked child reads its own.
std::atomic<int> g_self_pid{0};
std::atomic<uint64_t> g_self_start{0};

}  // namespace

uint64_t kvxudfsr_process_start_time(int pid) {
  if (pid <= 0) return 0;
  if (pid != jex::platform::self_pid()) return read_start_time(pid);
  if (g_self_pid.load(std::memory_order_acquire) == pid) return g_self_start.load(std::memory_order_relaxed);
  const uint64_t start = read_start_time(pid);
  if (start != 0) {
    g_self_start.store(start, std::memory_order_relaxed);
    g_self_pid.store(pid, std::memory_order_release);
  }
  return start;
}

int32_t kvxudfsr_same_process(int pid, uint64_t start) {
  if (pid <= 0) return 0;
  return start == 0 || kvxudfsr_process_start_time(pid) == start ? 1 : 0;
}

int32_t kvxudfsr_privileged_holder_exists(struct kvxudfsr_mount* kvxudfsrmp) {
  if (kvxudfsrmp == nullptr || kvxudfsr_privileged_pid_of(kvxudfsrmp) == 0) return 0;
  const int pid = kvxudfsr_privileged_pid_of(kvxudfsrmp);
  return kvxudfsr_is_process_existing(pid) && kvxudfsr_same_process(pid, kvxudfsr_privileged_start_of(kvxudfsrmp));
}

int32_t kvxudfsr_is_privileged_process(struct kvxudfsr_mount* kvxudfsrmp, int pid) {
  if (kvxudfsrmp == nullptr || pid != kvxudfsr_privileged_pid_of(kvxudfsrmp)) return 0;
  return kvxudfsr_same_process(pid, kvxudfsr_privileged_start_of(kvxudfsrmp));
}

int32_t kvxudfsr_caller_may_modify(int pid) {
  // The agents are threads of this process, which runs as root.
  if (pid == jex::platform::self_pid()) return jex::platform::self_euid() == 0;
  uid_t uid = 0;
  if (g_uid.load()(pid, &uid) != 0) return 0;
  return uid == 0;
}

int32_t kvxudfsr_check_privileged_access(struct kvxudfsr_mount* kvxudfsrmp, int pid) {
  if (kvxudfsrmp == nullptr) return 0;
  const int32_t owner = kvxudfsr_privileged_pid_of(kvxudfsrmp);
  if (owner == 0) return 0;
  // Privileged mode ends with its owner; a later process with its id is
  // someone else.
  if (!kvxudfsr_privileged_holder_exists(kvxudfsrmp) && kvxudfsr_privileged_mode_of(kvxudfsrmp) != 0) {
    __atomic_store_n(&kvxudfsrmp->privileged_mode, 0, __ATOMIC_RELEASE);
    return 0;
  }
  if (!kvxudfsr_is_privileged_process(kvxudfsrmp, pid) || kvxudfsr_privileged_mode_of(kvxudfsrmp) == 0) return 0;
  // Privileged rights change the volume: root callers only.
  if (!kvxudfsr_caller_may_modify(pid)) {
    KVX_LOG(kErr, kModJexc, "privileged access refused to a non-root process (pid=%d)\n", pid);
    return 0;
  }
  return 1;
}

int32_t kvxudfsr_perm_udf2unix(uint32_t udf) {
  // Each class of five UDF bits keeps its low three (execute, write, read).
  const uint32_t other = udf & 07, group = (udf >> 5) & 07, owner = (udf >> 10) & 07;
  return static_cast<int32_t>(owner << 6 | group << 3 | other);
}

uint32_t kvxudfsr_perm_unix2udf(mode_t unix_permissions) {
  KVX_LOG(kInfo, kModFs, "unix_perm=%04o", static_cast<unsigned>(unix_permissions));
  // A write bit also grants changing attributes and deleting.
  auto cls = [](uint32_t rwx) { return (rwx & 07) | ((rwx & 02) ? 030u : 0u); };
  const uint32_t m = static_cast<uint32_t>(unix_permissions);
  const uint32_t udf = cls(m) | cls(m >> 3) << 5 | cls(m >> 6) << 10;
  KVX_LOG(kDebg, kModFs, "UDF perm=%08x\n", udf);
  return udf;
}

int32_t kvxudfsr_process_can_read_udf(struct kvxudfsr_mount*, int pid) {
  return name_matches(pid, kBackgroundReaders, true, __func__);
}

int32_t kvxudfsr_process_anti_virus_check(struct kvxudfsr_mount*, int pid) {
  return name_matches(pid, kAntiVirus, true, __func__);
}

int32_t kvxudfsr_process_block(void*, int pid) { return name_matches(pid, kBlocked, false, __func__); }

int32_t kvxudfsr_user_layer_block(void*, int pid) {
  // The agent's requests come from its own threads inside this process,
  // whose name is the mount program's.
  if (kvxudfsr_current_thread_is_agent(KVXUDFSR_AGENT_USER)) return 1;
  return name_matches(pid, kUserAgent, false, __func__);
}

}  // extern "C"
