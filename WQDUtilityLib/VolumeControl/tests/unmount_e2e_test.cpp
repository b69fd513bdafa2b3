// Special mounts, unmount with its waits, eject and the missing medium, over
// a real mount of a virtual cartridge.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "jex/testing/forked_child.h"
#include "volume_rig.h"

namespace {

using namespace volumecontrol_testing;
using WqdUtilityLib::DriveCtrl;

// A child process whose working directory lies on the volume; killed and
// reaped by the destructor.
class DirectoryUser {
 public:
  explicit DirectoryUser(const std::string& dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(1);
      for (;;) ::pause();
    }
  }
  ~DirectoryUser() { stop(); }
  void stop() {
    if (pid_ > 0) {
      jex::testing::killChild(pid_);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(VolumeUnmount, BusyVolumeWaitsThenUnmountsLazily) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  const std::string mnt = ctrl.mountPath();
  DirectoryUser user(mnt);
  ASSERT_TRUE(waitUntil([&] { return !WqdUtilityLib::volume::usersOf(mnt).empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(ctrl.lsof_fuser());
  // Without force: refused at once, still mounted.
  EXPECT_EQ(ctrl.unmount(false), 0x00210007u);
  EXPECT_EQ(WqdUtilityLib::volume::mountTypeAt(mnt), "fuseblk");
  EXPECT_FALSE(ctrl.unmounted());
  // With force: the lazy unmount detaches it.
  int pid = 0;
  ASSERT_TRUE(ctrl.getMountPid(pid));
  EXPECT_FALSE(ctrl.isPidEnd(pid));
  user.stop();  // the mount program can end once nobody holds the volume
  DirectoryUser second(mnt);
  ASSERT_TRUE(waitUntil([&] { return !WqdUtilityLib::volume::usersOf(mnt).empty(); }, std::chrono::seconds(30)));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(7));
    second.stop();
  });
  EXPECT_EQ(ctrl.unmount(true), 0u);
  release.join();
  EXPECT_TRUE(ctrl.unmounted());
  EXPECT_TRUE(WqdUtilityLib::volume::mountTypeAt(mnt).empty());
  EXPECT_TRUE(waitUntil([&] { return ctrl.isPidEnd(pid); }));
}

// A forced unmount of a volume nobody uses returns once its mount program has
// ended, so that the volume can be mounted again at once (as a roll-back or
// salvage does after its apply).
TEST(VolumeUnmount, ForcedUnmountReturnsOnceTheMountProgramHasEnded) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  DriveCtrl ctrl(rig.device(), false, nullptr);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(ctrl.mountPath() + "/f" + std::to_string(round)) << "data";
    int pid = 0;
    ASSERT_TRUE(ctrl.getMountPid(pid));
    ASSERT_TRUE(waitUntil([&] { return !ctrl.lsof_fuser(); }, std::chrono::seconds(30)));
    ASSERT_EQ(ctrl.unmount(true), 0u);
    EXPECT_TRUE(ctrl.isPidEnd(pid)) << "round " << round;
  }
  ASSERT_EQ(ctrl.mount({"noedit"}, true), 0u);
  EXPECT_TRUE(fs::exists(ctrl.mountPath() + "/f2"));
  EXPECT_EQ(ctrl.unmount(false), 0u);
}

TEST(VolumeUnmount, NotMountedOnlyClosesAndMissingMediumMountsNothing) {
  VOLUME_E2E_OR_SKIP();
  jex::sim::DriveSpec spec;
  spec.cartridge = false;
  VolumeRig rig(spec);
  DriveCtrl ctrl(rig.device(), false, nullptr);
  EXPECT_EQ(ctrl.unmount(false), 0u);
  // No medium: an error, no directory, no mount program.
  EXPECT_EQ(ctrl.mount({"noedit"}, true), 0x00220003u);
  EXPECT_TRUE(ctrl.unmounted());
  EXPECT_FALSE(fs::exists(rig.tmpDir()));
  EXPECT_TRUE(mountProgramsBelow(rig.root.path().string()).empty());
}

