// Module start and stop: registration of "jexudf" with both tables through
// the kernel interface, and the teardown of every failure path.
#include <gtest/gtest.h>

#include <cstring>

#include "core_env.h"
#include "kvxudfsr/trace.h"
#include "kvxudfsr/vfsops.h"

using core_test::faults;
using core_test::log_text;

namespace {

// Each test starts the module itself if it needs it; the fixture only makes sure that nothing
// stays loaded for the next one.
class ModuleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Faults go first: with fsremove still set, the stop below would fail again and leave the
    // module registered.
    faults() = core_test::Faults{};
    // Either global shows that there is something left to stop. After a failed start or a
    // completed stop both are clear and the call is skipped.
    if (g_kvxudfsr_fs_registered || g_kvxudfsr_malloc_tag) com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr);
  }
};

TEST_F(ModuleTest, StartRegistersJexudfWithBothTablesAndStopRemovesIt) {
  ASSERT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), 0);
  EXPECT_NE(g_kvxudfsr_malloc_tag, nullptr);
  EXPECT_NE(g_kvxudfsr_lock_grp, nullptr);
  EXPECT_EQ(g_kvxudfsr_fs_registered, 1);

  // The vfs_fsadd wrapper noted this pointer, so the checks see exactly what start handed to the
  // kernel interface.
  const vfs_fsentry* e = faults().registered;
  ASSERT_EQ(e, &kvxudfsr_fsentry);
  EXPECT_EQ(e->vfe_vfsops, &kvxudfsr_vfsops);
  EXPECT_EQ(e->vfe_vopcnt, 1);
  // An ASSERT, because the next lines read through the pointer. One table is counted, and a null
  // follows it in the array.
  ASSERT_NE(e->vfe_opvdescs, nullptr);
  EXPECT_EQ(e->vfe_opvdescs[0], &kvxudfsr_vnodeop_opv_desc);
  EXPECT_EQ(e->vfe_opvdescs[1], nullptr);
  EXPECT_EQ(e->vfe_fstypenum, 0);
  EXPECT_STREQ(e->vfe_fsname, "jexudf");
  EXPECT_EQ(e->vfe_flags, 0x13bu);

  EXPECT_EQ(com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr), 0);
  // The counter is reset before each test, so 1 means that this stop made a single removal call.
  EXPECT_EQ(faults().fsremove_calls, 1);
  EXPECT_EQ(g_kvxudfsr_fs_registered, 0);
  EXPECT_EQ(g_kvxudfsr_malloc_tag, nullptr);
  EXPECT_EQ(g_kvxudfsr_lock_grp, nullptr);
  EXPECT_EQ(g_kvxudfsr_lock_grp_attr, nullptr);
  EXPECT_NE(log_text().find("Release OSMalloc tag"), std::string::npos);
}

// Reads the static table without starting the module. The slots expected to be null are as much a
// part of the check as the filled ones: a handler that appears there fails the test.
TEST_F(ModuleTest, VfsTableHoldsTheHandlersInTheirSlots) {
  const vfsops& t = kvxudfsr_vfsops;
  EXPECT_EQ(t.vfs_mount, kvxudfsr_vfsop_mount);
  EXPECT_EQ(t.vfs_start, kvxudfsr_vfsop_start);
  EXPECT_EQ(t.vfs_unmount, kvxudfsr_vfsop_unmount);
  EXPECT_EQ(t.vfs_root, kvxudfsr_vfsop_root);
  EXPECT_EQ(t.vfs_quotactl, nullptr);
  EXPECT_EQ(t.vfs_getattr, kvxudfsr_vfsop_getattr);
  EXPECT_EQ(t.vfs_sync, kvxudfsr_vfsop_sync);
  EXPECT_EQ(t.vfs_vget, nullptr);
  EXPECT_EQ(t.vfs_fhtovp, nullptr);
  EXPECT_EQ(t.vfs_vptofh, nullptr);
  EXPECT_EQ(t.vfs_init, nullptr);
  EXPECT_EQ(t.vfs_sysctl, nullptr);
  EXPECT_EQ(t.vfs_setattr, kvxudfsr_vfsop_setattr);
  for (void* slot : t.vfs_reserved) EXPECT_EQ(slot, nullptr);
}

