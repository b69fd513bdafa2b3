// Format through the facade over the real mount program: initialize and
// capacity restore leave an empty volume, a declined restore changes nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_rig.h"

using namespace facade_e2e;
using WqdUtilityLib::WQDUtility;

namespace {

// Gives a fixed answer to the disc count question and keeps the count it was told. If discs_ is
// still 0 afterwards, the question was never asked.
class Answer : public WQDUtility::FormatCallback {
 public:
  explicit Answer(bool go) : go_(go) {}
  bool notifyDiscNum(uint32_t discs) override {
    discs_ = discs;
    return go_;
  }
  uint32_t discs_ = 0;

 private:
  bool go_;
};

jex::sim::DriveSpec spec(uint8_t mediumType) {
  jex::sim::DriveSpec s;
  s.medium_type = mediumType;
  return s;
}

// The nested directory makes sure that emptying has to reach below the top level, and the 70000
// bytes of a.txt are checked again after a declined restore. An ASSERT that fails here leaves only
// this function, not the test that called it.
void fillVolume(const std::string& mnt) {
  ASSERT_EQ(::mkdir((mnt + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((mnt + "/docs/deep").c_str(), 0755), 0);
  writeFile(mnt + "/docs/a.txt", std::string(70000, 'a'));
  writeFile(mnt + "/top.bin", "top");
}

// Mounted by the desktop stand-in: the volume's own counts and listing.
void expectEmptyAndMounted(VolumeRig& rig, Desktop& desktop) {
  WQDUtility utility(rig.device(), &desktop);
  WQDUtility::GetInformationSelect s;
  s.mediaInformation = s.mountInformation = s.driveInformation = true;
  WQDUtility::Information info;
  ASSERT_EQ(utility.getInformation(s, info, nullptr), 0u);
  ASSERT_TRUE(info.mountPath) << "the desktop's mount is missing";
  // The fallback of 99 turns a missing count into a failure instead of letting it pass as zero.
  // The mount status below uses 1 for the same reason.
  EXPECT_EQ(info.numberOfFiles.value_or(99), 0u);
  // The root may count as a directory itself: the information test expects two for a volume on
  // which it made one.
  EXPECT_LE(info.numberOfDirectories.value_or(99), 1u);
  // A single entry named $$ is accepted as empty, while a second entry beside it fails.
  EXPECT_TRUE(entries(*info.mountPath).empty() ||
              (entries(*info.mountPath).size() == 1 && entries(*info.mountPath)[0] == "$$"));
  ASSERT_TRUE(info.mountInfo);
  EXPECT_EQ(info.mountInfo->mountStatus.value_or(1), 0u);
}

}  // namespace

TEST(FormatE2E, InitializeEmptiesTheVolumeAndHandsItToTheDesktop) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec(0xE1));
  withWritableMount(rig.device(), fillVolume);
  Desktop desktop(rig.device());
  WQDUtility utility(rig.device(), &desktop);
  ASSERT_EQ(utility.doAllDelete(false, 0, nullptr), 0u) << (dumpLogs(rig.root.path()), "");
  // The streamed part is evaluated only when the assertion fails, so the logs are dumped just
  // then. The comma expression supplies an empty string to stream.
  const auto progress = desktop.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  const auto commands = desktop.commands();
  // Searches the whole list, because the mount request need not be the last command the desktop
  // was given.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "/usr/bin/udisksctl mount -b " + rig.device()),
            commands.end());
  expectEmptyAndMounted(rig, desktop);
}

TEST(FormatE2E, CapacityRestoreAsksTheDiscCountAndEmptiesARewritableVolume) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec(0xE2));
  withWritableMount(rig.device(), fillVolume);
  Desktop desktop(rig.device());
  WQDUtility utility(rig.device(), &desktop);
  Answer yes(true);
  ASSERT_EQ(utility.doAllDelete(true, 0, &yes), 0u);
  EXPECT_EQ(yes.discs_, 1u);
  const auto progress = desktop.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  expectEmptyAndMounted(rig, desktop);
}

TEST(FormatE2E, ADeclinedRestoreChangesNothingAndSaysSo) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec(0xE2));
  withWritableMount(rig.device(), fillVolume);
  Desktop desktop(rig.device());
  {
    WQDUtility utility(rig.device(), &desktop);
    Answer no(false);
    EXPECT_EQ(utility.doAllDelete(true, 0, &no), 0x0100FFFFu);
    EXPECT_EQ(no.discs_, 1u);
  }
  const auto progress = desktop.progress();
  // Progress may have started or not, but it must not end at 100, which would report a restore
  // that was refused as done.
  EXPECT_TRUE(progress.empty() || progress.back() != 100);
  WqdUtilityLib::DriveCtrl ctrl(rig.device(), false, nullptr);
  // The volume may already be mounted again at this point, so it is mounted only when no path is
  // known.
  if (ctrl.mountPath().empty()) ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_TRUE(fs::exists(ctrl.mountPath() + "/docs/a.txt"));
  EXPECT_EQ(fs::file_size(ctrl.mountPath() + "/docs/a.txt"), 70000u);
}

TEST(FormatE2E, NoCartridgeIsRefusedBeforeAnythingIsMounted) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec(0xE1));
  withWritableMount(rig.device(), fillVolume);
  Desktop desktop(rig.device());
  WQDUtility utility(rig.device(), &desktop);
  // No cartridge: nothing is mounted or changed.
  rig.drive->remove_cartridge();
  // The volume was filled and the utility built while the cartridge was still in, so the refusal
  // shows that its presence is checked at the time of the call.
  EXPECT_EQ(utility.doAllDelete(false, 0, nullptr), 0x00220003u);
  EXPECT_TRUE(mountsBelow(rig.root.path().string()).empty());
}

TEST(FormatE2E, InitializeOfARewritableVolumeWithoutADesktop) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec(0xE2));
  withWritableMount(rig.device(), fillVolume);
  {
    WQDUtility utility(rig.device(), nullptr);
    EXPECT_EQ(utility.doAllDelete_SDK(false, 0, nullptr), 0u);
  }
  // The check above is an EXPECT, so the test goes on after a failure. The logs are dumped here,
  // before the later mount adds to them.
  if (HasFailure()) dumpLogs(rig.root.path());
  EXPECT_TRUE(mountsBelow(rig.root.path().string()).empty());
  // With no desktop nothing is mounted afterwards, so the test mounts the volume itself to see
  // that the old tree is gone.
  WqdUtilityLib::DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.mount({}, true), 0u);
  EXPECT_FALSE(fs::exists(ctrl.mountPath() + "/docs"));
}
