// Trace switches of the core. The table and the two switch words are plain
// words: a reader that races a mount sees the old or the new level of a pair,
// and the only effect is one line kept or dropped.
#include "kvxudfsr/trace.h"

#include <jexkern/kern_support.h>

#include <array>
#include <string>

// The host's switch tree does nothing in the mount process; the records still
// name every switch so a host that keeps them could show and change them.
struct sysctl_oid {
  const char* name;
  int32_t* word;  // null for the node
};

extern "C" {
int32_t g_kvxudfsr_fake_write = 0;
int32_t g_kvxudfsr_trace_lock_levels = 0;
int32_t g_kvxudfsr_trace_levels[KVXUDFSR_TRACE_MODULES][KVXUDFSR_TRACE_KINDS] = {
    {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1},
    {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1},
    {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1},
    {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1},
    {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}};
}

namespace {

constexpr const char* kModuleNames[KVXUDFSR_TRACE_MODULES] = {
    "cache",     "debug_malloc", "descriptors", "endian", "extent",  "fields",    "logger",
    "metadata",  "mountinfo",    "tqfsctrl",    "process", "readwrite", "sbmp",   "session",
    "time",      "trace",        "utilities",   "zorm",   "zormdev", "metacache", "vfsops",
    "vnops",     "volume_isolation", "devsupio", "avl"};
constexpr const char* kKindNames[KVXUDFSR_TRACE_KINDS] = {"controlflow", "error", "info", "warning"};

// The modules whose error and info kinds are on after start.
constexpr bool kOnAfterStart[KVXUDFSR_TRACE_MODULES] = {
    true,  false, false, false, true,  false, false, true,  false, true,  false, true, true,
    false, false, false, false, true,  true,  true,  true,  true,  false, false, false};

constexpr size_t kSwitches = 2 + KVXUDFSR_TRACE_MODULES * KVXUDFSR_TRACE_KINDS + 1;

struct Oids {
  std::array<std::string, kSwitches> names;
  std::array<sysctl_oid, kSwitches> oids;
};

// Registration order: the node, lock_levels, module by module its four kinds,
// FakeWrite last.
Oids& oids() {
  static Oids o = [] {
    Oids r;
    size_t i = 0;
    r.names[i] = "kvxudfsrtrc";
    r.oids[i++] = {nullptr, nullptr};
    r.names[i] = "lock_levels";
    r.oids[i++] = {nullptr, &g_kvxudfsr_trace_lock_levels};
    for (uint32_t m = 0; m < KVXUDFSR_TRACE_MODULES; ++m)
      for (uint32_t k = 0; k < KVXUDFSR_TRACE_KINDS; ++k) {
        r.names[i] = std::string(kModuleNames[m]) + "_" + kKindNames[k];
        r.oids[i++] = {nullptr, &g_kvxudfsr_trace_levels[m][k]};
      }
    r.names[i] = "FakeWrite";
    r.oids[i++] = {nullptr, &g_kvxudfsr_fake_write};
    for (size_t j = 0; j < kSwitches; ++j) r.oids[j].name = r.names[j].c_str();
    return r;
  }();
  return o;
}

}  // namespace

extern "C" void kvxudfsr_trace_init(void) {
  for (auto& oid : oids().oids) sysctl_register_oid(&oid);
  g_kvxudfsr_trace_lock_levels = 0;
  for (uint32_t m = 0; m < KVXUDFSR_TRACE_MODULES; ++m) {
    const int32_t on = kOnAfterStart[m] ? 1 : -1;
    g_kvxudfsr_trace_levels[m][KVXUDFSR_TRACE_CONTROLFLOW] = 65535;
    g_kvxudfsr_trace_levels[m][KVXUDFSR_TRACE_ERROR] = on;
    g_kvxudfsr_trace_levels[m][KVXUDFSR_TRACE_INFO] = on;
    g_kvxudfsr_trace_levels[m][KVXUDFSR_TRACE_WARNING] = 1;
  }
}

extern "C" void kvxudfsr_trace_term(void) {
  for (auto& oid : oids().oids) sysctl_unregister_oid(&oid);
}

extern "C" void kvxudfsr_trace_mount_init(int32_t level) {
  if (g_kvxudfsr_trace_lock_levels != 0) return;
  for (auto& kinds : g_kvxudfsr_trace_levels) {
    if (level < 0) {
      for (auto& l : kinds) l = -1;
      continue;
    }
    kinds[KVXUDFSR_TRACE_CONTROLFLOW] = level;
    kinds[KVXUDFSR_TRACE_ERROR] = level;
    kinds[KVXUDFSR_TRACE_INFO] = -1;
    kinds[KVXUDFSR_TRACE_WARNING] = -1;
  }
  g_kvxudfsr_fake_write = 0;
}

extern "C" int kvxudfsr_trace_me(uint32_t kind, int32_t level, uint32_t module) {
  if (kind >= KVXUDFSR_TRACE_KINDS || module >= KVXUDFSR_TRACE_MODULES) return 0;
  return g_kvxudfsr_trace_levels[module][kind] >= level;
}
