/*
 * Checks how vnode operations are bound and called. A test installs a table of descriptor and
 * handler pairs, init_vnode_ops copies the handlers into global slots, and call_vnode_ops or a
 * wrapper such as vnode_blockmap passes an argument record to the slot. The handlers here note
 * their names in a shared list, so a test can tell which ones ran and in what order. Slots are
 * global and keep their values between tests until the next init_vnode_ops.
 */
#include <gtest/gtest.h>

#include <vector>

#include "jexkern/kernel_if.h"

// Stands in for the core's table, which init_vnode_ops binds by name.
extern "C" {
struct vnodeopv_desc kvxudfsr_vnodeop_opv_desc = {nullptr, nullptr};
}

namespace {

std::vector<const char*> g_calls;

int getattr_first(void* ap) {
  g_calls.push_back("getattr_first");
  auto* a = static_cast<vnop_getattr_args*>(ap);
  // Written through the record's pointer, so the test can see that its own attribute structure
  // reached the handler.
  a->a_vap->va_supported = VNODE_ATTR_va_type;
  return 0;
}
int getattr_second(void*) {
  g_calls.push_back("getattr_second");
  return 0;
}
int lookup_enoent(void*) {
  g_calls.push_back("lookup");
  return 2;
}
// Looks at the record that vnode_blockmap builds from plain arguments, then answers through its
// two output pointers.
int blockmap(void* ap) {
  g_calls.push_back("blockmap");
  auto* a = static_cast<vnop_blockmap_args*>(ap);
  EXPECT_EQ(a->a_foffset, 0x12345);
  EXPECT_EQ(a->a_size, 65536u);
  EXPECT_EQ(a->a_flags, static_cast<int32_t>(JEXKERN_BLOCKMAP_CLUSTER_WRITE));
  EXPECT_EQ(a->a_poff, nullptr);
  EXPECT_EQ(vfs_context_pid(a->a_context), 77);
  *a->a_bpn = 4096 + 8;
  *a->a_run = 2048 * 3;
  return 0;
}
int fsync_op(void* ap) {
  g_calls.push_back("fsync");
  // The result depends on the wait flag, so the caller can tell from 0 or 5 which value arrived.
  return static_cast<vnop_fsync_args*>(ap)->a_waitfor == 1 ? 0 : 5;
}

class VnodeVector : public ::testing::Test {
 protected:
  void install(std::vector<vnodeopv_entry_desc> entries) {
    // The global descriptor keeps a bare pointer to this array, so the entries live in the fixture
    // and not in the parameter.
    entries_ = std::move(entries);
    // The null pair ends the table. It must be added before data() is taken, since growing the
    // vector may move the array.
    entries_.push_back({nullptr, nullptr});
    kvxudfsr_vnodeop_opv_desc.opv_desc_ops = entries_.data();
    init_vnode_ops();
  }
  void SetUp() override { g_calls.clear(); }
  // The entries die with the fixture; the global must not go on pointing at them.
  void TearDown() override { kvxudfsr_vnodeop_opv_desc.opv_desc_ops = nullptr; }

