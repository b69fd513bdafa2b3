// Drive control's volume layer without a mount: the predicates, the shared
// memory regions, the label conversion and the state-file answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include "jex/testing/forked_child.h"
#include <sys/mman.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>

#include "DriveCtrl.h"
#include "SalvageList.h"
#include "ShareMem.h"
#include "jex/sim/virtual_drive.h"
#include "jex/testing/temp_root.h"

namespace {

using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::ShareMem;

KVXFS_MOUNT_INFORMATION info(uint32_t status, uint32_t reasons, uint32_t access, uint8_t medium, uint8_t volume) {
  KVXFS_MOUNT_INFORMATION i{};
  i.MountStatus = status;
  i.WriteProtectReasonFlags = reasons;
  i.AccessMode = access;
  i.MediumType = medium;
  i.VolumeStatus = volume;
  return i;
}

TEST(VolumePredicates, TableOfMountInformation) {
  struct Case {
    KVXFS_MOUNT_INFORMATION i;
    bool allDelete, onlyBackTrack, finalize, rollback, duplicate;
  };
  const Case cases[] = {
      // rewritable, worn out: delete allowed, only by backtrack
      {info(0, 0x800, 0, 226, 0x81), true, true, false, true, true},
      // rewritable, CM settings: no delete
      {info(0, 0x2000, 0, 83, 0x81), false, false, false, true, true},
      // write-once, valid, status 1: delete and finalize
      {info(0, 0, 0, 225, 0x81), true, false, true, true, true},
      // write-once, status 3: finalize only
      {info(0, 0x80000, 1, 242, 0x83), false, false, true, true, false},
      // write-once, finalized: copied, but its check has nowhere to keep its progress
      {info(0, 0x1000, 0, 225, 0x83), false, false, false, true, true},
      // write-once not valid
      {info(0, 0, 0, 210, 0x01), false, false, false, true, false},
      // blank write-once
      {info(KVXFS_MOUNT_STATUS_BLANK_MEDIA, 0, 0, 242, 0), false, false, false, false, false},
      // unknown medium
      {info(0, 0, 0, 0x10, 0x81), false, false, false, false, true},
      // rewritable on which the last mount found no volume (it may hold a
      // damaged one): only the format's own mount formats it
      {info(KVXFS_MOUNT_STATUS_BLANK_MEDIA, 0x200, 2, 226, 0), true, false, false, false, false},
      {info(KVXFS_MOUNT_STATUS_UNKNOWN_VOLUME, 0x80000, 2, 83, 0), true, false, false, true, false},
      // ... unless recording is refused for another reason too
      {info(KVXFS_MOUNT_STATUS_BLANK_MEDIA, 0x300, 2, 226, 0), false, true, false, false, false},
      // a write-once disc is never formatted over its data
      {info(KVXFS_MOUNT_STATUS_BLANK_MEDIA, 0x200, 2, 225, 0), false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "medium " << int(c.i.MediumType) << " reasons " << c.i.WriteProtectReasonFlags);
    EXPECT_EQ(DriveCtrl::enableAllDelete(c.i), c.allDelete);
    EXPECT_EQ(DriveCtrl::isAllDeleteOnlyBackTrack(c.i), c.onlyBackTrack);
    EXPECT_EQ(DriveCtrl::formatsAtMount(c.i), c.i.AccessMode == 2 && c.allDelete);
    EXPECT_EQ(DriveCtrl::enableFinalize(c.i), c.finalize);
    EXPECT_EQ(DriveCtrl::enableRollback(c.i), c.rollback);
    EXPECT_EQ(DriveCtrl::enableDuplicateMedia(c.i), c.duplicate);
    const bool finalized = (c.i.WriteProtectReasonFlags & 0x1000) != 0 || (c.i.VolumeStatus & 0xF) == 3;
    EXPECT_EQ(DriveCtrl::enableMediaCheck(c.i), c.duplicate && !finalized);
    EXPECT_EQ(DriveCtrl::enableSalvage(c.i), c.i.MountStatus == 0);
    EXPECT_EQ(DriveCtrl::enableRecoveryFile(c.i), c.i.AccessMode == 0);
  }
}

TEST(VolumePredicates, CartridgeWriteProtectAndTrackResources) {
  const uint8_t on = 1, off = 0;
  EXPECT_EQ(DriveCtrl::isDisableOrEnableCMWrite(info(0, 0x2000, 0, 225, 0x81), on), std::make_pair(true, false));
  EXPECT_EQ(DriveCtrl::isDisableOrEnableCMWrite(info(0, 0x2000, 0, 225, 0x81), off), std::make_pair(false, false));
  EXPECT_EQ(DriveCtrl::isDisableOrEnableCMWrite(info(0, 0, 0, 225, 0x81), off), std::make_pair(true, true));
  EXPECT_EQ(DriveCtrl::isDisableOrEnableCMWrite(info(0, 0, 0, 225, 0x81), on), std::make_pair(false, false));
  EXPECT_EQ(DriveCtrl::isDisableOrEnableCMWrite(info(0, 0, 0, 0x10, 0x81), off), std::make_pair(false, false));

  KVXFS_TRACK_WRITE_RESOURCE_INFORMATION t{0, 5, 100000, 100000};
  EXPECT_FALSE(DriveCtrl::isEmptyTrackWriteResourceInformation(t));
  EXPECT_TRUE(DriveCtrl::isFewTrackWriteResourceInformation(t));
  t.OpcResourceCount = 4;
  EXPECT_TRUE(DriveCtrl::isEmptyTrackWriteResourceInformation(t));
  t = {0, 100, 4097, 1001};
  EXPECT_FALSE(DriveCtrl::isFewTrackWriteResourceInformation(t));
  t.NumberOfRemainingPowUpdates = 100;
  EXPECT_TRUE(DriveCtrl::isEmptyTrackWriteResourceInformation(t));
}

// A base name of this test's own, so parallel tests never meet.
std::string baseName() { return "/wqdtest_" + std::to_string(::getpid()) + "_"; }

TEST(VolumeShareMem, PrivateExclusiveRegionsThatSkipTakenNames) {
  const std::string base = baseName();
  // A region someone else made under the first name is left alone.
  const int planted = ::shm_open((base + "0").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(planted, 0);
  ::close(planted);
  {
    ShareMem region(base);
    ASSERT_TRUE(region.create());
    EXPECT_EQ(region.name(), base + "1");
    const std::string path = "/dev/shm" + region.name();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    const std::string data = "/docs/a.txt";
    ASSERT_TRUE(region.write(data.c_str(), 5000, data.size() + 1));
    EXPECT_EQ(region.regionSize() % ::sysconf(_SC_PAGESIZE), 0u);
    EXPECT_GE(region.regionSize(), 5000u);
    const char* mapped = static_cast<const char*>(region.map(data.size() + 1));
    ASSERT_NE(mapped, nullptr);
    EXPECT_STREQ(mapped, data.c_str());
    // More than the region holds is refused instead of faulting later.
    EXPECT_EQ(region.map(region.regionSize() + 1), nullptr);
    EXPECT_EQ(region.map(0), nullptr);
    char name[8];
    region.copy_name(name, sizeof name);
    EXPECT_EQ(std::string(name), region.name().substr(0, 7));
  }
  // The region went with the object; the planted one stays.
  EXPECT_NE(::access(("/dev/shm" + base + "1").c_str(), F_OK), 0);
  EXPECT_EQ(::shm_unlink((base + "0").c_str()), 0);
}

TEST(VolumeShareMem, NameSearchIsBounded) {
  ShareMem region("/wqdtest_" + std::string(300, 'n'));  // too long for any name
  EXPECT_FALSE(region.create());
  EXPECT_TRUE(region.name().empty());
}

class UnmountedDrive : public ::testing::Test {
 protected:
  UnmountedDrive() {
    jex::sim::VirtualDrive::Options o;
    o.spec.formatted = true;
    o.spec.capacity = 65536;
    drive_ = std::make_unique<jex::sim::VirtualDrive>(o);
  }
  std::filesystem::path stateFile() const {
    return root_ / ("/etc/qorv/jexudf/jexudf_sg" + std::to_string(drive_->sg_number()) + ".conf");
  }
  jex::testing::TempRoot root_;
  std::unique_ptr<jex::sim::VirtualDrive> drive_;
};

TEST_F(UnmountedDrive, MountInformationFromTheStateFile) {
  DriveCtrl ctrl(drive_->block_device(), false, nullptr);
  ASSERT_TRUE(ctrl.unmounted());
  KVXFS_MOUNT_INFORMATION i{};
  // No state file: an error, not an empty success.
  EXPECT_EQ(ctrl.getMountInformation(i), 0x00120800u);

  std::filesystem::create_directories(stateFile().parent_path());
  std::ofstream(stateFile()) << "[mount_info]\nMount Status=0x00000000\nWrite Protect Reason=0x00020000\n"
                                "Access Mode=0x00000000\nMedium Type=0x000000E1\nVolume Status=0x00000084\n"
                                "Information Version=0x00000010\n";
  ASSERT_EQ(ctrl.getMountInformation(i), 0u);
  EXPECT_EQ(i.WriteProtectReasonFlags, 0x20000u);
  EXPECT_EQ(i.MediumType, 0xE1);
  EXPECT_EQ(i.VolumeStatus, 0x84);
  EXPECT_EQ(i.InformationVersion, 0x10);
  EXPECT_EQ(ctrl.getMediumType(), 0xE1);

  // Values missing: the record keeps what it had, the answer is still 0.
  std::ofstream(stateFile()) << "[mount_info]\nMount Status=0x80000010\n";
  KVXFS_MOUNT_INFORMATION kept = i;
  ASSERT_EQ(ctrl.getMountInformation(kept), 0u);
  EXPECT_EQ(kept.MountStatus, 0u);
  EXPECT_EQ(kept.VolumeStatus, 0x84);
}

TEST_F(UnmountedDrive, CommandsWithoutAVolumeFailWithTheirCodes) {
  DriveCtrl ctrl(drive_->block_device(), false, nullptr);
  KVXFS_RESERVE_FILE_CREATION fc{};
  EXPECT_EQ(ctrl.getFileCount(fc), 0x00120700u);
  EXPECT_EQ(ctrl.doEnterPrivilegedMode(), 0x00120100u);
  EXPECT_FALSE(ctrl.privilegedMode());
  EXPECT_EQ(ctrl.doExitPrivilegedMode(), 0x00120200u);
  EXPECT_TRUE(ctrl.privilegedMode());  // a failed exit is tried again at the end
  std::string label;
  EXPECT_FALSE(ctrl.getVolumeLabel(label));
  uint32_t n = 7;
  EXPECT_EQ(ctrl.getRecoveryRequiredFileInformationNumber(n), 0x00120C00u);
  EXPECT_EQ(n, 0u);
  // A label of 63 UTF-16 units converts (and only the send fails); 64 do not.
  EXPECT_EQ(ctrl.setLogicalVolumeIdentifier(std::string(63, 'L')), 0x00121D00u);
  EXPECT_EQ(ctrl.setLogicalVolumeIdentifier(std::string(64, 'L')), 0x0D000002u);
  EXPECT_EQ(ctrl.setLogicalVolumeIdentifier("\xe3\x81"), 0x0D000002u);  // cut UTF-8
  EXPECT_EQ(ctrl.markVolumeDirty(2, 0), 0x00120600u);
  uint64_t total = 0, free = 0;
  EXPECT_FALSE(ctrl.getDiskFreeSpace(total, free));
}

// A child named like the mount program: alive, then ended but not reaped.
TEST_F(UnmountedDrive, DefunctMountProgramCountsAsEnded) {
  DriveCtrl ctrl(drive_->block_device(), false, nullptr);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "mount.jexudf");
    char c;
    (void)::write(ready[1], "x", 1);
    (void)::read(go[0], &c, 1);  // until the parent writes
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(jex::testing::readWithin(ready[0], &c, 1), 1);
  EXPECT_FALSE(ctrl.isPidEnd(child));
  ASSERT_EQ(::write(go[1], "y", 1), 1);
  // Ended but not reaped: <defunct> in a process list.
  bool zombie = false;
  for (int i = 0; i < 600 && !zombie; ++i) {
    siginfo_t info{};
    zombie = ::waitid(P_PID, child, &info, WEXITED | WNOWAIT) == 0;
  }
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(ctrl.isPidEnd(child));
  EXPECT_EQ(jex::testing::reapChild(child), 0);
  EXPECT_TRUE(ctrl.isPidEnd(child));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// The salvage list's entries are as long as their heads say, and a head that
// claims more than the list holds ends the walk.
TEST(VolumeSalvageList, EntryLengthsAndHeadsThatClaimTooMuch) {
  const auto head = [](std::vector<uint8_t>& block, size_t at, uint16_t a, uint16_t b, bool second) {
    KVXFS_SALVAGE_FILE_INFO h{};
    h.BlocksA = a;
    h.BlocksB = b;
    h.HasSecondGroup = second ? 1 : 0;
    std::memcpy(block.data() + at, &h, sizeof h);
  };
  const uint64_t first = (1 + 3) * 2048 + 24;       // one block, no second group
  const uint64_t second = (2 + 1 + 5) * 2048 + 24;  // two and one blocks
  std::vector<uint8_t> block(first + second, 0);
  head(block, 0, 1, 0, false);
  head(block, first, 2, 1, true);
  std::list<std::pair<const KVXFS_SALVAGE_FILE_INFO*, uint64_t>> entries;
  WqdUtilityLib::volume::walkSalvageList(block, 2, entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front().second, first);
  EXPECT_EQ(entries.back().second, second);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(entries.back().first), block.data() + first);
  // A count larger than the list, and a head that claims 65535 blocks.
  entries.clear();
  WqdUtilityLib::volume::walkSalvageList(block, 5, entries);
  EXPECT_EQ(entries.size(), 2u);
  head(block, first, 0xFFFF, 0xFFFF, true);
  entries.clear();
  WqdUtilityLib::volume::walkSalvageList(block, 2, entries);
  EXPECT_EQ(entries.size(), 1u);
  entries.clear();
  WqdUtilityLib::volume::walkSalvageList(std::vector<uint8_t>(10), 1, entries);
  EXPECT_TRUE(entries.empty());
}

}  // namespace
