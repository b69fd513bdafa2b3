// Privileged, exclusive, limited-access and write-verify modes, reserved
// creation and volume protection, driven through the dispatcher by real
// processes.
#include <gtest/gtest.h>

#include "ctl_internal.h"
#include "ctl_rig.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/cache.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/process.h"

namespace ctl_test {
namespace {

class Modes : public CtlRig {
 protected:
  void SetUp() override {
    mount_volume();
  }
  kvxudfsr_mount* mp() { return record(); }
};

TEST_F(Modes, PrivilegedCycle) {
  Child tool, other;
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr, tool.pid()), EINVAL);  // nobody registered
  ASSERT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, tool.pid()), 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr, other.pid()), EPERM);  // not the registered one
  // Both conditions hold only now: a process is registered and it is the one asking. The same call
  // by the same process fails on the next line, because the mode does not nest.
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr, tool.pid()), 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr, tool.pid()), EPERM);   // held already
  EXPECT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, other.pid()), EPERM);
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr, other.pid()), EPERM);
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr, tool.pid()), 0);
  EXPECT_EQ(mp()->privileged_mode, 0);
  // The registration outlives the mode; another process may take it now.
  EXPECT_EQ(mp()->privileged_pid, tool.pid());
  // Before the exit the same request answered EPERM, so it is the active mode, not the
  // registration, that keeps another process from registering.
  EXPECT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, other.pid()), 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("<FS>ENTER_PRIVILEGED_MODE by Process="), std::string::npos);
  EXPECT_NE(log.find("(Status=00000001)"), std::string::npos);
  EXPECT_NE(log.find("<FS>EXIT_PRIVILEGED_MODE by Process="), std::string::npos);
}

TEST_F(Modes, ARegistrationAfterTheHolderDiedRunsItsPendingActionFirst) {
  Child holder, next;
  // The holder dies with the mode on and a policy set, without ever sending EXIT_PRIVILEGED_MODE,
  // so its action is still owed.
  privileged(holder.pid(), KVXFS_FLUSH_POLICY_POSTPONE);
  holder.end();
  ASSERT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, next.pid()), 0);
  EXPECT_EQ(mp()->privileged_mode, 0);
  EXPECT_EQ(mp()->privileged_pid, next.pid());
  // The log line is the evidence that the postponed action ran to its end, and not merely that the
  // mode was cleared.
  EXPECT_NE(log_text().find("postpone__end"), std::string::npos);
}

TEST_F(Modes, ALaterProcessWithTheHoldersIdInheritsNothing) {
  Child holder, other;
  privileged(holder.pid());
  // As if the holder had ended and its id had been given to a new process.
  mp()->privileged_start += 1;
  uint32_t offset = 0;
  // The mismatch counts as a dead holder: the command is refused and the mode ends, which is why
  // the other process can register below while the first child is still running.
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, &offset, holder.pid()), EPERM);
  EXPECT_EQ(mp()->privileged_mode, 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, other.pid()), 0);
  EXPECT_EQ(mp()->privileged_pid, other.pid());
}

TEST_F(Modes, BacktrackPoliciesOnWriteOnceMediaAnswer95AndStillEndTheMode) {
  for (int policy : {KVXFS_FLUSH_POLICY_BACKTRACK, KVXFS_FLUSH_POLICY_BACKTRACK_TO_INITIAL}) {
    SCOPED_TRACE(policy);
    // A new child for each round, ended by its destructor. The next one can register because the
    // exit has already switched the mode off.
    Child tool;
    privileged(tool.pid(), policy);
    // The error reports that the policy could not be carried out, but the exit itself must still
    // complete: the mode and the policy are both 0 afterwards, so a failed backtrack does not
    // leave the volume held.
    EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr, tool.pid()), EOPNOTSUPP);
    EXPECT_EQ(mp()->privileged_mode, 0);
    EXPECT_EQ(mp()->flushPolicy, 0);
  }
  EXPECT_NE(log_text().find("WO is not backtrack for rollback"), std::string::npos);
  EXPECT_NE(log_text().find("WO is not backtrack for all erase"), std::string::npos);
}

TEST_F(Modes, ExitWithAFlushPolicyFlushesAndResetsTheLevel) {
  for (int policy : {KVXFS_FLUSH_POLICY_PARTIAL, KVXFS_FLUSH_POLICY_CLOSE, KVXFS_FLUSH_POLICY_FULL}) {
    SCOPED_TRACE(policy);
    Child tool;
    privileged(tool.pid(), policy);
    EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr, tool.pid()), 0) << log_text();
    // Were the policy to stay, the next privileged session would inherit a flush level it never
    // asked for.
    EXPECT_EQ(mp()->flushPolicy, 0);
    EXPECT_EQ(mp()->privileged_mode, 0);
  }
  const std::string log = log_text();
  // Read once after the loop, since the log gathers the lines of all three rounds; each policy
  // leaves its own word there.
  for (const char* word : {"partial__end", "close__end", "full_flush__end"}) EXPECT_NE(log.find(word), std::string::npos);
}

