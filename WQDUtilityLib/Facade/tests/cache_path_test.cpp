// The local cache path change: refusals before anything is created, the
// removal of what a failure created, the stored setting and the old cache
// root, whose folders in use by a mounted volume's agent stay.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "PathResolution.h"
#include "WQDUtility.h"
#include "jex/testing/temp_root.h"

using namespace WqdUtilityLib;
namespace fs = std::filesystem;

namespace {

// Runs doChangeCachePath against a temporary root that supplies its own mount table, disk links,
// settings file and ls program. CacheRig builds that root; a test then stores a current path,
// calls the change with a Space callback and compares folders and settings text with what it
// expects. Space plays the user who is asked about low disk space. Because the rig decides what
// the library sees of the system, it must exist before the first call, and the security type or
// current path must be set before the call that reads it.
class Space : public WQDUtility::ChangeCacheCallback {
 public:
  explicit Space(bool go = true) : go_(go) {}
  // The return value decides whether the change goes on; false ends it with 0x0E000006.
  bool notifySapce(const STRING& space) override {
    asked.push_back(space);
    return go_;
  }
  // One entry for each question, so a test can tell whether and how often it was asked.
  std::vector<std::string> asked;

 private:
  bool go_;
};

struct CacheRig {
  CacheRig() {
    base = root.path() / "disks";
    // These are plain folders on one real disk. The table below makes them look like separate file
    // systems, while free space is still that of the real disk.
    for (const char* d : {"ext", "vfat", "usb"}) fs::create_directories(base / d);
    // The temporary stream closes at the end of this statement, so the table is complete on disk
    // before setMountTable names it.
    std::ofstream(root.path() / "mounts")
        << "/dev/sdz1 " << (base / "ext").string() << " ext4 rw 0 0\n"
        << "/dev/sdx1 " << (base / "vfat").string() << " vfat rw 0 0\n"
        << "/dev/sdy1 " << (base / "usb").string() << " XFS rw 0 0\n";
    WqdUtilityLib::testing::setMountTable((root.path() / "mounts").string());
    fs::create_directories(root / "/dev/disk/by-path");
    // The relative target leads from by-path up to /dev/sdy1 under the root. No such node is made,
    // so the link dangles; it is the "usb" in its name that ties sdy1 to a USB disk.
    fs::create_symlink("../../sdy1", root / "/dev/disk/by-path/pci-0000:00:14.0-usb-0:2:1.0-scsi-0:0:0:0-part1");
    fs::create_directories(root / "/etc/qorv/jexudf");
    // A type the change accepts, so a test that sets no other gets past the security check.
    securityType("tmp_t");
  }
  // Runs before the root member is destroyed, so the table is let go while its file still exists.
  ~CacheRig() { WqdUtilityLib::testing::setMountTable(""); }

