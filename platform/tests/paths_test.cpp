/*
 * Checks which absolute paths move under JEX_ROOT, that the move can be undone, and which device
 * nodes count as the system's own under a given root. JEX_ROOT belongs to the whole process, so
 * each test first settles it, either by unsetting it or by holding a TempRoot, which puts the old
 * value back at its end.
 */
#include "jex/platform/paths.h"

#include <gtest/gtest.h>

#include "jex/testing/temp_root.h"

using jex::platform::host_path;
using jex::platform::system_path;

// A JEX_ROOT inherited from the caller's environment would redirect both paths, hence the unsetenv
// first.
TEST(HostPath, UnchangedWithoutRoot) {
  ::unsetenv("JEX_ROOT");
  EXPECT_EQ(host_path("/etc/qorv/jexudf/jexudf.conf"), "/etc/qorv/jexudf/jexudf.conf");
  EXPECT_EQ(host_path("/dev/sg3"), "/dev/sg3");
}

// Neighbours in the table pin down the boundary: /dev/sdb moves but /dev/fuse stays, and
// /proc/scsi/sg/device_strs moves but /proc/mounts stays.
TEST(HostPath, RedirectsOwnedPathsOnly) {
  jex::testing::TempRoot root;
  const std::string r = root.path().string();
  struct Case { const char* in; bool moved; };
  const Case cases[] = {
      {"/etc/qorv/jexudf/jexudf.conf", true},
      {"/etc/qorv", true},
      {"/var/log/qorv/jexudf/LogMsg-20261214.log", true},
      {"/opt/qorv/jexudf/FsCacheFile", true},
      {"/tmp/jex_socket_31400", true},
      {"/tmp/jexudf-1000/jex_socket_31403", true},
      {"/run/qorv/jexudf/ZORMLoggerExclusiveLock", true},
      {"/run/user/1000", false},
      {"/dev/sg0", true},
      {"/dev/sdb", true},
      {"/sys/block/sdb/device/scsi_generic", true},
      {"/sys/class/scsi_generic", true},
      {"/proc/scsi/sg/device_strs", true},
      {"/run/jexudf/jexudfsg3_a1B2c3", true},
      {"/run/jexudf", true},
      {"/run/user/1000", false},
      {"/sbin/mount.jexudf", true},
      {"/usr/sbin/jexutility-tools", true},
      {"/usr/bin/jex-drive.all", true},
      {"/proc/mounts", false},
      {"/proc/1234/stat", false},
      {"/etc/mtab", false},
      {"/bin/sh", false},
      {"/usr/bin/umount", false},
      {"/dev/fuse", false},
      {"/etc/passwd", false},
      {"relative/path", false},
  };
  for (const auto& c : cases) {
    const std::string expect = c.moved ? r + c.in : std::string(c.in);
    EXPECT_EQ(host_path(c.in), expect) << c.in;
    // The way back must hold for both kinds: a moved path loses the root, an unmoved one comes
    // back as it was.
    EXPECT_EQ(system_path(host_path(c.in)), c.in) << c.in;
  }
  // Resolving twice does not nest the root.
  EXPECT_EQ(host_path(host_path("/dev/sg1")), r + "/dev/sg1");
}

TEST(SystemDevice, OnlyNodesOfTheSystemsOwnDev) {
  ::unsetenv("JEX_ROOT");
  EXPECT_EQ(jex::platform::system_device("/dev/sdb"), "/dev/sdb");
  EXPECT_EQ(jex::platform::system_device("/tmp/jexroot.x/dev/sdq"), "");
  jex::testing::TempRoot root;
  const std::string r = root.path().string();
  // An empty device means the node is refused. With a root of /tmp/jexroot.abc, the r +
  // "x/dev/sdb" case is /tmp/jexroot.abcx/dev/sdb: it begins with the same characters but lies in
  // a sibling folder, so a bare prefix comparison would wrongly accept it.
  struct Case {
    std::string node, device;
  } cases[] = {
      {r + "/dev/sdb", "/dev/sdb"},
      {r + "/dev/sg3", "/dev/sg3"},
      {"/dev/sdb", ""},  // the host's, not this root's
      {r + "x/dev/sdb", ""},
      {"/tmp/jexroot.other/dev/sdq", ""},
      {"/var/tmp/other/dev/sdm", ""},
      {r + "/dev/../etc/x", ""},
      {r + "/dev/", ""},
      {r + "/mnt/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jex::platform::system_device(c.node), c.device) << c.node;
}

// The test root's own join: a system path and a plain name both land inside
// the root (a name once landed beside it and stayed behind in /tmp).
TEST(TempRoot, JoinStaysInsideTheRoot) {
  jex::testing::TempRoot root;
  const std::string r = root.path().string();
  EXPECT_EQ((root / "/etc/qorv").string(), r + "/etc/qorv");
  EXPECT_EQ((root / "slot0.img").string(), r + "/slot0.img");
}
