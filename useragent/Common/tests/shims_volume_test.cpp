// The path calls of the engine on a mounted volume (through the rig).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "mount_rig.h"
#include "util.h"
#include "win_shims.h"

namespace {

// Runs the Win32-style calls and Util helpers on a volume mounted by the rig, to show that they
// work there as on the host. W turns a name relative to the volume into the wide full path that
// the calls need. Both cases enter the privileged state before they touch the volume, and set-up
// steps use ASSERT because the later checks depend on them.
class VolumeShimTest : public jexua::testing::MountRigTest {
 protected:
  std::wstring W(const std::string& rel) { return xercesc_x::c2w(rig().path(rel)); }
};

TEST_F(VolumeShimTest, AttributesOfVolumePaths) {
  ASSERT_EQ(rig().enter_privileged(), 0);
  ASSERT_EQ(rig().make_dir("/d", 0755), 0);
  ASSERT_EQ(rig().create_file("/$/@@f", 0644), 0);
  ASSERT_EQ(rig().chmod("/$/@@f", 0444), 0);
  EXPECT_EQ(GetFileAttributesW(W("/$/@@f").c_str()), 0x21u);
  EXPECT_EQ(GetFileAttributesW(W("/d").c_str()) & 0x10u, 0x10u);
  // Compare this value as a whole: all its bits are set, so a test for a single attribute would
  // succeed on a missing file.
  EXPECT_EQ(GetFileAttributesW(W("/nosuch").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(Util::isFileExist(W("/$/@@f")));
  EXPECT_FALSE(Util::isFileExist(W("/$/@@g")));
  // The read-only bit goes and comes back.
  EXPECT_TRUE(SetFileAttributesW(W("/$/@@f").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(W("/$/@@f").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(SetFileAttributesW(W("/$/@@f").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(W("/$/@@f").c_str()) & FILE_ATTRIBUTE_READONLY, 1u);
}

TEST_F(VolumeShimTest, NameSpaceCallsReachTheVolume) {
  ASSERT_EQ(rig().enter_privileged(), 0);
  EXPECT_TRUE(CreateDirectoryW(W("/dir").c_str(), nullptr));
  // The folder exists already, and createFolder counts that as success.
  EXPECT_TRUE(Util::createFolder(W("/dir")));
  EXPECT_TRUE(CreateDirectoryW(W("/other").c_str(), nullptr));
  // A plain POSIX rename would replace an empty folder, so the EEXIST shows that the missing
  // replace flag is honoured.
  EXPECT_FALSE(MoveFileExW(W("/other").c_str(), W("/dir").c_str(), 0));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(MoveFileExW(W("/other").c_str(), W("/third").c_str(), 0));
  EXPECT_TRUE(Util::renameFile(W("/third"), W("/fourth")));
  // This is the folder made as "/other", so its removal shows that both moves carried it along.
  EXPECT_TRUE(RemoveDirectoryW(W("/fourth").c_str()));
  ASSERT_EQ(rig().create_file("/$/@@a"), 0);
  EXPECT_TRUE(Util::deleteFile(W("/$/@@a")));
  EXPECT_FALSE(Util::isFileExist(W("/$/@@a")));
  EXPECT_FALSE(DeleteFileW(W("/$/@@a").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(RemoveDirectoryW(W("/dir").c_str()));
  EXPECT_FALSE(Util::isFileExist(W("/dir")));
}

}  // namespace
