/*
 * Drives a kernel-style UDF mount over a virtual drive so that flush tests can change the node
 * tree, flush it and inspect what reached the disc. Setup builds the fixture volume, mounts it and
 * empties the command log. A test then opens the session, edits nodes through the cache calls and
 * runs the flush engine. Results are judged from the logged write commands or by mounting again
 * and looking paths up in the rebuilt tree.
 */
#include "flush_rig.h"

#include <cstdlib>
#include <cstring>

#include <jex/sim/virtual_drive.h>
#include <jexkern/kern_utf8.h>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/drive_services.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "kvxudfsr/volume.h"

namespace flush_test {

namespace {
constexpr uint8_t kWrite10 = 0x2A;

// Names go through the kernel interface's iconv handles, which the mount
// program opens at start.
class IconvEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(stub_iconv_open(), 0); }
  void TearDown() override { stub_iconv_close(); }
};
[[maybe_unused]] ::testing::Environment* const kIconv = ::testing::AddGlobalTestEnvironment(new IconvEnvironment);

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
}  // namespace

jexudffs_fixtures::TreeShape small_tree() {
  jexudffs_fixtures::TreeShape s;
  s.levels = 2;
  s.dirs_per_dir = 2;
  s.files_per_dir = 3;
  s.chained_files = 1;
  s.chained_extents = 200;
  // Room for the write resources a flush asks for.
  s.capacity = 0x80000;
  return s;
}

void FlushRig::SetUp() {
  fx = std::make_unique<jexudffs_fixtures::VolumeFixture>(0xE1, shape_);
  ASSERT_TRUE(fx->ok());
  ASSERT_NO_FATAL_FAILURE(mount());
  // Commands sent while formatting and mounting are dropped here, so writes() starts from the
  // test's own; a later remount() does not clear the log.
  drive().clear_command_log();
}

void FlushRig::TearDown() {
  // Setup may have stopped early, hence the null check. The mount is released while the fixture
  // that made it still exists.
  if (fx) fx->release_mount();
  mp = nullptr;
  fx.reset();
}

void FlushRig::mount() {
  if (mp) fx->release_mount();
  mp = fx->mount();
  ASSERT_NE(mp, nullptr);
  const int err = kvxudfsr_cache_init(mp, nullptr, 0, 0);
  ASSERT_TRUE(err == 0 || err == EROFS) << err;
  ASSERT_NE(mp->root_node, nullptr);
  // The cartridge memory as the volume mount reads and records it.
  int read_only_needed = 0;
  ASSERT_EQ(kvxudfsr_read_write_attribute_for_mount(mp, &read_only_needed, nullptr), 0);
  ASSERT_EQ(read_only_needed, 0);
  mp->mounting = 0;
  if (mp->sectors_per_cluster == 0) {
    ASSERT_EQ(kvxudfsr_init_clusters(mp), 0);
  }
}

void FlushRig::remount() { mount(); }

void FlushRig::open_session() {
  ASSERT_EQ(kvxudfsr_set_lvid_integrity_type(mp, UDF_LVID_INTEGRITY_OPEN, UDF_LVID_INTEGRITY_CLOSE, nullptr), 0);
}

kvxudfsr_cache_node* FlushRig::create(kvxudfsr_cache_node* parent, const std::string& name, bool dir) {
  kvxudfsr_cache_node* n = nullptr;
  int discarded = 0;
  char* copy = strdup(name.c_str());
  const int err = kvxudfsr_cache_create_udf_node(parent, copy, name.size(), 1, dir ? UDF_FILE_CHAR_DIR : 0,
                                                 dir ? 0777 : 0666, &n, 0, &discarded);
  EXPECT_EQ(err, 0) << name;
  if (err || !n) return nullptr;
  kvxudfsr_cache_unlock_node(n);
  // Only an unset kind becomes 1, so the 2 that remove() leaves on the same folder is kept.
  if (parent->dir_change_kind == 0) parent->dir_change_kind = 1;
  return n;
}

// The node stays linked in its parent's list and at() skips it by status. It needs a parent, which
// is dereferenced unchecked.
void FlushRig::remove(kvxudfsr_cache_node* node) {
  node->status = KVXUDFSR_NODE_STATUS_INACTIVE;
  node->parent->cache_dirty = 1;
  node->parent->dir_change_kind = 2;
}

kvxudfsr_cache_node* FlushRig::at(const std::string& path) {
  // By the folders' child lists, as the tree construction left them.
  kvxudfsr_cache_node* cur = mp->root_node;
  // For "/d/f0" the slashes are skipped and "d", then "f0", are matched; an empty path or "/"
  // gives the root, and a missing component ends the walk with null.
  size_t p = 0;
  while (cur && p < path.size()) {
    if (path[p] == '/') {
      ++p;
      continue;
    }
    const size_t end = path.find('/', p);
    const std::string name = path.substr(p, end == std::string::npos ? std::string::npos : end - p);
    p = end == std::string::npos ? path.size() : end;
    kvxudfsr_cache_node* found = nullptr;
    for (auto* c = TAILQ_FIRST(&cur->uid_list); c && !found; c = TAILQ_NEXT(c, uid_list_link))
      if (c->status != KVXUDFSR_NODE_STATUS_INACTIVE && c->vfs_name && name == c->vfs_name) found = c;
    cur = found;
  }
  return cur;
}

int FlushRig::flush(int policy, int close) {
  mp->flushPolicy = policy;
  return kvxudfsr_flush_metadata_and_descriptor(mp, KVXUDFSR_FLUSH_WAIT | KVXUDFSR_FLUSH_SKIP_VNODES, close, 0,
                                                nullptr, 0);
}

jex::sim::VirtualDrive& FlushRig::drive() { return fx->drive(); }

std::vector<Write10> FlushRig::writes() {
  std::vector<Write10> out;
  // In a WRITE(10) block, bytes 2-5 hold the address and 7-8 the sector count, both big-endian: 00
  // 00 01 20 and 00 10 give sector 288, count 16.
  for (const auto& cdb : drive().command_log())
    if (cdb.size() >= 10 && cdb[0] == kWrite10) out.push_back({be32(&cdb[2]), uint32_t{cdb[7]} << 8 | cdb[8]});
  return out;
}

std::vector<uint32_t> FlushRig::rewritten_partition_sectors() {
  // A sector is reported when its count reaches exactly 2, so a third write adds no duplicate.
  // Writes of 16 sectors at 1000 and 1008 report 1008 to 1015, if the partition starts at or below
  // 1008.
  std::map<uint32_t, int> seen;
  std::vector<uint32_t> twice;
  for (const Write10& w : writes())
    for (uint32_t s = w.lba; s < w.lba + w.count; ++s)
      if (s >= mp->first_physical_lsn && ++seen[s] == 2) twice.push_back(s);
  return twice;
}

}  // namespace flush_test
