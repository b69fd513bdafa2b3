// The facade's file list over a real mount: the sizes of the volume's files
// while the volume is kept from change, and the volume given back after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "e2e_rig.h"

using namespace facade_e2e;
using WqdUtilityLib::DriveCtrl;
using WqdUtilityLib::WQDUtility;

namespace {

// Whether a new file can be made on the mounted volume (tried a while: a
// volume mounted again takes its writer shortly after the mount).
bool takesAFile(const std::string& path, std::chrono::seconds limit) {
  return waitUntil(
      [&] {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      limit);
}

std::string mountedPath(const std::string& device) {
  DriveCtrl ctrl(device, false, nullptr);
  return ctrl.mountCheck() ? ctrl.mountPath() : std::string();
}

}  // namespace

TEST(FileListE2E, SizesOfTheMountedVolumesFilesWhileTheVolumeIsKeptFromChange) {
  VOLUME_E2E_OR_SKIP();
  VolumeRig rig;
  withWritableMount(rig.device(), [](const std::string& m) {
    fs::create_directories(m + "/a/c");
    fs::create_directories(m + "/e/f");
    writeFile(m + "/a/b.txt", "0123456789");
    writeFile(m + "/d.txt", "fives");
    writeFile(m + "/e/f/g.bin", std::string(70000, 'g'));
    writeFile(m + "/zero", "");
    fs::create_symlink("d.txt", m + "/link");
  });
  // The volume as the desktop leaves it mounted.
  ASSERT_EQ(DriveCtrl(rig.device(), false, nullptr).mount({}, true), 0u);
  const std::string mnt = mountedPath(rig.device());
  ASSERT_FALSE(mnt.empty());

  Desktop desktop(rig.device());
  WQDUtility utility(rig.device(), &desktop);
  ASSERT_EQ(utility.createFileList(), 0u);
  struct Case {
    std::string path;
    WqdUtilityLib::UTIL_RESULT code;
    uint64_t size;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b.txt", 0, 10},
           {"/d.txt", 0, 5},
           {"/e/f/g.bin", 0, 70000},
           {"/zero", 0, 0},
           {"/link", 0, 0},  // a link counts as a file without size
           // Folders, other spellings and names that are not there.
           {"/a", 0x04000002, 0},
           {"/a/c", 0x04000002, 0},
           {"/", 0x04000002, 0},
           {"a/b.txt", 0x04000002, 0},
           {"/a//b.txt", 0x04000002, 0},
           {"/A/B.TXT", 0x04000002, 0},
           {"/nothing", 0x04000002, 0},
       }) {
    uint64_t size = 12345;
    EXPECT_EQ(utility.getFileSize(c.path, size), c.code) << c.path;
    if (c.code == 0) {
      EXPECT_EQ(size, c.size) << c.path;
    }
  }
  // Nothing changes the volume while the list is open: the sizes stay true.
  EXPECT_FALSE(takesAFile(mnt + "/new.txt", std::chrono::seconds(1)));
  EXPECT_FALSE(fs::exists(mnt + "/new.txt"));

  // Closing the list gives the volume back through the desktop's own mount.
  ASSERT_EQ(utility.deleteFileList(), 0u);
  const auto commands = desktop.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "/usr/bin/udisksctl mount -b " + rig.device());
  const std::string again = mountedPath(rig.device());
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(takesAFile(again + "/new.txt", std::chrono::seconds(30)));
  uint64_t size = 0;
  EXPECT_EQ(utility.getFileSize("/d.txt", size), 0x04000301u);
  EXPECT_EQ(utility.deleteFileList(), 0x04000301u);

  // A second list sees the file made since. The volume's writer holds the
  // volume for itself while it finishes that file, and the protection is
  // refused (0x00121601) until it is done.
  WqdUtilityLib::UTIL_RESULT second = 0;
  ASSERT_TRUE(waitUntil([&] { return (second = utility.createFileList()) != 0x00121601u; }, std::chrono::seconds(30)));
  ASSERT_EQ(second, 0u);
  EXPECT_EQ(utility.getFileSize("/new.txt", size), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(utility.deleteFileList(), 0u);
  unmountAll(rig);
}
