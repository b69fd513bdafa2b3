/*
 * Looks up drives and mount points in a mount table written for the tests. Three lookups share
 * that table: the device of an exact mount path, the archive volume above a file, and the
 * innermost file system of whatever type. The first two deal only in drives under the test root's
 * /dev and return them without the root, while the third returns the device as the table has it. A
 * last test checks which product ids count as Fibre Channel models.
 */
#include <gtest/gtest.h>

#include "PathResolution.h"
#include "UtilResult.h"
#include "facade_test_root.h"

using namespace WqdUtilityLib;

// Gives each test a root and a table with the awkward cases: an escaped blank, a mount inside
// another, three entries on "/" and drives outside the root.
class MountTable : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeFacadeTestRoot();
    table_ = root_ + "/mounts";
    // The system's drives are nodes of its root's /dev; others are not its own.
    writeFile(table_,
              "rootfs / rootfs rw 0 0\n"
              "/dev/sda1 / ext4 rw 0 0\n" +
                  root_ + "/dev/sdb /mnt/a fuseblk rw 0 0\n" + root_ +
                  "/dev/sdc /mnt/with\\040blank fuseblk rw 0 0\n"
                  "tmpfs /mnt/a/inner tmpfs rw 0 0\n" +
                  root_ + "/dev/sdd / fuseblk rw 0 0\n"
                  "/dev/sde /mnt/host fuseblk rw 0 0\n"
                  "/tmp/other-root/dev/sdq /mnt/other fuseblk rw 0 0\n");
    WqdUtilityLib::testing::setMountTable(table_);
  }
  // The table is set for the whole process and would otherwise outlive the fixture.
  void TearDown() override { WqdUtilityLib::testing::setMountTable(""); }
  std::string root_, table_;
};

TEST_F(MountTable, DeviceOfAMountPathNeedsTheType) {
  // The table says root_ + "/dev/sdb"; the root is cut off in the answer.
  EXPECT_EQ(DeviceFilePathFromMountPath("/mnt/a", "fuseblk"), "/dev/sdb");
  EXPECT_EQ(DeviceFilePathFromMountPath("/mnt/a", "ext4"), "");
  // \040 is the table's octal escape for a blank, and callers pass the real character.
  EXPECT_EQ(DeviceFilePathFromMountPath("/mnt/with blank", "fuseblk"), "/dev/sdc");
  // The path is compared as it stands, so a trailing slash finds nothing.
  EXPECT_EQ(DeviceFilePathFromMountPath("/mnt/a/", "fuseblk"), "");
  // A drive outside the system's root is none of its own.
  EXPECT_EQ(DeviceFilePathFromMountPath("/mnt/host", "fuseblk"), "");
  EXPECT_EQ(DeviceFilePathFromMountPath("/mnt/other", "fuseblk"), "");
  // The list keeps the order of the table, and unlike the lookup by file it does include the
  // volume on "/".
  EXPECT_EQ(MountedDevices("fuseblk"), (std::vector<std::pair<std::string, std::string>>{
                                           {"/dev/sdb", "/mnt/a"}, {"/dev/sdc", "/mnt/with blank"}, {"/dev/sdd", "/"}}));
}

// The lookup goes up one folder at a time. For /mnt/a/inner/x it meets the tmpfs on /mnt/a/inner,
// passes it because of its type, and ends at /mnt/a with /dev/sdb.
TEST_F(MountTable, AFileFindsTheArchiveVolumeAboveIt) {
  struct Case {
    const char* file;
    UTIL_RESULT result;
    const char* mount;
    const char* device;
  } cases[] = {
      {"/mnt/a/dir/file", 0, "/mnt/a", "/dev/sdb"},
      {"/mnt/a", 0, "/mnt/a", "/dev/sdb"},
      {"/mnt/a/inner/x", 0, "/mnt/a", "/dev/sdb"},
      {"/mnt/with blank/f", 0, "/mnt/with blank", "/dev/sdc"},
      // An archive volume on "/" is never found: the walk stops at "".
      {"/home/u/x", result::FILE_NOT_IN_VOLUME, nullptr, nullptr},
      {"relative", result::FILE_NOT_IN_VOLUME, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string mount, device;
    EXPECT_EQ(GetMountPathAndDevicePathFromFilename(c.file, mount, device), c.result) << c.file;
    // Rows that fail leave the outputs unchecked.
    if (c.mount != nullptr) {
      EXPECT_EQ(mount, c.mount) << c.file;
      EXPECT_EQ(device, c.device) << c.file;
    }
  }
}

// Three entries sit on "/": rootfs is passed over, and /dev/sda1 wins over the later fuseblk line.
TEST_F(MountTable, AnyFileSystemTheInnermostWinsAndRootfsNever) {
  struct Case {
    const char* file;
    std::string device;
    const char* type;
  } cases[] = {
      {"/home/u/x", "/dev/sda1", "ext4"},
      {"/mnt/a/inner/deep", "tmpfs", "tmpfs"},
      {"/mnt/a/file", root_ + "/dev/sdb", "fuseblk"},
      {"/", "/dev/sda1", "ext4"},
  };
  for (const auto& c : cases) {
    std::string device, type;
    EXPECT_TRUE(GetDevicePathFromFilename(c.file, device, type)) << c.file;
    EXPECT_EQ(device, c.device) << c.file;
    EXPECT_EQ(type, c.type) << c.file;
  }
  std::string device, type;
  EXPECT_FALSE(GetDevicePathFromFilename("relative", device, type));
}

// A table that cannot be opened gives the same answers as one without a match, and no exception.
TEST_F(MountTable, AMissingTableFindsNothing) {
  WqdUtilityLib::testing::setMountTable(root_ + "/absent");
  std::string mount, device, type;
  EXPECT_EQ(DeviceFilePathFromMountPath("/mnt/a", "fuseblk"), "");
  EXPECT_EQ(GetMountPathAndDevicePathFromFilename("/mnt/a/x", mount, device), result::FILE_NOT_IN_VOLUME);
  EXPECT_FALSE(GetDevicePathFromFilename("/x", device, type));
}

TEST(ProductIdF, OnlyTheFibreChannelModels) {
  for (const char* id : {"QRS-K62F", "QRS-K740F", "QRS-K850F", "QLX-K960F"}) EXPECT_TRUE(isJEXF(id)) << id;
  // The id must match to its end: the trailing blank in "QRS-K62F " is not trimmed.
  for (const char* id : {"QRS-K61U", "QRS-K62U", "QRS-K62F ", "QLX-K"}) EXPECT_FALSE(isJEXF(id)) << id;
}
