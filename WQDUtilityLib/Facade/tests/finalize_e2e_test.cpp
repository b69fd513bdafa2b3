// Finalize through the facade over the real mount program: descriptors
// rewritten and read back by the tools' reader and by udfinfo, the disc
// closed, the next mount read-only, the drive's protection back on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "FinalizeDescriptors.h"
#include "Util.h"
#include "e2e_rig.h"

using namespace facade_e2e;
using namespace WqdUtilityLib;

namespace {

// Finalizes volumes on a virtual drive and checks the outcome from several sides: the drive's own
// disc state, the descriptors read back, the next mount and udfinfo. Each test builds a rig, fills
// the volume through a writable mount that is ended again, and then runs doFinalize with a desktop
// or doFinalize_SDK without one. The filling mount has to be gone first, since finalize works on
// the medium directly. Later checks open the drive or export a slot only once the facade call has
// returned.
jex::sim::DriveSpec spec(uint32_t capacity = 0, uint8_t mediumType = 0xE1) {
  jex::sim::DriveSpec s;
  s.medium_type = mediumType;
  s.capacity = capacity;
  return s;
}

// Leaves one folder and two files, the count udfinfo must report later. An ASSERT here ends only
// this function, not the calling test.
void fillVolume(const std::string& mnt) {
  ASSERT_EQ(::mkdir((mnt + "/docs").c_str(), 0755), 0);
  writeFile(mnt + "/docs/a.txt", std::string(70000, 'a'));
  writeFile(mnt + "/top.bin", "top");
}

// Exports the disc to an image so that a reader independent of the library can judge it. The text
// is returned whole, to be searched and also printed when a check fails.
std::string udfinfo(VolumeRig& rig, int slot) {
  const fs::path image = rig.root.path() / ("slot" + std::to_string(slot) + ".img");
  rig.drive->export_slot(slot, image);
  std::vector<std::string> lines;
  runProgram({"/usr/bin/udfinfo", image.string()}, &lines);
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The disc's descriptors as finalize reads them.
void expectFinalizedDescriptors(VolumeRig& rig, uint8_t slot, uint16_t discs) {
  DriveCtrl ctrl(rig.device(), false, nullptr);
  ASSERT_EQ(ctrl.open(), 0u);
  uint8_t current = 0;
  // The disc has to be in the drive before its descriptors are read; in a volume of two discs the
  // other one may still be loaded.
  ASSERT_EQ(ctrl.loadSlotAndCheck(slot, current), 0u);
  DescriptorData d;
  // readDescriptors reports failure by throwing, and d must be filled before the checks below use
  // its pointers.
  ASSERT_NO_THROW(readDescriptors(ctrl, d, slot));
  // Integrity type 1 means closed in UDF, the same state udfinfo prints as "integrity=closed".
  EXPECT_EQ(d.lvid->getIntegrityType(), 1u);
  EXPECT_EQ(d.lvid->getOperationalStatus(), 3);
  EXPECT_TRUE(d.lvid->checkDescriptorTag());
  // Both copies of the volume descriptor must name the same number of discs, or the answer would
  // depend on which copy a reader uses.
  EXPECT_EQ(d.mvdsPVD->getMaxVSN(), discs);
  EXPECT_EQ(d.rvdsPVD->getMaxVSN(), discs);
  EXPECT_TRUE(d.mvdsPVD->checkDescriptorTag());
  EXPECT_TRUE(d.rvdsPVD->checkDescriptorTag());
  DriveCtrl::DiscStatus status{};
  ASSERT_EQ(ctrl.getDiscStatus(status), 0u);
  EXPECT_EQ(status, DriveCtrl::DISC_FINALIZED);
}

}  // namespace

TEST(FinalizeE2E, ClosesTheVolumeAndTheNextMountIsReadOnly) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec());
  withWritableMount(rig.device(), fillVolume);
  Desktop desktop(rig.device());
  {
    // The inner block ends this object before another one is made for the same device below.
    WQDUtility utility(rig.device(), &desktop);
    // What follows << is evaluated only on failure, so the logs are printed just then; the comma
    // gives the stream an empty text, as dumpLogs returns nothing.
    ASSERT_EQ(utility.doFinalize(), 0u) << (dumpLogs(rig.root.path()), "");
  }
  const auto progress = desktop.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  // Progress may repeat a value but must not go back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(rig.drive->disc_state(0), "finalized");

  // Mounted again by the desktop stand-in: read-only, data intact.
  WQDUtility utility(rig.device(), &desktop);
  WQDUtility::GetInformationSelect s;
  s.mountInformation = s.driveInformation = true;
  WQDUtility::Information info;
  ASSERT_EQ(utility.getInformation(s, info, nullptr), 0u);
  ASSERT_TRUE(info.mountPath);
  ASSERT_TRUE(info.mountInfo);
  // Only the low four bits are compared. A missing status becomes 0 and fails the check instead of
  // passing unnoticed.
  EXPECT_EQ(info.mountInfo->volumeStatus.value_or(0) & 0x0F, 3);
  EXPECT_NE(info.mountInfo->writeProtectReasonFlags.value_or(0) & KVXFS_WRITE_PROTECT_FINALIZED_MEDIA, 0u);
  EXPECT_FALSE(info.mountInfo->enableAllDelete);
  EXPECT_EQ(fs::file_size(*info.mountPath + "/docs/a.txt"), 70000u);
  // Cleared so that an EROFS left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_NE(::mkdir((*info.mountPath + "/more").c_str(), 0755), 0);
  EXPECT_EQ(errno, EROFS);
  const int fd = ::open((*info.mountPath + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  // A descriptor left open would keep the volume busy when it is unmounted.
  if (fd >= 0) ::close(fd);
  // A second finalize is refused by the mount state.
  EXPECT_EQ(utility.doFinalize(), 0x03000001u);
  unmountAll(rig);

  const std::string text = udfinfo(rig, 0);
  EXPECT_NE(text.find("integrity=closed"), std::string::npos) << text;
  EXPECT_NE(text.find("numfiles=2"), std::string::npos) << text;
}

TEST(FinalizeE2E, DescriptorsOfEveryDiscAreRewritten) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec());
  withWritableMount(rig.device(), fillVolume);
  {
    WQDUtility utility(rig.device(), nullptr);
    ASSERT_EQ(utility.doFinalize_SDK(), 0u) << (dumpLogs(rig.root.path()), "");
  }
  // Nothing was mounted again, so the helper below can open the drive itself.
  EXPECT_TRUE(mountsBelow(rig.root.path().string()).empty());
  expectFinalizedDescriptors(rig, 0, 1);
}