  // A listing of the probe folder as `ls -aZ` gives it on an SELinux host.
  void securityType(const std::string& type) {
    fs::create_directories(root / "/bin");
    const std::string ls = (root / "/bin/ls").string();
    std::ofstream(ls) << "#!/bin/sh\necho 'system_u:object_r:" << type << ":s0 .'\necho 'system_u:object_r:" << type
                      << ":s0 ..'\n";
    ::chmod(ls.c_str(), 0755);
  }
  // Replaces the whole file, so it holds exactly one cache path line before a change.
  void setCurrent(const std::string& path) {
    std::ofstream(root / "/etc/qorv/jexudf/jexudf-utility.conf") << "Rec Inhibit=0x00000000\nLocal Cache Path=" << path
                                                                   << "\n";
  }
  std::string settings() {
    std::ifstream in(root / "/etc/qorv/jexudf/jexudf-utility.conf");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Its own "/" places an absolute path such as "/etc" below the root; with a plain filesystem
  // path an absolute right side would replace the left.
  jex::testing::TempRoot root;
  fs::path base;
};

}  // namespace

TEST(CachePath, RefusalsTouchNothing) {
  CacheRig rig;
  rig.setCurrent((rig.base / "ext/old").string());
  const std::string before = rig.settings();
  // The path itself would do; only the missing callback is refused, with a code of its own.
  EXPECT_EQ(WQDUtility::doChangeCachePath((rig.base / "ext/new").string(), nullptr), 0x0E000101u);
  Space space;
  fs::create_directories(rig.base / "ext/real");
  fs::create_directory_symlink(rig.base / "ext/real", rig.base / "ext/link");
  struct Case {
    std::string path;
    UTIL_RESULT code;
  } cases[] = {
      {(rig.base / "ext/link/cache").string(), 0x0E000002},  // through a link
      {"relative/cache", 0x0E000002},
      {(rig.base / "vfat/a/b").string(), 0x0E000003},
      {(rig.base / "usb/a/b").string(), 0x0E000002},  // a USB disk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WQDUtility::doChangeCachePath(c.path, &space), c.code);
  }
  // "a" is the first of the two folders that would have to be created, so its absence shows that
  // neither was.
  EXPECT_FALSE(fs::exists(rig.base / "vfat/a"));
  EXPECT_FALSE(fs::exists(rig.base / "usb/a"));
  EXPECT_FALSE(fs::exists(rig.base / "ext/link/cache"));
  EXPECT_EQ(rig.settings(), before);
}

TEST(CachePath, TheSamePathDoesNothingAndCaseCountsOnThisFileSystem) {
  CacheRig rig;
  const fs::path old = rig.base / "ext/Cache";
  fs::create_directories(old / ".#WQD_CACHE/vol1");
  rig.setCurrent(old.string());
  Space space;
  EXPECT_EQ(WQDUtility::doChangeCachePath(old.string() + "/", &space), 0u);  // "/." is the same folder
  // "sub" does not exist, so this spelling equals the current path only if ".." is worked out from
  // the text.
  EXPECT_EQ(WQDUtility::doChangeCachePath(old.string() + "/sub/..", &space), 0u);
  // A real change would have removed this idle cache, as it does further down, so its survival
  // shows that nothing was done.
  EXPECT_TRUE(fs::exists(old / ".#WQD_CACHE/vol1"));
  // Another letter case is another folder: the change goes ahead.
  ASSERT_EQ(WQDUtility::doChangeCachePath((rig.base / "ext/cache").string(), &space), 0u);
  EXPECT_NE(rig.settings().find("Local Cache Path=" + (rig.base / "ext/cache").string() + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(old / ".#WQD_CACHE"));
}

TEST(CachePath, CreatesTheFolderStoresThePathAndKeepsCachesInUse) {
  CacheRig rig;
  const fs::path old = rig.base / "ext/old";
  fs::create_directories(old / ".#WQD_CACHE/busy");
  fs::create_directories(old / ".#WQD_CACHE/idle/sub");
  std::ofstream(old / ".#WQD_CACHE/idle/sub/f") << "x";
  std::ofstream(old / ".#WQD_CACHE/idle/referenced") << "";
  // Both caches have this file; only the lock taken next tells the busy one from the idle one.
  std::ofstream(old / ".#WQD_CACHE/busy/referenced") << "";
  const int held = ::open((old / ".#WQD_CACHE/busy/referenced").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // flock belongs to the open file, not to the process, so the lock also conflicts with the
  // library's own open of the same file in this process.
  ASSERT_EQ(::flock(held, LOCK_SH), 0);  // a mounted volume's agent
  rig.setCurrent(old.string());
  Space space;
  const fs::path target = rig.base / "ext/x/y/z";
  ASSERT_EQ(WQDUtility::doChangeCachePath(target.string() + "/", &space), 0u);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_FALSE(fs::exists(target / ".tmp"));
  const std::string text = rig.settings();
  // The trailing slash of the request is stored as "/.".
  const std::string line = "Local Cache Path=" + target.string() + "/.\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // First and last find agree only if the line occurs once: the old path was replaced, not kept
  // beside the new one.
  EXPECT_EQ(text.find("Local Cache Path="), text.rfind("Local Cache Path="));
  EXPECT_TRUE(fs::exists(fs::path(rig.root / "/etc/qorv/jexudf/jexudf-utility.conf.back")));
  EXPECT_FALSE(fs::exists(old / ".#WQD_CACHE/idle"));
  EXPECT_TRUE(fs::exists(old / ".#WQD_CACHE/busy/referenced"));
  ::close(held);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(target.c_str(), &vfs), 0);
  // Free space of the test machine is not known beforehand, so the test works out whether a
  // question is due. 1000 free blocks of 4096 bytes are 4096000 bytes, far below the limit, and
  // one question is expected.
  const bool low = uint64_t{vfs.f_bfree} * vfs.f_bsize <= 0x4FFFFFFFFFULL;
  EXPECT_EQ(space.asked.size(), low ? 1u : 0u);
  if (low) EXPECT_NE(space.asked[0].find("GB"), std::string::npos);
}

TEST(CachePath, ALaterFailureRemovesWhatItCreated) {
  CacheRig rig;
  rig.setCurrent((rig.base / "ext/old").string());
  const std::string before = rig.settings();
  Space space;
  rig.securityType("user_home_t");
  EXPECT_EQ(WQDUtility::doChangeCachePath((rig.base / "ext/p/q/r").string(), &space), 0x0E000005u);
  // p, q and r were all missing, so the clean-up has to reach up to p, the topmost folder the call
  // created.
  EXPECT_FALSE(fs::exists(rig.base / "ext/p"));
  // A probe folder already there.
  rig.securityType("var_t");
  fs::create_directories(rig.base / "ext/have/.tmp");
  EXPECT_EQ(WQDUtility::doChangeCachePath((rig.base / "ext/have").string(), &space), 0x0E000005u);
  // The clean-up covers only what the call itself made, so a probe folder that was there before
  // stays.
  EXPECT_TRUE(fs::exists(rig.base / "ext/have/.tmp"));
  // A listing without security contexts.
  rig.securityType("?");
  // Overwriting the script keeps the execute permission that securityType gave it.
  std::ofstream(rig.root / "/bin/ls") << "#!/bin/sh\necho '? .'\necho '? ..'\n";
  EXPECT_EQ(WQDUtility::doChangeCachePath((rig.base / "ext/s/t").string(), &space), 0x0E000005u);
  EXPECT_FALSE(fs::exists(rig.base / "ext/s"));
  // Cancelled at the space warning (only when the disk is that full).
  struct statvfs vfs {};
  // Measured at the base, because the target does not exist yet.
  ASSERT_EQ(::statvfs(rig.base.c_str(), &vfs), 0);
  if (uint64_t{vfs.f_bfree} * vfs.f_bsize <= 0x4FFFFFFFFFULL) {
    rig.securityType("var_t");
    Space no(false);
    EXPECT_EQ(WQDUtility::doChangeCachePath((rig.base / "ext/c/d").string(), &no), 0x0E000006u);
    EXPECT_FALSE(fs::exists(rig.base / "ext/c"));
  }
  EXPECT_EQ(rig.settings(), before);
}