// The host binds its 21 operations from the table by descriptor address.
TEST_F(ModuleTest, HostDispatchIsFilledFromTheVnodeTable) {
  // Fills the host's slots from the vnode table; the module need not be started for it.
  init_vnode_ops();
  struct Bound {
    // Slot and handler are compared as bare addresses, so their function types need not match.
    vnop_fn_t slot;
    void* handler;
  };
  const Bound bound[] = {
      {vnop_setattr_slot, reinterpret_cast<void*>(kvxudfsr_vnop_setattr)},
      {vnop_getattr_slot, reinterpret_cast<void*>(kvxudfsr_vnop_getattr)},
      {vnop_mkdir_slot, reinterpret_cast<void*>(kvxudfsr_vnop_mkdir)},
      {vnop_readdir_slot, reinterpret_cast<void*>(kvxudfsr_vnop_readdir)},
      {vnop_open_slot, reinterpret_cast<void*>(kvxudfsr_vnop_open)},
      {vnop_create_slot, reinterpret_cast<void*>(kvxudfsr_vnop_create)},
      {vnop_close_slot, reinterpret_cast<void*>(kvxudfsr_vnop_close)},
      {vnop_read_slot, reinterpret_cast<void*>(kvxudfsr_vnop_read)},
      {vnop_write_slot, reinterpret_cast<void*>(kvxudfsr_vnop_write)},
      {vnop_lookup_slot, reinterpret_cast<void*>(kvxudfsr_vnop_lookup)},
      {vnop_rename_slot, reinterpret_cast<void*>(kvxudfsr_vnop_rename)},
      {vnop_remove_slot, reinterpret_cast<void*>(kvxudfsr_vnop_remove)},
      {vnop_rmdir_slot, reinterpret_cast<void*>(kvxudfsr_vnop_rmdir)},
      {vnop_fsync_slot, reinterpret_cast<void*>(kvxudfsr_vnop_fsync)},
      {vnop_ioctl_slot, reinterpret_cast<void*>(kvxudfsr_vnop_ioctl)},
      {vnop_blockmap_slot, reinterpret_cast<void*>(kvxudfsr_vnop_blockmap)},
      {vnop_inactive_slot, reinterpret_cast<void*>(kvxudfsr_vnop_inactive)},
      {vnop_reclaim_slot, reinterpret_cast<void*>(kvxudfsr_vnop_reclaim)},
      {vnop_statfs_slot, reinterpret_cast<void*>(kvxudfsr_vnop_statfs)},
      {vnop_symlink_slot, reinterpret_cast<void*>(kvxudfsr_vnop_symlink)},
      {vnop_readlink_slot, reinterpret_cast<void*>(kvxudfsr_vnop_readlink)},
  };
  // A handler bound to the wrong operation shows up here, as each slot is compared with its own
  // handler.
  for (const auto& b : bound) EXPECT_EQ(reinterpret_cast<void*>(b.slot), b.handler);

  // The list: default first, 27 operations, a closing pair of nulls.
  const vnodeopv_entry_desc* list = kvxudfsr_vnodeop_opv_desc.opv_desc_ops;
  EXPECT_EQ(kvxudfsr_vnodeop_opv_desc.opv_desc_vector_p, &kvxudfsr_vnodeop_p);
  EXPECT_EQ(list[0].opve_op, &vnop_default_desc);
  EXPECT_EQ(reinterpret_cast<void*>(list[0].opve_impl), reinterpret_cast<void*>(vn_default_error));
  // Index 0 is the default and 1 to 27 are the operations, so the closing pair is at 28. An added
  // or removed operation moves it, and this index has to change with it.
  EXPECT_EQ(list[28].opve_op, nullptr);
  EXPECT_EQ(list[28].opve_impl, nullptr);
}

// Every operation is built; a control call that names no node finds none.
TEST_F(ModuleTest, ControlCallWithoutANodeAnswersNoEntry) {
  // Value-initialised, so the arguments name no vnode.
  vnop_ioctl_args ioctl{};
  EXPECT_EQ(kvxudfsr_vnop_ioctl(&ioctl), ENOENT);
}

// The tag is the first thing start needs. Without it there must be no lock group and no
// registration attempt, and TearDown finds nothing to stop.
TEST_F(ModuleTest, TagFailureEndsStartAtOnce) {
  faults().tag_alloc = true;
  EXPECT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), 5);
  EXPECT_NE(log_text().find("Fail to alloc OSMalloc tag"), std::string::npos);
  EXPECT_EQ(g_kvxudfsr_lock_grp, nullptr);
  EXPECT_EQ(faults().fsadd_calls, 0);
}

