// A volume for the namespace and attribute operations: the real driver on a
// virtual cartridge drive, a mount record whose node tree is built in memory
// with the node cache's own creation calls, the kernel interface's entry
// tree for the vnodes, and a stand-in user agent on its channel. The
// integrity descriptor is already open, so opening the write session only
// talks to the drive.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>
#include <jexkern/kern_vnops.h>
#include <jexkern/name_tree.h>

#include "agent_standin.h"
#include "cartridge_fixture.h"
#include "kvxudfsr/node_cache.h"

namespace vnops_test {

class VnopsTest : public drive_services_test::CartridgeTest {
 protected:
  void SetUp() override { open_volume(241, 0x02); }
  void TearDown() override;

  // A fresh volume on a cartridge of `medium` discs with volume type byte
  // `volume_type`.
  void open_volume(uint8_t medium, uint8_t volume_type);
  void close_volume();

  kvxudfsr_cache_node* root() { return mp->root_node; }
  kvxudfsr_cache_node* node_of(vnode_t vp) { return kvxudfsr_cache_get_node(vp, 0); }

  // The vnode operations as the mount program calls them.
  int lookup(vnode_t dvp, const std::string& name, vnode_t* out = nullptr, uint32_t op = LOOKUP,
             uint32_t flags = ISLASTCN | MAKEENTRY);
  int mkdir(vnode_t dvp, const std::string& name, vnode_t* out = nullptr, uint16_t mode = 0700);
  int create(vnode_t dvp, const std::string& name, vnode_t* out = nullptr, uint16_t mode = 0644);
  int remove(vnode_t dvp, vnode_t vp, const std::string& name);
  int rmdir(vnode_t dvp, vnode_t vp, const std::string& name);
  int rename(vnode_t fdvp, vnode_t fvp, const std::string& from, vnode_t tdvp, vnode_t tvp, const std::string& to);
  int getattr(vnode_t vp, vnode_attr& va, uint64_t active);
  int setattr(vnode_t vp, vnode_attr& va);
  // A chain of folders "d1/d2/..." of `depth` levels under the root; the
  // last one's vnode.
  vnode_t chain(int depth);
  // The child's vnode, failing the test when it is absent.
  vnode_t child(vnode_t dvp, const std::string& name);

  // Operation-log messages since the last clear (without the record head).
  std::vector<std::string> oplog();
  void clear_log();
  std::string mount_point();
  // A file's path as the records show it: the mount point and the path
  // from the volume root, without a doubled slash.
  std::string record_path(const std::string& from_root);

  vnode_t root_vp = nullptr;
  vfs_context ctx{};
  AgentStandIn agent;

 private:
  mount host_{};
  std::shared_ptr<Entry> devroot_;
};

// UTF-8 of `n` copies of a character.
std::string repeat(const std::string& ch, int n);

}  // namespace vnops_test
