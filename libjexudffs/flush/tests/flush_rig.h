// A mounted volume for the flush tests: the shared test volume (a cartridge
// the real driver formatted on the virtual drive, a tree written by the
// core's writers, the real cache agent), its node tree built by the core,
// and the calls a file operation makes before a flush.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "volume_fixture.h"

namespace flush_test {

// A small tree: quick to set up, still several folders deep.
jexudffs_fixtures::TreeShape small_tree();

struct Write10 {
  uint32_t lba;
  uint32_t count;
};

class FlushRig : public ::testing::Test {
 protected:
  explicit FlushRig(jexudffs_fixtures::TreeShape shape = small_tree()) : shape_(shape) {}
  void SetUp() override;
  void TearDown() override;

  // Mounts the volume as it is on the disc now (and unmounts the old record).
  void mount();
  void remount();
  // The first change of a mount opens the integrity descriptor.
  void open_session();
  // A new file or folder in `parent`, as a create or mkdir leaves it.
  kvxudfsr_cache_node* create(kvxudfsr_cache_node* parent, const std::string& name, bool dir = false);
  // Removal as the folder sees it: the node is gone from its records.
  void remove(kvxudfsr_cache_node* node);
  // The node at `path`, or null.
  kvxudfsr_cache_node* at(const std::string& path);
  // The engine as vfs sync and unmount call it.
  int flush(int policy, int close = 1);

  jex::sim::VirtualDrive& drive();
  std::vector<Write10> writes();
  // Sectors of the physical partition that the drive took more than once.
  std::vector<uint32_t> rewritten_partition_sectors();

  std::unique_ptr<jexudffs_fixtures::VolumeFixture> fx;
  kvxudfsr_mount* mp = nullptr;

 private:
  jexudffs_fixtures::TreeShape shape_;
};

}  // namespace flush_test