// Here the tag already exists when the failure comes, so start has to give it back itself. The
// lock group attribute must be null afterwards as well, and registration must not have been tried.
TEST_F(ModuleTest, LockGroupFailureReleasesOnlyTheTag) {
  faults().lock_grp_alloc = true;
  EXPECT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), 5);
  EXPECT_EQ(g_kvxudfsr_malloc_tag, nullptr);
  EXPECT_EQ(g_kvxudfsr_lock_grp_attr, nullptr);
  EXPECT_EQ(faults().fsadd_calls, 0);
}

// One failing step of start. Each instance sets one of the three numbers, and 0 lets that step run
// for real. channel_line tells whether the log must also hold a separate "err=" line for the
// failure.
struct StartFault {
  const char* name;
  int zormdev, metacache, fsadd;
  bool channel_line;
};

class StartFaultTest : public ModuleTest, public ::testing::WithParamInterface<StartFault> {};

// Whichever step fails, start answers 5; the step's own error appears only in the log.
TEST_P(StartFaultTest, FailureAfterTheChannelsUndoesEverything) {
  const StartFault& f = GetParam();
  faults().zormdev_init = f.zormdev;
  faults().metacache_init = f.metacache;
  faults().fsadd = f.fsadd;
  EXPECT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), 5);
  // Picks the one error that was set: for zormdev 0, metacache 24 and fsadd 0 it is 24, so the log
  // must hold "err=24" and "vfs_fsadd is failed.(24)".
  const int err = f.zormdev ? f.zormdev : f.metacache ? f.metacache : f.fsadd;
  const std::string log = log_text();
  if (f.channel_line) {
    EXPECT_NE(log.find("err=" + std::to_string(err)), std::string::npos);
  }
  // Expected for the two channel failures too, not just for a refused registration.
  EXPECT_NE(log.find("vfs_fsadd is failed.(" + std::to_string(err) + ")"), std::string::npos);
  EXPECT_EQ(g_kvxudfsr_fs_registered, 0);
  EXPECT_EQ(g_kvxudfsr_malloc_tag, nullptr);
  EXPECT_EQ(g_kvxudfsr_lock_grp, nullptr);
}

// The log keeps the text of earlier tests, so the three errors differ and one instance cannot pass
// on another's lines. The names become part of the test names, where gtest allows only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, StartFaultTest,
                         ::testing::Values(StartFault{"UserAgentChannel", 12, 0, 0, true},
                                           StartFault{"CacheAgentChannel", 0, 24, 0, true},
                                           StartFault{"Registration", 0, 0, 17, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file system that is still registered may still be called, so a refused removal must keep the
// tag and the lock group. TearDown then clears the fault and stops the module properly.
TEST_F(ModuleTest, FailedRemovalLeavesEverythingInPlace) {
  ASSERT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), 0);
  faults().fsremove = 16;
  EXPECT_EQ(com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr), 5);
  EXPECT_NE(log_text().find("vfs_fsremove is failed.(16)"), std::string::npos);
  EXPECT_EQ(g_kvxudfsr_fs_registered, 1);
  EXPECT_NE(g_kvxudfsr_malloc_tag, nullptr);
  EXPECT_NE(g_kvxudfsr_lock_grp, nullptr);
}

TEST_F(ModuleTest, StopWithoutRegistrationSkipsTheRemoval) {
  ASSERT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), 0);
  // Cleared by hand to show that this flag decides whether stop calls vfs_fsremove. The tag must
  // be released all the same.
  g_kvxudfsr_fs_registered = 0;
  EXPECT_EQ(com_qorv_filesystems_kvxudfsr_stop(nullptr, nullptr), 0);
  EXPECT_EQ(faults().fsremove_calls, 0);
  EXPECT_EQ(g_kvxudfsr_malloc_tag, nullptr);
}

TEST_F(ModuleTest, ModuleWordsHaveTheirDefaults) {
  // Checked before start, so this is the variable's initial value; the two below are read after
  // start has run.
  EXPECT_EQ(g_kvxudfsr_max_write_meta_retry, 9u);
  ASSERT_EQ(com_qorv_filesystems_kvxudfsr_start(nullptr, nullptr), 0);
  EXPECT_EQ(g_kvxudfsr_fake_write, 0);
  EXPECT_EQ(g_kvxudfsr_trace_lock_levels, 0);
}

}  // namespace