TEST_F(Modes, ExclusiveModes) {
  Child tool, other;
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE, nullptr, tool.pid()), EINVAL);  // nobody registered
  ASSERT_EQ(ioctl_root(KVXFSCTL_REGISTER_PRIVILEGED_PROCESS, nullptr, tool.pid()), 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE, nullptr, other.pid()), EPERM);
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE, nullptr, tool.pid()), 0);
  EXPECT_EQ(mp()->exclusive_io_pid, tool.pid());
  // Leaving exclusive I/O is not tied to the process that entered it: the other child gets 0 and
  // the mode ends.
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_EXCLUSIVE_IO_MODE, nullptr, other.pid()), 0);
  EXPECT_EQ(mp()->exclusive_io_mode, 0);

  // Exclusive allocation needs privileged mode and not just the registration, so the tool enters
  // it before going on.
  ASSERT_EQ(ioctl_root(KVXFSCTL_ENTER_PRIVILEGED_MODE, nullptr, tool.pid()), 0);
  uint32_t offset = 0xABCD;
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, &offset, tool.pid()), 0);
  // The command takes a pointer and refuses null, yet it must leave the caller's value as it was.
  EXPECT_EQ(offset, 0xABCDu);
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE, nullptr, tool.pid()), EINVAL);
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_EXCLUSIVE_ALLOCATION_MODE, &offset, tool.pid()), EINVAL);
  // Leaving privileged mode ends exclusive I/O too.
  ASSERT_EQ(ioctl_root(KVXFSCTL_ENTER_EXCLUSIVE_IO_MODE, nullptr, tool.pid()), 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr, tool.pid()), 0);
  EXPECT_EQ(mp()->exclusive_io_mode, 0);
}

TEST_F(Modes, LimitedAccessKeepsOthersOutButTheOwnerItsChildrenAndTheAgent) {
  Child owner, other;
  ASSERT_EQ(ioctl_root(KVXFSCTL_ENTER_LIMITTED_ACCESS_MODE, nullptr, owner.pid()), 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_LIMITTED_ACCESS_MODE, nullptr, other.pid()), EBUSY);
  // The owner's child counts as the owner, so it gets 0 where an unrelated process gets EBUSY.
  EXPECT_EQ(ioctl_root(KVXFSCTL_ENTER_LIMITTED_ACCESS_MODE, nullptr, owner.grandchild()), 0);  // a child of it
  EXPECT_EQ(kvxudfsr_pass_limited_access_mode(mp(), owner.pid()), 1);
  EXPECT_EQ(kvxudfsr_pass_limited_access_mode(mp(), owner.grandchild()), 1);
  EXPECT_EQ(kvxudfsr_pass_limited_access_mode(mp(), other.pid()), 0);
  // This process belongs to neither the owner nor its children; it passes because the agent runs
  // in it.
  EXPECT_EQ(kvxudfsr_pass_limited_access_mode(mp(), getpid()), 1);
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_LIMITTED_ACCESS_MODE, nullptr, other.pid()), EINVAL);
  // The vnode operations keep the others out.
  ctx.pid = other.pid();
  EXPECT_EQ(make("/kept_out", true), EBUSY);
  ctx.pid = getpid();
  EXPECT_EQ(make("/let_in", true), 0);
  owner.end();
  // No command is sent after the owner's end: asking whether a process may pass is enough to
  // notice that the owner is gone, and the pid and the log line are checked only after that
  // question.
  EXPECT_EQ(kvxudfsr_pass_limited_access_mode(mp(), other.pid()), 1);
  EXPECT_EQ(mp()->limited_access_pid, 0);
  EXPECT_NE(log_text().find("<FS>EXIT_LIMITTED_ACCESS_MODE by Process="), std::string::npos);
}

TEST_F(Modes, LimitedAccessEndsByItsOwner) {
  Child owner;
  ASSERT_EQ(ioctl_root(KVXFSCTL_ENTER_LIMITTED_ACCESS_MODE, nullptr, owner.pid()), 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_LIMITTED_ACCESS_MODE, nullptr, owner.pid()), 0);
  EXPECT_EQ(mp()->limited_access_pid, 0);
  // With no owner left, leaving again is a harmless repeat and answers 0, unlike an exit by an
  // outsider while the mode is held, which answers EINVAL.
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_LIMITTED_ACCESS_MODE, nullptr, owner.pid()), 0);
}