  std::vector<vnodeopv_entry_desc> entries_;
  // Any non-null pointer serves as a vnode for the dispatch itself.
  vnode_t vp = reinterpret_cast<vnode_t>(&entries_);
};

TEST_F(VnodeVector, DispatchesToTheTableFirstListingWins) {
  install({
      {&vnop_default_desc, vn_default_error},
      {&vnop_getattr_desc, getattr_first},
      {&vnop_lookup_desc, lookup_enoent},
      {&vnop_getattr_desc, getattr_second},
      {&vnop_pathconf_desc, getattr_second},  // listed but never bound by this host
  });
  // Getattr is listed twice and the earlier handler stays bound; the default entry ahead of it
  // does not take the slot.
  EXPECT_EQ(vnop_getattr_slot, &getattr_first);
  EXPECT_EQ(vnop_lookup_slot, &lookup_enoent);

  vnode_attr va{};
  vfs_context ctx{1};
  vnop_getattr_args ga{&vnop_getattr_desc, vp, &va, &ctx};
  EXPECT_EQ(call_vnode_ops(vnop_getattr_slot, &ga, "getattr"), 0);
  EXPECT_EQ(va.va_supported, VNODE_ATTR_va_type);

  vnode_t out = nullptr;
  vnop_lookup_args la{&vnop_lookup_desc, vp, &out, nullptr, &ctx};
  EXPECT_EQ(call_vnode_ops(vnop_lookup_slot, &la, "lookup"), 2);
  EXPECT_EQ(g_calls, (std::vector<const char*>{"getattr_first", "lookup"}));
}

TEST_F(VnodeVector, MissingOperationsStayNullAndAreNotCalled) {
  // An operation listed with a null handler, as read is here, ends up like one that is not listed.
  install({{&vnop_getattr_desc, getattr_first}, {&vnop_read_desc, nullptr}});
  for (vnop_fn_t slot : {vnop_setattr_slot, vnop_mkdir_slot, vnop_readdir_slot, vnop_open_slot,
                         vnop_create_slot, vnop_close_slot, vnop_read_slot, vnop_write_slot,
                         vnop_lookup_slot, vnop_rename_slot, vnop_remove_slot, vnop_rmdir_slot,
                         vnop_fsync_slot, vnop_ioctl_slot, vnop_blockmap_slot, vnop_inactive_slot,
                         vnop_reclaim_slot, vnop_statfs_slot, vnop_symlink_slot,
                         vnop_readlink_slot}) {
    EXPECT_EQ(slot, nullptr);
  }
  vnop_readlink_args ra{&vnop_readlink_desc, vp, nullptr, nullptr};
  // A null slot is answered with 95 by the dispatcher, so callers need no check of their own.
  EXPECT_EQ(call_vnode_ops(vnop_readlink_slot, &ra, "readlink"), 95);

  // A new table replaces the old bindings.
  install({{&vnop_lookup_desc, lookup_enoent}});
  EXPECT_EQ(vnop_getattr_slot, nullptr);
  EXPECT_EQ(vnop_lookup_slot, &lookup_enoent);

  // Without a table, binding again still clears the slots left by the previous one.
  kvxudfsr_vnodeop_opv_desc.opv_desc_ops = nullptr;
  init_vnode_ops();
  EXPECT_EQ(vnop_lookup_slot, nullptr);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(VnodeVector, DispatchesToStubs) {
  install({{&vnop_inactive_desc, vn_default_error}, {&vnop_reclaim_desc, vn_default_error}});
  vfs_context ctx{1};
  vnop_inactive_args ia{&vnop_inactive_desc, vp, &ctx};
  EXPECT_EQ(call_vnode_ops(vnop_inactive_slot, &ia, "inactive"), 0);
  vnop_reclaim_args ra{&vnop_reclaim_desc, vp, &ctx};
  EXPECT_EQ(call_vnode_ops(vnop_reclaim_slot, &ra, "reclaim"), 0);
}

TEST_F(VnodeVector, BlockmapAndFsyncBuildTheirRecords) {
  install({{&vnop_blockmap_desc, blockmap}, {&vnop_fsync_desc, fsync_op}});
  vfs_context ctx{77};
  // Starting values that the handler never returns show that both fields were filled: 4096 + 8 =
  // 4104 and 2048 * 3 = 6144.
  blockmap_result r{-5, -5};
  ASSERT_EQ(vnode_blockmap(vp, 0x12345, 65536, static_cast<int>(JEXKERN_BLOCKMAP_CLUSTER_WRITE),
                           &r, &ctx),
            0);
  EXPECT_EQ(r.bpn, 4104);
  EXPECT_EQ(r.run, 6144);
  EXPECT_EQ(VNOP_FSYNC(vp, 1, &ctx), 0);
  EXPECT_EQ(VNOP_FSYNC(vp, 0, &ctx), 5);

  // Missing arguments give 22 although handlers are bound; the call list below shows that these
  // three calls reached none of them.
  EXPECT_EQ(vnode_blockmap(nullptr, 0, 1, 0, &r, &ctx), 22);
  EXPECT_EQ(vnode_blockmap(vp, 0, 1, 0, nullptr, &ctx), 22);
  EXPECT_EQ(VNOP_FSYNC(vp, 1, nullptr), 22);
  EXPECT_EQ(g_calls, (std::vector<const char*>{"blockmap", "fsync", "fsync"}));

  install({});
  EXPECT_EQ(vnode_blockmap(vp, 0, 1, 0, &r, &ctx), 95);
  EXPECT_EQ(VNOP_FSYNC(vp, 1, &ctx), 95);
}

TEST(Stubs, NameCacheNeverHitsAndLeavesItsOutputAlone) {
  // A recognisable value that is never dereferenced: a lookup that wrote even null to its output
  // would be noticed.
  vnode_t sentinel = reinterpret_cast<vnode_t>(0x5);
  vnode_t out = sentinel;
  EXPECT_EQ(cache_lookup(nullptr, &out, nullptr), 0);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(vcount(nullptr), 1);
  EXPECT_EQ(vnode_getwithvid(nullptr, 3), 0);
}

}  // namespace