TEST(FinalizeE2E, AFailingDiscCloseLeavesTheDrivesProtectionOn) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec());
  withWritableMount(rig.device(), fillVolume);
  // Opcode 0x5B closes a track or session; it now fails with sense 05/24/00, invalid field in the
  // command, so finalize stops at the disc close.
  rig.drive->inject_sense(0x5B, 0x05, 0x24, 0x00, 20);
  {
    WQDUtility utility(rig.device(), nullptr);
    EXPECT_EQ(utility.doFinalize_SDK(), 0x00110D00u);
  }
  // The protection must be back even though the operation ended early.
  EXPECT_FALSE(rig.drive->write_enabled());
  EXPECT_NE(rig.drive->disc_state(0), "finalized");
  // Run again without the fault: the finalize that stopped is finished.
  rig.drive->clear_faults();
  WQDUtility utility(rig.device(), nullptr);
  ASSERT_EQ(utility.doFinalize_SDK(), 0u) << (dumpLogs(rig.root.path()), "");
  expectFinalizedDescriptors(rig, 0, 1);
}

TEST(FinalizeE2E, TooLittleRoomStartsANewTrackAndFinishesWithoutHanging) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig(spec(1000000, 0xF1));
  withWritableMount(rig.device(), fillVolume);
  {
    WQDUtility utility(rig.device(), nullptr);
    // Prints up to 400 lines of each log on failure instead of the usual 60.
    ASSERT_EQ(utility.doFinalize_SDK(), 0u) << (dumpLogs(rig.root.path(), 400), "");
  }
  // Room below the finalize margin: a new track on the next disc, and both
  // discs closed with the volume's two discs named in each.
  EXPECT_EQ(rig.drive->disc_state(0), "finalized");
  EXPECT_EQ(rig.drive->disc_state(1), "finalized");
  // The first disc must name two discs as well, though the second joined only during finalize: its
  // descriptors have to be written with the final count.
  expectFinalizedDescriptors(rig, 0, 2);
  expectFinalizedDescriptors(rig, 1, 2);
}