TEST_F(Modes, AReservationOfExactlyTheFreeObjectsSucceedsOneMoreAnswers28) {
  Child tool;
  privileged(tool.pid());
  uint32_t free_objects = 0;
  ASSERT_EQ(kvxudfsr_cache_get_free_object_count(mp(), 0, &free_objects), 0);
  // At least two free objects are needed, so that free_objects - 1 below still asks for one file
  // or more.
  ASSERT_GT(free_objects, 1u);
  // Files and directories draw on the same stock. With 100 objects free, 99 files and 1 directory
  // make exactly 100 and fit; 100 files and 1 directory make 101 and do not.
  KVXFS_RESERVE_FILE_CREATION r{free_objects - 1, 1};
  EXPECT_EQ(ioctl_root(KVXFSCTL_RESERVE_FILE_CREATION, &r, tool.pid()), 0);
  EXPECT_EQ(mp()->reserved_files, free_objects - 1);
  r = {free_objects, 1};
  EXPECT_EQ(ioctl_root(KVXFSCTL_RESERVE_FILE_CREATION, &r, tool.pid()), ENOSPC);
  // Counts whose sum passes 32 bits do not wrap into a small reservation.
  r = {0xFFFFFFFFu, 2};
  EXPECT_EQ(ioctl_root(KVXFSCTL_RESERVE_FILE_CREATION, &r, tool.pid()), ENOSPC);
  EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr, tool.pid()), 0);
  // The reservation belongs to the privileged session and is given back when that ends.
  EXPECT_EQ(mp()->reserved_files, 0u);
}

TEST_F(Modes, ProtectVolumeFromChange) {
  Child first, second;
  ASSERT_EQ(make("/before", true), 0);
  ASSERT_EQ(ioctl_root(KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE, nullptr, first.pid()), 0) << log_text();
  EXPECT_TRUE(mp()->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_TEMPORAL_LOCK);
  EXPECT_TRUE(kvxudfsr_mntinfo_is_readonly(mp()));
  EXPECT_EQ(mp()->protect_owner_pid, first.pid());
  // The first child is still alive, so its protection stands and the second one is turned away.
  EXPECT_EQ(ioctl_root(KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE, nullptr, second.pid()), EPERM);
  EXPECT_NE(log_text().find("PROTECT_VOLUME_FROM_CHANGE is called but another process protected."),
            std::string::npos);
  // Only failure is asked for, not a particular error: what matters is that nothing can be created
  // once the volume is protected.
  EXPECT_NE(make("/after", true), 0);
}

TEST_F(Modes, ProtectionIsRefusedInPrivilegedMode) {
  Child tool;
  privileged(tool.pid());
  // Even the holder of privileged mode is refused, and the owner's pid must stay 0, so the refusal
  // comes before anything is recorded.
  EXPECT_EQ(ioctl_root(KVXFSCTL_PROTECT_VOLUME_FROM_CHANGE, nullptr, tool.pid()), EPERM);
  EXPECT_EQ(mp()->protect_owner_pid, 0);
}

TEST_F(Modes, WriteVerifyModeIsThePrivilegedProcesssForTheLengthOfItsWork) {
  Child tool, other;
  privileged(tool.pid());
  const int32_t before = mp()->write_verify_mode;
  // Reduces the mode to 0 or 1 and takes its opposite: if it is 0 now, same is 0 and flipped is 1.
  uint32_t same = before ? 1 : 0, flipped = before ? 0 : 1;
  EXPECT_EQ(ioctl_root(KVXFSCTL_SET_WRITE_VERIFY_MODE, &flipped, other.pid()), EPERM);
  EXPECT_EQ(ioctl_root(KVXFSCTL_SET_WRITE_VERIFY_MODE, nullptr, tool.pid()), EINVAL);
  // The value in force: nothing to undo later.
  EXPECT_EQ(ioctl_root(KVXFSCTL_SET_WRITE_VERIFY_MODE, &same, tool.pid()), 0);
  EXPECT_EQ(mp()->is_temp_verify_mode, 0);
  EXPECT_EQ(ioctl_root(KVXFSCTL_SET_WRITE_VERIFY_MODE, &flipped, tool.pid()), 0) << log_text();
  EXPECT_EQ(mp()->write_verify_mode, static_cast<int32_t>(flipped));
  // The mark says that a value other than the volume's own is in force and has to be put back.
  EXPECT_EQ(mp()->is_temp_verify_mode, 1);
  // Asking for the old value does not count as undoing the switch: while one is in force a second
  // SET is refused, and RESET is the way back.
  EXPECT_EQ(ioctl_root(KVXFSCTL_SET_WRITE_VERIFY_MODE, &same, tool.pid()), EPERM);  // switched already
  EXPECT_EQ(ioctl_root(KVXFSCTL_RESET_WRITE_VERIFY_MODE, nullptr, tool.pid()), 0);
  EXPECT_EQ(mp()->write_verify_mode, before);
  EXPECT_EQ(mp()->is_temp_verify_mode, 0);
}

