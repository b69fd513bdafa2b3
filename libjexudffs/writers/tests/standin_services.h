// Stand-ins for the services of the core's other subsystems that the
// writers call and that are not built yet (write-cluster buffers, track
// information, the defect report counter, the node cache's entry and parity
// helpers). The disc is a virtual drive's slot reached through the real
// driver (block buffers, drive ioctls); the services shared with the readers'
// tests (disc change, cache sync, verify, cache file) are in ../common. Nodes
// and the cartridge memory are the core's own. Each stand-in goes when the
// real one arrives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client_fixture.h"
#include "drive_services.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"

// Parity information of a file as the tests build it.
struct kvxudfsr_parity_info {
  struct kvxudfsr_extent_list extents;
};

namespace writers_test {

using udffs_test::services;

constexpr uint32_t kSector = 2048;
constexpr uint32_t kCapacity = 1u << 20;  // sectors per disc
constexpr uint32_t kNwa = 0x1400;         // next writable address of a fresh write-once slot

// The cartridge in the virtual drive and what the remaining stand-ins record.
struct World {
  std::unique_ptr<jex::driver::testing::ClientRig> rig;
  int slots = 0;
  bool write_once = true;
  int defect_refreshes = 0;
  uint32_t defect_counter = 0;  // the drive's counter as the last refresh read it
  // The last slot image exported for reading back, and what it reflects.
  std::filesystem::path exported_file;
  int exported_slot = -1;
  uint64_t exported_writes = 0;
  uint64_t exported_generation = 0;
  uint64_t image_generation = 0;  // bumped by write_sectors
};

World& world();
// A fresh cartridge in a fresh virtual drive with the driver's client
// attached and slot 0 loaded: `slots` discs, write-once ones recorded up to
// `nwa`, rewritable ones medium-formatted; attribute 1500h all zeros. The
// medium type is 0xE1 or 0xE2 unless given.
void reset_world(int slots, bool write_once, uint32_t nwa = kNwa, uint8_t medium_type = 0);
// A blank cartridge whose slot 0 the driver formats on its first mount
// (sectors of 65536 per disc), loaded, with the client attached.
void reset_formatted_world(uint8_t medium_type);
jex::sim::VirtualDrive& drive();
using udffs_test::device_vnode;

// Sector contents of the loaded (or given) slot, read back from an image
// the drive exports; zeros when never written.
std::vector<uint8_t> read_sectors(uint32_t lsn, uint32_t count, int slot = -1);
// Puts sectors straight into the slot image (setting up a disc, not a write).
void write_sectors(uint32_t lsn, const uint8_t* data, uint32_t bytes, int slot = -1);
// Writes out the stand-in write-cluster buffer (the helpers here do so
// before they look at the disc); drop forgets it.
int flush_cluster_buffer();
void drop_cluster_buffer();
// Next writable address of the loaded slot as the drive reports it.
uint32_t disc_nwa();

// What reached the drive since the cartridge was set up (or the log was
// cleared): WRITE(10) and VERIFY(10) ranges as (lba, blocks). The log does
// not say which slot was loaded; the tests write one slot each.
std::vector<std::pair<uint32_t, uint32_t>> drive_ranges(uint8_t opcode);
std::set<uint32_t> written_sectors();
std::vector<uint32_t> rewritten_sectors();  // sectors written more than once, in order
size_t drive_commands(uint8_t opcode);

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

// Nodes of the real node cache: with a parent, created in its folder as the
// file system creates files; without, a lone node (a tree's root, a file
// whose folder does not matter). free_tree frees a node with its subtree and
// its parity node.
kvxudfsr_cache_node* new_node(kvxudfsr_mount* mp, kvxudfsr_cache_node* parent, const char* name, bool dir);
void free_tree(kvxudfsr_cache_node* node);
void add_extent(kvxudfsr_extent_list* list, uint32_t len, uint32_t lbn, uint16_t part, uint32_t type = 0);

}  // namespace writers_test
