// A mount record whose nodes are built in memory, over the real driver on a
// virtual drive, with the user-agent channel served by the stand-in agent.
#pragma once

#include <gtest/gtest.h>

#include <jexkern/kern_uio.h>
#include <jexkern/kern_vfs.h>
#include <jexkern/kern_vnode.h>
#include <jexkern/kern_vnops.h>

#include <memory>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/zorm_client.h"
#include "node_fixture.h"
#include "standin_user_agent.h"

namespace vnops_test {

constexpr uint32_t kBlock = 2048;
// Sector of logical block 0 of the physical partition.
constexpr uint32_t kFirstLsn = 4096;
// Process id of the callers: neither the mounting process nor the agent.
constexpr int kCallerPid = 424242;

class VnopsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Rewritable unless a test needs the write-once discs.
  virtual uint8_t medium() const { return 0xE2; }

  kvxudfsr_mount* mp() { return vol->mp(); }
  kvxudfsr_cache_node* root() { return vol->root(); }
  vfs_context* ctx() { return &ctx_; }

  // A regular file with `allocated` bytes of extents at logical block `lbn`
  // (type 0 recorded or 1 allocated only) and information length `size`.
  kvxudfsr_cache_node* file(kvxudfsr_cache_node* dir, const std::string& name, uint64_t size = 0,
                            uint32_t lbn = 0, uint64_t allocated = 0, uint32_t type = 0);
  vnode_t vnode_of(kvxudfsr_cache_node* node);

  int open(vnode_t vp, int mode);
  int close(vnode_t vp, int mode);
  int read(vnode_t vp, uint64_t offset, std::string* out, size_t length, int ioflag = 0);
  int write(vnode_t vp, uint64_t offset, const std::string& data, int ioflag = 0, int64_t* resid = nullptr);

  std::string pattern(size_t n, int seed) const;

  std::unique_ptr<jex::driver::testing::ClientRig> rig;
  std::unique_ptr<node_test::Volume> vol;
  std::unique_ptr<jex::testing::StandinUserAgent> agent;
  vfs_context ctx_{kCallerPid};
};

}  // namespace vnops_test