TEST_F(Modes, UserAgentsMountVerdictIsMergedAndWakesItsWaiters) {
  KVXFS_FILTER_MOUNT_INFORMATION verdict{0, KVXFS_WRITE_PROTECT_USER_SETTINGS};
  // Cleared by hand, since a value left from mounting would satisfy the check below without the
  // command doing anything.
  mp()->ua_mounted = 0;
  EXPECT_EQ(ioctl_root(KVXFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION, &verdict), 0);
  EXPECT_EQ(mp()->ua_mounted, 1);
  // The reason arrives as a flag in the verdict and is tested as a bit, so other reasons already
  // recorded do not disturb the check.
  EXPECT_TRUE(mp()->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_USER_SETTINGS);
  EXPECT_TRUE(kvxudfsr_mntinfo_is_readonly(mp()));
}

// Has no SetUp() of its own, because the test mounts a different cartridge in each round.
class Initialize : public CtlRig {};

TEST_F(Initialize, LeavingPrivilegedModeWithTheInitializePolicyLeavesAnEmptyVolume) {
  for (uint8_t medium : {uint8_t{0xE1}, uint8_t{0xE2}}) {
    SCOPED_TRACE(medium);
    volume_mount_test::Cartridge c;
    c.medium_type = medium;
    mount_volume(c);
    ASSERT_EQ(make("/kept", true), 0);
    // Mounting again shows that /kept really reached the medium; otherwise its absence at the end
    // would prove nothing about the initialization.
    remount();
    ASSERT_NE(node_of("/kept"), nullptr);
    Child tool;
    privileged(tool.pid(), KVXFS_FLUSH_POLICY_INITIALIZE);
    EXPECT_EQ(ioctl_root(KVXFSCTL_EXIT_PRIVILEGED_MODE, nullptr, tool.pid()), 0) << log_text();
    EXPECT_EQ(record()->flushPolicy, 0);
    EXPECT_NE(log_text().find("initialize__end"), std::string::npos);
    // A second mount makes the volume be read afresh, so the checks below judge the medium and not
    // what was left in memory.
    remount();
    vnode_t vp = nullptr;
    std::string name = "kept";
    componentname cn{};
    cn.cn_nameiop = LOOKUP;
    cn.cn_flags = ISLASTCN;
    // Points into name, which therefore has to live until the lookup is done.
    cn.cn_nameptr = name.data();
    cn.cn_namelen = static_cast<int32_t>(name.size());
    // The lookup is made directly because its error matters: ENOENT says the entry is absent,
    // where a null node would not tell that from another failure.
    vnop_lookup_args a{nullptr, root(), &vp, &cn, &ctx};
    EXPECT_EQ(kvxudfsr_vnop_lookup(&a), ENOENT);
    uint32_t files = 0, dirs = 0;
    kvxudfsr_cache_get_object_count(record(), 1, &files, &dirs);
    EXPECT_EQ(files, 0u);
    // The one directory left is the root.
    EXPECT_EQ(dirs, 1u);
    // The agent is stopped and released before the volume it serves, and both must be gone before
    // the next round mounts another cartridge.
    user_agent->stop();
    user_agent.reset();
    stop();
  }
}

class WriteVerifyFixed : public CtlRig {};

TEST_F(WriteVerifyFixed, OnMediaThatAlwaysVerifyTheSwitchAnswers0AndChangesNothing) {
  volume_mount_test::Cartridge c;
  c.medium_type = 0xF1;
  mount_volume(c);
  Child tool;
  privileged(tool.pid());
  const int32_t before = record()->write_verify_mode;
  // Always the opposite of the value in force, so an unchanged mode afterwards means the request
  // was ignored, not that it asked for nothing new.
  uint32_t flipped = before ? 0 : 1;
  EXPECT_EQ(ioctl_root(KVXFSCTL_SET_WRITE_VERIFY_MODE, &flipped, tool.pid()), 0);
  EXPECT_EQ(record()->write_verify_mode, before);
  EXPECT_EQ(record()->is_temp_verify_mode, 0);
}

}  // namespace
}  // namespace ctl_test
