// Stand-ins for the services of the core's other subsystems and of the
// driver that the writers call (disc changes, write-cluster buffers, block
// buffers, the cache agent, cartridge memory, mount information, node-cache
// helpers). They run against an in-memory cartridge of sector images so the
// tests check real bytes. They go when the real implementations arrive.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvxudfsr/extent.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"

// Parity information of a file as the tests build it.
struct kvxudfsr_parity_info {
  struct kvxudfsr_extent_list extents;
};

namespace writers_test {

constexpr uint32_t kSector = 2048;

struct Disc {
  bool write_once = true;
  std::map<uint32_t, std::vector<uint8_t>> sectors;  // sparse, 2048 bytes each
  std::set<uint32_t> written;
  std::vector<uint32_t> rewritten;  // sectors written twice
  uint32_t nwa = 0;
  uint32_t capacity = 1u << 20;
};

struct World {
  std::vector<Disc> slots;
  int loaded = 0;
  std::vector<uint8_t> cm = std::vector<uint8_t>(KVXUDFSR_CM_RECORD_SIZE);
  std::vector<uint8_t> fscache;  // FS-management cache file
  bool fscache_deleted = false;
  int cache_write_error = 0;     // returned by the next cache writes
  int cache_agent_error = 0;     // agent's own error of the next cache writes
  std::set<uint32_t> read_errors;   // sectors that fail to read
  std::set<uint32_t> write_errors;  // sectors that fail to write
  int sync_error = 0, verify_error = 0, disc_change_error = 0;
  int attribute_read_error = 0, attribute_write_error = 0;
  int cache_check_answer = 0;     // WQDIOSCSICACHECHECK result
  uint32_t defect_nwa_shift = 0;  // blocks the defect search moves the NWA
  int syncs = 0, verifies = 0, disc_changes = 0, cache_clears = 0, reserves = 0, defect_refreshes = 0;
  int attribute_writes = 0;
  uint64_t next_unique_id = 16;
  std::vector<std::pair<uint32_t, uint32_t>> verified;  // (lsn, count)
};

World& world();
// A fresh cartridge of `slots` discs.
void reset_world(int slots, bool write_once);

// Sector contents of the loaded (or given) disc; zeros when never written.
std::vector<uint8_t> read_sectors(uint32_t lsn, uint32_t count, int slot = -1);
void write_sectors(uint32_t lsn, const uint8_t* data, uint32_t bytes, int slot = -1);

// A mount record for the tests: 2048-byte blocks, physical partition from
// sector 4096, metadata file of `meta_blocks` blocks at physical block
// `meta_start`, all lists initialised, no cache file.
struct Mount {
  explicit Mount(bool write_once = true, uint32_t meta_start = 0x200, uint32_t meta_blocks = 64);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  kvxudfsr_mount* operator->() { return &m; }
  kvxudfsr_mount* get() { return &m; }
  kvxudfsr_mount m{};
};

// Node helpers.
kvxudfsr_cache_node* new_node(kvxudfsr_mount* mp, kvxudfsr_cache_node* parent, const char* name, bool dir);
void free_tree(kvxudfsr_cache_node* node);
void add_extent(kvxudfsr_extent_list* list, uint32_t len, uint32_t lbn, uint16_t part, uint32_t type = 0);

}  // namespace writers_test
