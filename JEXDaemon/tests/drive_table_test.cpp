/*
 * Checks how a drive's mount state is derived from mount table lines, and how the shared drive
 * table keeps its order through inserts and removals. The table is one instance for the whole
 * process, so its test empties it before and after.
 */
#include <gtest/gtest.h>

#include "jexdaemon/DaemonMessages.h"

using JEXDaemon::DeviceInfo;

TEST(DriveTable, MountStateFromTheMountLines) {
  const std::vector<std::wstring> lines = {L"/dev/sda1 / ext4 rw 0 0", L"/dev/sdc /mnt/c fuse rw 0 0",
                                           L"/dev/sdd2 /mnt/d fuse rw 0 0", L"tmpfs /tmp tmpfs rw 0 0"};
  // "/dev/sdd" counts as mounted through its partition /dev/sdd2, while an empty name matches no
  // line.
  struct Case {
    const char* device;
    bool mounted;
  } cases[] = {{"/dev/sdc", true}, {"/dev/sdd", true}, {"/dev/sdb", false}, {"/dev/sda", true}, {"", false}};
  for (const auto& c : cases) {
    // The flag starts as the opposite of the expected value, so an update that writes nothing
    // fails.
    DeviceInfo::Info info{c.device, "", !c.mounted};
    DeviceInfo::update_mount_status(lines, info);
    EXPECT_EQ(info.isMediaInsert, c.mounted) << c.device;
  }
}

TEST(DriveTable, InsertReplacesAndMovesToTheEndRemoveOfUnknownChangesNothing) {
  DeviceInfo& t = DeviceInfo::instance();
  t.replace_all({});
  DeviceInfo::Info b{"/dev/sdb", "/dev/sg1"}, c{"/dev/sdc", "/dev/sg2"}, b2{"/dev/sdb", "/dev/sg5"};
  t.insert_info(b);
  t.insert_info(c);
  t.insert_info(b2);
  ASSERT_EQ(t.infos().size(), 2u);
  EXPECT_EQ(t.infos()[0].blockDevice, "/dev/sdc");
  EXPECT_EQ(t.infos()[1].characterDevice, "/dev/sg5");
  DeviceInfo::Info unknown{"/dev/sdz", ""};
  t.remove_info(unknown);
  EXPECT_EQ(t.infos().size(), 2u);
  t.remove_info(c);
  ASSERT_EQ(t.infos().size(), 1u);
  EXPECT_EQ(t.infos()[0].blockDevice, "/dev/sdb");
  t.replace_all({});
}
