// The volume control shim over the mount rig: fsctl through the mount
// program, the write policy, mount information, privileged mode and the
// head-cache folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ctrl_volume.h"
#include "mount_rig.h"
#include "win_shims.h"
#include "writer_errors.h"

namespace {

using jexua::testing::MountRigTest;
using ZORMWriterLastError::ZORMLastErrorManager;

// Drives TqfsCtrlVolume and the fsctl call against a volume mounted by the rig, and checks
// table-driven rules such as the write-policy arithmetic without a mount. The write policy, the
// parity switch, the free-space figures and the cache folder path are static, so a value set in
// one test outlives it; SetUp therefore resets the policy and clears the recorded writer error.
// Tests of mount information, privileged mode and rebuilding open a handle first and then call on
// it. The head-cache tests build on this fixture and add a temporary host folder.
class TqfsCtrlVolumeTest : public MountRigTest {
 protected:
  void SetUp() override {
    MountRigTest::SetUp();
    TqfsCtrlVolume::resetWritePolicyForTest();
    TqfsCtrlVolume::is_rmedia_ = true;
    ZORMLastErrorManager::clear();
  }
  std::wstring volume() { return xercesc_x::c2w(rig().mount_path()); }
};

// Shared-memory objects of the engine still present for this device.
int engineShmObjects(const std::string& device) {
  // The trailing underscore ends the device name, so a device "a1" does not count the objects of
  // "a10".
  const std::string head = "wqd_" + device + "_";
  int n = 0;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      // rfind with start position 0 can match at index 0 alone, which makes this a prefix test.
      if (std::string(e->d_name).rfind(head, 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

TEST_F(TqfsCtrlVolumeTest, FsctlAnswersTheFileSystemsErrorInErrno) {
  // A null path gives -1 and leaves errno as it was; the marker 1234 would show an overwrite.
  errno = 1234;
  EXPECT_EQ(fsctl(nullptr, KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, nullptr, 0), -1);
  EXPECT_EQ(errno, 1234);

  uint64_t id = 0;
  errno = 0;
  EXPECT_EQ(fsctl(rig().path("/missing").c_str(), KVXFSCTL_GET_UNIQUE_ID, &id, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  KVXFS_MOUNT_INFORMATION info{};
  EXPECT_EQ(fsctl(rig().mount_path().c_str(), KVXFSCTL_GET_VOLUME_MOUNT_INFORMATION, &info, 0), 0);
  EXPECT_EQ(info.MountStatus, 0u);
}

TEST_F(TqfsCtrlVolumeTest, LogNamesOfRequests) {
  EXPECT_STREQ(fsctlRequestName(0x00007030), "KVXFSCTL_SYNC_DRIVE_CACHE");
  // The comparison is exact, so the spelling INFOMATION is part of the expected name.
  EXPECT_STREQ(fsctlRequestName(0xC11C7036), "KVXFSCTL_GET_RECOVERY_REQUIRED_FILE_INFOMATION");
  EXPECT_STREQ(fsctlRequestName(0xC0007073), "KVXFSCTL_GET_PARITY_DATA_BASE");
  // Sent by the agent but not in the log's table.
  for (uint32_t code : {KVXFSCTL_SET_WRITE_VERIFY_MODE, KVXFSCTL_GET_PERFORMANCE, KVXFSCTL_REBUILD_FILE_ALLOCATION,
                        KVXFSCTL_GET_STATFS_SIZEINFO}) {
    // An unlisted code gives a null pointer, not a substitute text, so a caller has to test the
    // result before printing it.
    EXPECT_EQ(fsctlRequestName(code), nullptr) << std::hex << code;
  }
}

// With a window and a reservation size, the range count here equals window / reserve rounded up:
// 16897 / 16896 gives 2, 16896 / 16896 gives 1. The buffer count is then two more, 4 or 3. A
// window of 0 turns the new write mode off, with no ranges but still 4 buffers.
TEST(TqfsWritePolicy, WindowGivesReservedRangesAndBuffers) {
  struct Case {
    uint32_t window, reserve, rsv, buffers;
    bool newWrite;
  } cases[] = {
      {0, 16896, 0, 4, false},
      {33792, 16896, 2, 4, true},
      {16897, 16896, 2, 4, true},
      {16896, 16896, 1, 3, true},
      {100000, 0, 1, 3, true},  // no reservation size: no division
  };
  for (const Case& c : cases) {
    KVXFS_WRITE_POLICY_INFORMATION p{};
    p.WriteClusterBlocks = 66048;
    p.ParityInClusterBlocks = 512;
    p.ReserveWriteBlocks = c.reserve;
    p.ErrorReportingWindowBlocks = c.window;
    TqfsCtrlVolume::applyWritePolicy(p);
    EXPECT_EQ(TqfsCtrlVolume::getRSVNum(), c.rsv) << c.window;
    EXPECT_EQ(TqfsCtrlVolume::getBufferNum(), c.buffers) << c.window;
    EXPECT_EQ(TqfsCtrlVolume::getNewWrite(), c.newWrite) << c.window;
  }
}

TEST_F(TqfsCtrlVolumeTest, FirstHandleReadsThePolicyOnce) {
  TqfsCtrlVolume first(volume());
  ASSERT_TRUE(first.openVolumeHandle());
  EXPECT_EQ(first.controlPath(), rig().mount_path());
  // 3 is the smallest buffer count in the policy table above, so this holds whatever window the
  // volume reports.
  EXPECT_GE(TqfsCtrlVolume::getBufferNum(), 3u);
  // A second handle keeps what the first one read.
  TqfsCtrlVolume::m_bufferNum = 99;
  TqfsCtrlVolume second(volume());
  ASSERT_TRUE(second.openVolumeHandle());
  // Reading the policy again would have replaced the 99. The value stays in the static member
  // after this test, until the next SetUp resets it.
  EXPECT_EQ(TqfsCtrlVolume::getBufferNum(), 99u);
  first.closeVolumeHandle();
  EXPECT_FALSE(first.isOpen());
}

TEST_F(TqfsCtrlVolumeTest, NoHandleWithoutMountInformation) {
  rig().unmount();
  TqfsCtrlVolume v(volume());
  EXPECT_FALSE(v.openVolumeHandle());
  EXPECT_FALSE(v.isOpen());
  ASSERT_NE(ZORMWriterLastError::lastError(), nullptr);
  EXPECT_NE(ZORMWriterLastError::lastError()->firstError, 0);
  // The combined call returns a status instead of a bool, and a volume that cannot be opened gives
  // this exact code.
  EXPECT_EQ(v.openVolumeHandleAndEnterPrivilegedMode(), 0x88000010u);
}

// One bad field is enough to refuse a record. 0xE3 passes with volume status 0x81 but not with
// 0x01 or 0x82, and medium 0xE8 fails even with 0x81. The 0xE1 rows carry a non-zero access mode,
// protect reason or mount status and are refused. 0x91 passes too, so the volume status is not
// held to a single value.
TEST(TqfsMountInformation, ValidityOfTheRecord) {
  struct Case {
    uint32_t status, protect, access;
    uint8_t medium, volumeStatus;
    bool valid;
  } cases[] = {
      {0, 0, 0, 0xE3, 0x81, true},  {0, 0, 0, 0xE3, 0x01, false}, {0, 0, 0, 0xE3, 0x82, false},
      {0, 0, 0, 0xE8, 0x81, false}, {0, 0, 0, 0x53, 0x91, true},  {0, 0, 0, 0xF2, 0x81, true},
      {0, 0, 2, 0xE1, 0x81, false}, {0, 1, 0, 0xE1, 0x81, false}, {0x80000500u, 0, 0, 0xE1, 0x81, false},
  };
  for (const Case& c : cases) {
    KVXFS_MOUNT_INFORMATION info{};
    info.MountStatus = c.status;
    info.WriteProtectReasonFlags = c.protect;
    info.AccessMode = c.access;
    info.MediumType = c.medium;
    info.VolumeStatus = c.volumeStatus;
    // The casts in the message make the bytes print as hex numbers; a uint8_t would be streamed as
    // a character.
    EXPECT_EQ(TqfsCtrlVolume::isValidMountInformation(info), c.valid)
        << std::hex << int(c.medium) << " " << int(c.volumeStatus);
  }
}

TEST_F(TqfsCtrlVolumeTest, MountInformationSummary) {
  TqfsCtrlVolume v(volume());
  ASSERT_TRUE(v.openVolumeHandle());
  TqfsCtrlVolume::MountInfo info;
  ASSERT_EQ(v.getVolumeMountInformation(info), 0u);
  EXPECT_FALSE(info.writeProtected);
  EXPECT_TRUE(info.writeOnce);
  EXPECT_EQ(info.volumeType, 0);
  // Comparing with an optional keeps "no answer" apart from a layer type: an empty result fails
  // here too.
  EXPECT_EQ(v.getDiscLayerType(), std::optional<uint32_t>(3u));
}

TEST_F(TqfsCtrlVolumeTest, PrivilegedModeForTheVolumeObject) {
  // Set to false first, so that the true found below must come from constructing the OBase.
  TqfsCtrlVolume::m_generateParity = false;
  {
    OBase base(volume(), 0);
    // The constructor opens the volume and enters privileged mode but cannot return a status, so
    // good() reports how that went.
    ASSERT_EQ(base.good(), 0u);
    EXPECT_TRUE(base.getTqfsCtrlVolume().isPrivileged());
    EXPECT_TRUE(TqfsCtrlVolume::m_generateParity);
    EXPECT_EQ(base.getKlipsRootPath(), volume());
  }
  // Left again by the destructor: another object may enter.
  TqfsCtrlVolume v(volume());
  ASSERT_TRUE(v.openVolumeHandle());
  EXPECT_EQ(v.enterPrivilegedMode(), 0u);
  EXPECT_EQ(v.exitPrivilegedMode(), 0u);
  EXPECT_FALSE(v.isPrivileged());
}

// A requested verify mode reaches the file system at the next update; a
// refused one stays pending and is sent again.
TEST_F(TqfsCtrlVolumeTest, VerifyModeIsSentWhenTheWriterUpdates) {
  OBase base(volume(), 0);
  ASSERT_EQ(base.good(), 0u);
  EXPECT_TRUE(base.updateWriteVerifyMode());  // nothing requested
  // This call just stores the request; updateWriteVerifyMode below sends it.
  base.setWriteVerifyMode(1);
  EXPECT_TRUE(base.updateWriteVerifyMode());
  rig().unmount();
  base.setWriteVerifyMode(0);
  EXPECT_FALSE(base.updateWriteVerifyMode());  // no volume to tell
  EXPECT_FALSE(base.updateWriteVerifyMode());  // still pending
  ASSERT_EQ(rig().mount(), 0) << rig().mount_failure();
  // Privileged mode is entered again after the remount, before the pending request is sent.
  ASSERT_EQ(base.enterPrivilegedMode(), 0u);
  EXPECT_TRUE(base.updateWriteVerifyMode());
  EXPECT_TRUE(base.updateWriteVerifyMode());  // sent once
}

TEST_F(TqfsCtrlVolumeTest, DiskFreeSpaceIsCached) {
  uint64_t capacity = 0, freeSpace = 0;
  // Passing true asks the volume and fills the cache. The false calls below answer from that
  // cache, which is why even a path that is no volume succeeds.
  ASSERT_EQ(TqfsCtrlVolume::getDiskFreeSpace(volume(), capacity, freeSpace, true), 0u);
  EXPECT_GT(capacity, 0u);
  EXPECT_GT(freeSpace, 0u);
  EXPECT_LE(freeSpace, capacity);
  uint64_t c2 = 0, f2 = 0;
  ASSERT_EQ(TqfsCtrlVolume::getDiskFreeSpace(L"/not/a/volume", c2, f2, false), 0u);
  EXPECT_EQ(c2, capacity);
  EXPECT_EQ(f2, freeSpace);
  TqfsCtrlVolume::initDiskFreeSpace();
  // After the reset a cached query still returns status 0, with a capacity of 0. A caller has to
  // look at the capacity to know that nothing has been measured.
  ASSERT_EQ(TqfsCtrlVolume::getDiskFreeSpace(volume(), c2, f2, false), 0u);
  EXPECT_EQ(c2, 0u);
}

TEST_F(TqfsCtrlVolumeTest, FsVersion10SendsNothingWhenTheFolderExists) {
  ASSERT_EQ(rig().make_dir("/KLIPS"), 0);
  ASSERT_EQ(rig().make_dir("/KLIPS/USERDATA"), 0);
  TqfsCtrlVolume v(volume());
  // Not even opened: nothing could be sent.
  EXPECT_TRUE(v.setVolumeFsVersion10());
}

class TqfsHeadCacheFolderTest : public TqfsCtrlVolumeTest {
 protected:
  void SetUp() override {
    TqfsCtrlVolumeTest::SetUp();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/uatqfs-lcp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    lcp_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + lcp_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The path is static: left set, it would make later file tests treat paths below the removed
    // folder as cache files.
    TqfsCtrlVolume::m_cacheFolderPath.clear();
    TqfsCtrlVolumeTest::TearDown();
  }
  std::string lcp_;
};

TEST_F(TqfsHeadCacheFolderTest, OneFolderPerDiscClosedToOthers) {
  TqfsCtrlVolume v(volume());
  ASSERT_TRUE(v.openVolumeHandle());
  std::string vsi = v.getVolumeSetIdentifier();
  ASSERT_FALSE(vsi.empty());
  ASSERT_EQ(v.prepareHeadCacheFolder(xercesc_x::c2w(lcp_)), 0u);
  const std::string folder = lcp_ + "/.#WQD_CACHE/" + vsi;
  EXPECT_EQ(xercesc_x::w2c(TqfsCtrlVolume::m_cacheFolderPath), folder);
  struct stat st;
  // lstat does not follow a link, so the directory test below holds for the folder itself.
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Again, with the folder there and opened up meanwhile: closed again.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  // The trailing slash must not change the resulting path, which is compared with the same folder
  // string below.
  ASSERT_EQ(v.prepareHeadCacheFolder(xercesc_x::c2w(lcp_ + "/")), 0u);
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(xercesc_x::w2c(TqfsCtrlVolume::m_cacheFolderPath), folder);
}

TEST_F(TqfsHeadCacheFolderTest, LinksAreNotFollowed) {
  std::string elsewhere = lcp_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (lcp_ + "/.#WQD_CACHE").c_str()), 0);
  TqfsCtrlVolume v(volume());
  ASSERT_TRUE(v.openVolumeHandle());
  EXPECT_NE(v.prepareHeadCacheFolder(xercesc_x::c2w(lcp_)), 0u);
  // A refused folder leaves the static path empty, so no file is taken for a cache file
  // afterwards.
  EXPECT_TRUE(TqfsCtrlVolume::m_cacheFolderPath.empty());
  DIR* d = opendir(elsewhere.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 0);
}

// A volume with nothing to rebuild accepts the list; the shared memory that
// carried it is gone afterwards.
TEST_F(TqfsCtrlVolumeTest, RebuildLeavesNoSharedMemory) {
  TqfsCtrlVolume v(volume());
  ASSERT_TRUE(v.openVolumeHandle());
  KVXFS_SPACE_ENTRY entries[2] = {{0, 1000, 32}, {0, 2000, 32}};
  KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER buffer{};
  buffer.FileIndex = 0x7FFFFFF0;
  buffer.FileSize = 65536;
  buffer.TotalSpaceCount = 2;
  buffer.SpaceEntries = reinterpret_cast<uintptr_t>(entries);
  // The size covers the header alone; the two entries are reached through the address in
  // SpaceEntries, so the array has to live until the call returns.
  EXPECT_EQ(v.rebuildFileAllocation(buffer, sizeof buffer), 0u);
  EXPECT_EQ(engineShmObjects(rig().device_name()), 0);
}

}  // namespace
