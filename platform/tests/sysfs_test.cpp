/*
 * Checks the lookups between a block device and its SCSI generic node, in both directions, against
 * a made-up sysfs tree. Each test first creates a temporary root, under which the lookups then
 * search, and builds just the folders it needs. A failed lookup gives an empty string, and the
 * tests for bad names also expect ENOENT in errno.
 */
#include "jex/platform/sysfs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "jex/testing/temp_root.h"

using jex::platform::scsi_generic_of;

TEST(ScsiGenericOf, FindsTheNodeUnderTheRoot) {
  jex::testing::TempRoot root;
  std::filesystem::create_directories(root.path() / "sys/block/sdc/device/scsi_generic/sg4");
  EXPECT_EQ(scsi_generic_of("sdc"), "sg4");
  // A device without the folder, or with an empty one, has no node.
  EXPECT_EQ(scsi_generic_of("sdd"), "");
  std::filesystem::create_directories(root.path() / "sys/block/sde/device/scsi_generic");
  EXPECT_EQ(scsi_generic_of("sde"), "");
}

TEST(ScsiGenericOf, RefusesNamesThatAreNotOneComponent) {
  jex::testing::TempRoot root;
  std::filesystem::create_directories(root.path() / "sys/block/sdc/device/scsi_generic/sg4");
  // Joined to the path unchecked, "../block/sdc" would lead back to sdc and find sg4.
  for (const char* name : {"", ".", "..", "../block/sdc", "sdc/.."}) {
    // Cleared so that ENOENT can only come from this call.
    errno = 0;
    EXPECT_EQ(scsi_generic_of(name), "") << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
}

TEST(BlockDeviceOf, FindsTheBlockDeviceWhoseGenericNodeItIs) {
  jex::testing::TempRoot root;
  std::filesystem::create_directories(root.path() / "sys/block/sdc/device/scsi_generic/sg4");
  std::filesystem::create_directories(root.path() / "sys/block/sdd/device/scsi_generic/sg5");
  // loop0 has no device folder, so the search has to pass over it.
  std::filesystem::create_directories(root.path() / "sys/block/loop0");
  EXPECT_EQ(jex::platform::block_device_of("sg5"), "sdd");
  EXPECT_EQ(jex::platform::block_device_of("sg4"), "sdc");
  for (const char* name : {"sg6", "", "sdc", "sg4/..", "../sg4"}) {
    errno = 0;
    EXPECT_EQ(jex::platform::block_device_of(name), "") << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
}