TEST(VolumeEject, EjectRunsTheProgramWithTheDeviceAlone) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  // A recording stand-in: a virtual drive has no block-layer eject.
  const fs::path record = rig.root.path() / "eject.args";
  fs::create_directories(rig.root.path() / "usr/bin");
  {
    std::ofstream s(rig.root.path() / "usr/bin/eject");
    s << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" << record.string() << "'\nexit ${EJECT_RC:-0}\n";
  }
  fs::permissions(rig.root.path() / "usr/bin/eject", fs::perms::owner_all);
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  const std::string mnt = ctrl.mountPath();
  ASSERT_EQ(ctrl.eject(2), 0u);
  EXPECT_TRUE(ctrl.unmounted());
  EXPECT_TRUE(WqdUtilityLib::volume::mountTypeAt(mnt).empty());
  std::ifstream in(record);
  std::string line, all;
  while (std::getline(in, line)) all += line + "\n";
  EXPECT_EQ(all, rig.hostDevice() + "\n");

  // A failing eject program is reported; nothing was mounted.
  {
    std::ofstream s(rig.root.path() / "usr/bin/eject");
    s << "#!/bin/sh\nexit 3\n";
  }
  EXPECT_EQ(ctrl.eject(0), 0x0021000Eu);
}

// The mount information after each special mount of the core.
TEST(VolumeMount, NoEditAndBacktrackModes) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount({}, true), 0u);
    std::ofstream(ctrl.mountPath() + "/file.txt") << "data";
    ASSERT_EQ(ctrl.unmount(false), 0u);
  }
  struct Case {
    std::vector<std::string> options;
    uint8_t state;
    uint32_t reason;
  };
  // (The rollback modes need a rollback point; the rollback tests set one.)
  const std::vector<Case> cases = {
      {{"noedit"}, 1, 0},
  };
  for (const Case& c : cases) {
    DriveCtrl ctrl(rig.device(), false, nullptr);
    ASSERT_EQ(ctrl.mount(c.options, true), 0u) << c.options.back();
    KVXFS_MOUNT_INFORMATION info{};
    ASSERT_EQ(ctrl.getMountInformation(info), 0u);
    EXPECT_EQ(info.VolumeStatus & 0x8F, 0x80 | c.state) << c.options.back();
    EXPECT_EQ(info.WriteProtectReasonFlags & 0x20000, c.reason) << c.options.back();
    EXPECT_TRUE(DriveCtrl::enableRollback(info));
    ASSERT_EQ(ctrl.unmount(false), 0u);
    // Unmounted, the answer comes from the drive's state file.
    KVXFS_MOUNT_INFORMATION stored{};
    ASSERT_EQ(ctrl.getMountInformation(stored), 0u);
    EXPECT_EQ(stored.MediumType, 0xE1);
  }
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({"execBT"}, true), 0u);
  KVXFS_BACKTRACK_INFORMATION bt{};
  EXPECT_EQ(ctrl.getVolumeBacktrackInformation(bt), 0u);
  ASSERT_EQ(ctrl.unmount(false), 0u);
}

// A mount whose program died: the busy test reads /proc and never waits on
// the dead file system; the unmount goes through.
TEST(VolumeUnmount, DeadMountProgramNeverHangsTheBusyTest) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  const std::string mnt = ctrl.mountPath();
  int pid = 0;
  ASSERT_TRUE(ctrl.getMountPid(pid));
  // The kernel's handle of this mount's connection, to release it afterwards.
  const std::string abort = fuseAbortPath(mnt);
  ASSERT_FALSE(abort.empty());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return ctrl.isPidEnd(pid); }));
  EXPECT_FALSE(ctrl.lsof_fuser());
  EXPECT_EQ(ctrl.unmount(false), 0u);
  EXPECT_TRUE(WqdUtilityLib::volume::mountTypeAt(mnt).empty());
  std::ofstream(abort) << "1";
}

}  // namespace
