// TQFSFile: open flags, head-cache files on the host disk, and volume files
// read, written, allocated and set up through the mount program (rig).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ctrl_volume.h"
#include "mount_rig.h"
#include "parity_stream.h"
#include "tqfs_file.h"
#include "tqfs_volume.h"
#include "usb_manager.h"
#include "win_shims.h"
#include "writer_errors.h"

namespace {

using BrelunFileIO::TQFSFile;
using BrelunFileIO::UsbBlockArea;
using jexua::testing::MountRigTest;
using ZORMWriterLastError::ZORMLastErrorManager;

// Checks TQFSFile on its two write paths: head-cache files go straight to a host descriptor, while
// files on the volume are written, read and allocated through the mount program. The static
// TqfsCtrlVolume::m_cacheFolderPath takes part in that choice, so the tests set or clear it before
// opening a file. Volume tests create the node through the rig, open it with createFile and
// compare the result with what the rig or the object reads back. Allocation tests first enter
// privileged mode, then open the companion of a file that an application descriptor holds open.
// Failures show in the return value, in the object and in a recorded error that keeps the first
// cause.
std::string readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder that is removed with the object. mkdtemp creates it with mode 0700, and the
// head-cache tests depend on that, because a cache folder open to others is refused.
class HostFolder {
 public:
  HostFolder() {
    char tmpl[] = "/tmp/uatqfs-file-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~HostFolder() {
    std::string cmd = "rm -rf '" + path_ + "'";
    // The result is looked at but not acted on, so a failed removal does not change the outcome of
    // a test.
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The top two access bits choose the open mode: 0x80000000 reads, 0x40000000 writes, both together
// give O_RDWR. In these rows O_NONBLOCK goes with a share mode of 0 and O_SYNC with flag
// 0x20000000; flag 0x80 adds neither.
TEST(TqfsFileOpen, Win32ArgumentsBecomeOpenFlags) {
  HostFolder dir;
  // With no cache folder set, the files below are opened as ordinary files and not as head-cache
  // files.
  TqfsCtrlVolume::m_cacheFolderPath.clear();
  struct Case {
    uint32_t access, share, disposition, flags;
    int accessMode;
    bool nonblock, sync;
  } cases[] = {
      {0xC0000000, 0, TQFSFile::CREATE_ALWAYS, 0, O_RDWR, true, false},
      {0xC0000000, 0, TQFSFile::CREATE_ALWAYS, 0x20000000, O_RDWR, true, true},
      {0x40000000, 3, TQFSFile::OPEN_ALWAYS, 0x80, O_WRONLY, false, false},
      {0x80000000, 7, TQFSFile::OPEN_EXISTING, 0x20000000, O_RDONLY, false, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir.at("f" + std::to_string(i++));
    if (c.disposition == TQFSFile::OPEN_EXISTING) std::ofstream(path) << "x";
    TQFSFile f(true, TQFSFile::NRT);
    ASSERT_TRUE(f.createFile(xercesc_x::c2w(path), c.access, c.share, nullptr, c.disposition, c.flags, nullptr, 0644))
        << path;
    // F_GETFL reports the access mode and status flags but not creation flags such as O_CREAT or
    // O_TRUNC, so the dispositions are tested separately below.
    int fl = fcntl(f.getDescriptor(), F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, c.accessMode) << i;
    EXPECT_EQ((fl & O_NONBLOCK) != 0, c.nonblock) << i;
    // On Linux O_SYNC includes the O_DSYNC bit. Comparing the whole mask keeps a file opened with
    // O_DSYNC alone from passing.
    EXPECT_EQ((fl & O_SYNC) == O_SYNC, c.sync) << i;
    EXPECT_EQ(f.getFilePointer(), 0);
    EXPECT_EQ(f.getRefCount(), 1);
    // i was already advanced when the path was built, hence i - 1. The name is the last path
    // component, without the folder.
    EXPECT_EQ(f.getFileName(), "f" + std::to_string(i - 1));
  }
}

TEST(TqfsFileOpen, CreateAlwaysEmptiesAnExistingFile) {
  HostFolder dir;
  std::string path = dir.at("old");
  std::ofstream(path) << "previous contents";
  TQFSFile f(true, TQFSFile::NRT);
  ASSERT_TRUE(f.createFile(xercesc_x::c2w(path), 0xC0000000, 0, nullptr, TQFSFile::CREATE_ALWAYS, 0, nullptr, 0644));
  EXPECT_EQ(readHost(path), "");
}

TEST(TqfsFileOpen, CreateNewRefusesAnExistingFileAndRecordsTheFirstError) {
  HostFolder dir;
  ZORMLastErrorManager::clear();
  std::string path = dir.at("there");
  std::ofstream(path) << "x";
  TQFSFile f(true, TQFSFile::NRT);
  EXPECT_FALSE(f.createFile(xercesc_x::c2w(path), 0xC0000000, 0, nullptr, TQFSFile::CREATE_NEW, 0, nullptr, 0644));
  EXPECT_EQ(f.getLastError(), EEXIST);
  // A second, different failure: the folder "no" does not exist. The recorded first error must
  // remain the EEXIST of the call before.
  EXPECT_FALSE(f.createFile(xercesc_x::c2w(dir.at("no/such")), 0xC0000000, 0, nullptr, TQFSFile::OPEN_EXISTING, 0,
                            nullptr, 0644));
  ASSERT_NE(ZORMWriterLastError::lastError(), nullptr);
  EXPECT_EQ(ZORMWriterLastError::lastError()->firstError, EEXIST);
}

TEST(TqfsFileRefs, LastReleaseCloses) {
  HostFolder dir;
  TQFSFile f(true, TQFSFile::NRT);
  ASSERT_TRUE(f.createFile(xercesc_x::c2w(dir.at("r")), 0xC0000000, 0, nullptr, TQFSFile::OPEN_ALWAYS, 0, nullptr, 0644));
  // The open counted 1, this makes 2, and the release brings it back to 1, so the file stays open.
  f.addRef();
  f.relRef();
  EXPECT_TRUE(f.isOpen());
  EXPECT_TRUE(f.closeFile());
  EXPECT_FALSE(f.isOpen());
  // -1 marks a closed file; directly after an open the pointer is 0.
  EXPECT_EQ(f.getFilePointer(), -1);
  f.relRef();
  EXPECT_EQ(f.getRefCount(), 0);
}

// A path counts as cache when it lies below the folder at a component boundary. VSIX/1a2b does not
// match VSI, and /tmpfiles does not match /tmp. The folder itself is not a cache file, a trailing
// slash on it makes no difference, and an empty folder matches nothing.
TEST(TqfsFileCachePath, WholeComponentsOfTheHeadCacheFolder) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* path;
    bool cache;
  } cases[] = {
      {L"", L"/tmp/jexudfsg3/a", false},
      {L"", L"/anything", false},
      {L"/tmp/.#WQD_CACHE/VSI", L"/tmp/.#WQD_CACHE/VSI/1a2b", true},
      {L"/tmp/.#WQD_CACHE/VSI/", L"/tmp/.#WQD_CACHE/VSI/1a2b", true},
      {L"/tmp/.#WQD_CACHE/VSI", L"/tmp/.#WQD_CACHE/VSIX/1a2b", false},
      {L"/tmp/.#WQD_CACHE/VSI", L"/tmp/.#WQD_CACHE/VSI", false},
      {L"/tmp/.#WQD_CACHE/VSI", L"/tmp/.#jexudfsg3/$/file", false},
      {L"/tmp", L"/tmpfiles/x", false},
  };
  for (const Case& c : cases) {
    TqfsCtrlVolume::m_cacheFolderPath = c.folder;
    EXPECT_EQ(TQFSFile::isLocalCachePath(c.path), c.cache) << xercesc_x::w2c(c.folder) << " " << xercesc_x::w2c(c.path);
  }
  TqfsCtrlVolume::m_cacheFolderPath.clear();
}

// Owner, group and others take five bits each, shifted by 10, 5 and 0. Read adds 0x04, execute
// 0x01, and write 0x1A, because it also brings the attribute and delete bits. For 0644 the owner
// gives 0x1E << 10 = 0x7800, the group 0x04 << 5 = 0x80 and others 0x04, together 0x7884.
TEST(TqfsFilePermission, UdfBitsOfAMode) {
  struct Case {
    mode_t mode;
    uint32_t bits;
  } cases[] = {{0644, 0x7884}, {0600, 0x7800}, {0444, 0x1084}, {0755, 0x7CA5}, {0, 0}, {0666, 0x7BDEu}};
  for (const Case& c : cases) EXPECT_EQ(TQFSFile::permissionFromMode(c.mode), c.bits) << std::oct << c.mode;
  TQFSFile f;
  EXPECT_EQ(f.getFilePermission(nullptr), -1);
}

// Makes the whole temporary folder the cache folder, so that files created directly in it take the
// head-cache path.
class TqfsHeadCacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override { TqfsCtrlVolume::m_cacheFolderPath = xercesc_x::c2w(dir_.path()); }
  void TearDown() override { TqfsCtrlVolume::m_cacheFolderPath.clear(); }
  bool create(TQFSFile& f, const std::string& name) {
    // Mode 0666 is asked for on purpose: the 0600 found later must then come from the cache rules
    // and not from the request.
    return f.createFile(xercesc_x::c2w(dir_.at(name)), 0x40000000, 0, nullptr, TQFSFile::CREATE_ALWAYS, 0x80,
                        nullptr, 0666);
  }
  HostFolder dir_;
};

TEST_F(TqfsHeadCacheFileTest, WrittenOnTheDescriptorAsANewPrivateFile) {
  TQFSFile f(true, TQFSFile::NRT);
  ASSERT_TRUE(create(f, "1a2b"));
  // The count goes in as the bytes to write and comes back as the bytes written.
  int64_t n = 5;
  ASSERT_TRUE(f.writeFile("hello", n));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(f.getFilePointer(), 0);  // the pointer of a cache file does not move
  struct stat st;
  ASSERT_EQ(lstat(dir_.at("1a2b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readHost(dir_.at("1a2b")), "hello");
  // Written again: replaced, not appended to.
  TQFSFile g(true, TQFSFile::NRT);
  ASSERT_TRUE(create(g, "1a2b"));
  n = 2;
  ASSERT_TRUE(g.writeFile("xy", n));
  // A file that kept its old contents would read "xyllo" here.
  EXPECT_EQ(readHost(dir_.at("1a2b")), "xy");
}

TEST_F(TqfsHeadCacheFileTest, ALinkInPlaceIsReplacedNotFollowed) {
  HostFolder other;
  std::string target = other.at("victim");
  std::ofstream(target) << "keep me";
  ASSERT_EQ(symlink(target.c_str(), dir_.at("77").c_str()), 0);
  TQFSFile f(true, TQFSFile::NRT);
  ASSERT_TRUE(create(f, "77"));
  int64_t n = 4;
  ASSERT_TRUE(f.writeFile("data", n));
  EXPECT_EQ(readHost(target), "keep me");
  struct stat st;
  ASSERT_EQ(lstat(dir_.at("77").c_str(), &st), 0);
  // lstat looks at the name itself, so a regular file here shows that the link is gone.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TqfsHeadCacheFileTest, AFolderOpenToOthersIsRefused) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  TQFSFile f(true, TQFSFile::NRT);
  EXPECT_FALSE(create(f, "88"));
  // The owner could still create a file in a 0755 folder, so this EACCES comes from a check of the
  // folder's mode.
  EXPECT_EQ(f.getLastError(), EACCES);
}

class TqfsVolumeFileTest : public MountRigTest {
 protected:
  void SetUp() override {
    MountRigTest::SetUp();
    TqfsCtrlVolume::m_cacheFolderPath.clear();
    ZORMLastErrorManager::clear();
  }
  void TearDown() override {
    // The application's descriptor and the control handle go before the base class takes the rig
    // down.
    if (appFd_ >= 0) ::close(appFd_);
    ctrl_.reset();
    MountRigTest::TearDown();
  }
  // Allocation and settings are the privileged writer's.
  void enterPrivilegedMode() {
    // Held in the fixture so that the handle stays open until TearDown, beyond the end of this
    // helper.
    ctrl_ = std::make_unique<TqfsCtrlVolume>(xercesc_x::c2w(rig().mount_path()));
    ASSERT_TRUE(ctrl_->openVolumeHandle());
    ASSERT_EQ(ctrl_->enterPrivilegedMode(), 0u);
  }
  std::unique_ptr<TqfsCtrlVolume> ctrl_;
  // A volume file opened as the engine opens it. Without a kernel mount the
  // open itself lands on the rig's plain mount folder, so the node is made
  // in the volume first.
  bool openVolumeFile(TQFSFile& f, const std::string& rel) {
    // A result of 0 from the first call ends the condition. Otherwise the second call tells an
    // existing file, which is accepted, from other failures.
    if (rig().create_file(rel) != 0 && rig().create_file(rel) != -EEXIST) return false;
    return f.createFile(xercesc_x::c2w(rig().path(rel)), 0xC0000000, 0, nullptr, TQFSFile::OPEN_ALWAYS, 0x20000000,
                        nullptr, 0666);
  }
  // The engine's side of a file an application opened for writing: its
  // companion in "$", where the allocation and settings controls act.
  bool openCompanion(TQFSFile& f, const std::string& rel) {
    // Unlike openVolumeFile, this refuses a file that already exists.
    if (rig().create_file(rel) != 0) return false;
    // Returns the companion's path and stores the application's descriptor in appFd_, which stays
    // open while the test works on the companion.
    const std::string proxy = rig().open_for_writing(rel, &appFd_);
    if (proxy.empty()) return false;
    return f.createFile(xercesc_x::c2w(rig().path(proxy)), 0xC0000000, 0, nullptr, TQFSFile::OPEN_EXISTING, 0x20000000,
                        nullptr, 0666);
  }
  int appFd_ = -1;
};

TEST_F(TqfsVolumeFileTest, WritesAndReadsThroughTheMountProgramAtItsPointer) {
  TQFSFile f(true, TQFSFile::NRT);
  ASSERT_TRUE(openVolumeFile(f, "/body"));
  std::vector<uint8_t> data(100000);
  // Neighbouring bytes differ and the pattern repeats after 256. Since 60000 is not a multiple of
  // 256, a second write landing at offset 0 would show: byte 0 would be 167 instead of 7.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  int64_t n = 60000;
  ASSERT_TRUE(f.writeFile(data.data(), n));
  EXPECT_EQ(n, 60000);
  n = 40000;
  // No offset is passed; the write continues at the object's pointer, 60000, and moves it to
  // 100000.
  ASSERT_TRUE(f.writeFile(data.data() + 60000, n));
  EXPECT_EQ(f.getFilePointer(), 100000);
  std::vector<uint8_t> back;
  ASSERT_TRUE(rig().read_all("/body", back));
  EXPECT_EQ(back, data);
  EXPECT_EQ(f.getFileSize(), 100000);
  EXPECT_EQ(f.getFileType(), 1);

  ASSERT_TRUE(f.seek(50000));
  std::vector<uint8_t> part(1000);
  int64_t got = 0;
  ASSERT_TRUE(f.readFile(part.data(), 1000, got));
  EXPECT_EQ(got, 1000);
  EXPECT_EQ(f.getFilePointer(), 51000);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 50000));
}

// The tools mount under /tmp and the cache folder defaults to /tmp: the
// volume's files are written through the mount program all the same.
TEST_F(TqfsVolumeFileTest, TheVolumeBelowTheCacheFolderIsNoCache) {
  const std::string mount = rig().mount_path();
  // Taking the mount's parent as cache folder puts the volume below it, so a plain prefix test
  // would call its files cache files.
  const std::string parent = mount.substr(0, mount.rfind('/'));
  TqfsCtrlVolume::m_cacheFolderPath = xercesc_x::c2w(parent);
  EXPECT_TRUE(TQFSFile::isLocalCachePath(xercesc_x::c2w(parent + "/elsewhere/1a")));
  EXPECT_FALSE(TQFSFile::isLocalCachePath(xercesc_x::c2w(rig().path("/x"))));
  TQFSFile f(true, TQFSFile::NRT);
  ASSERT_TRUE(openVolumeFile(f, "/x"));
  EXPECT_FALSE(f.isLocalCache());
  int64_t n = 4;
  ASSERT_TRUE(f.writeFile("disc", n));
  // The moved pointer confirms the volume path; a head-cache write would have left it at 0.
  EXPECT_EQ(f.getFilePointer(), 4);
  std::vector<uint8_t> back;
  ASSERT_TRUE(rig().read_all("/x", back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "disc");
  TqfsCtrlVolume::m_cacheFolderPath.clear();
}

TEST_F(TqfsVolumeFileTest, AFailedWriteKeepsTheFirstErrorAndMarksTheThread) {
  TQFSFile f(true, TQFSFile::NRT);
  ASSERT_TRUE(openVolumeFile(f, "/there"));
  // The object's path now names nothing on the volume.
  f.setFileName(rig().path("/gone"));
  int64_t n = 3;
  // A volume write goes by the object's path and not by its open descriptor, so it fails with
  // ENOENT although "/there" still exists.
  EXPECT_FALSE(f.writeFile("abc", n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f.getFilePointer(), 0);
  ASSERT_NE(ZORMWriterLastError::lastError(), nullptr);
  // Saved because getFileSize below fails as well, and that failure must not replace the first
  // error.
  const int first = ZORMWriterLastError::lastError()->firstError;
  EXPECT_EQ(first, ENOENT);
  EXPECT_NE(ZORMWriterLastError::lastError()->writeErrorFlag & 0xFF, 0u);
  EXPECT_EQ(f.getFileSize(), -1);
  EXPECT_EQ(ZORMWriterLastError::lastError()->firstError, first);
}

TEST_F(TqfsVolumeFileTest, UniqueIdAndPermission) {
  TQFSFile f(true, TQFSFile::NRT);
  ASSERT_TRUE(openVolumeFile(f, "/u"));
  uint64_t id = 0;
  ASSERT_TRUE(f.getUniqueId(id));
  EXPECT_NE(id, 0u);
  struct stat st;
  ASSERT_EQ(fuse_stat(rig().path("/u").c_str(), &st), 0);
  EXPECT_EQ(f.getFilePermission(rig().path("/u").c_str()), static_cast<int32_t>(TQFSFile::permissionFromMode(st.st_mode)));
}

TEST_F(TqfsVolumeFileTest, AllocationAddedAtTheNwaReadsBack) {
  TQFSFile f(true, TQFSFile::NRT);
  enterPrivilegedMode();  // the companion opens for the privileged writer
  ASSERT_TRUE(openCompanion(f, "/alloc"));
  // Switches the file to manual allocation, as the query below confirms; it comes before the areas
  // are added.
  ASSERT_TRUE(f.customizeFileSetting(false));
  KVXFS_CUSTOM_FILE_SETTING setting{};
  ASSERT_TRUE(f.queryCustomizeFileSetting(setting));
  EXPECT_EQ(setting.Control & KVXFS_CUSTOM_FILE_MANUAL_ALLOCATION, KVXFS_CUSTOM_FILE_MANUAL_ALLOCATION);

  std::vector<UsbBlockArea> none;
  // A file without allocation is a success with an empty list, not an error.
  ASSERT_TRUE(f.getFileAllocationAll(none));
  EXPECT_TRUE(none.empty());

  auto volume = std::make_shared<BrelunFileIO::TQFSVolume>();
  volume->openVolume(L"");
  auto manager = BrelunFileIO::USBManager::factory(volume, BrelunFileIO::USBManager::MODE_1);
  manager->setDiscMarginBlocks(0, 0);
  UsbBlockArea area;
  ASSERT_EQ(manager->reservFreeBlock(64, area, 0, nullptr), 0u);
  // The range found by the manager is also reserved on the volume before its blocks are given to
  // the file.
  ASSERT_TRUE(volume->reserveWriteRange(area.m_zoneId, area.m_startBlock, area.m_numBlocks));
  // Two adjoining halves of the 64 blocks. They may come back joined or apart, so the test adds up
  // the lengths instead of counting areas.
  std::vector<UsbBlockArea> areas = {UsbBlockArea(area.m_zoneId, area.m_startBlock, 32),
                                     UsbBlockArea(area.m_zoneId, area.m_startBlock + 32, 32)};
  ASSERT_TRUE(f.addFileAllocationAll(areas));
  std::vector<UsbBlockArea> back;
  ASSERT_TRUE(f.getFileAllocationAll(back));
  ASSERT_FALSE(back.empty());
  uint32_t blocks = 0;
  for (const UsbBlockArea& a : back) blocks += a.m_numBlocks;
  EXPECT_EQ(blocks, 64u);
  EXPECT_EQ(back[0].m_startBlock, area.m_startBlock);
  UsbBlockArea first;
  ASSERT_TRUE(f.getFileAllocation(first));
  EXPECT_EQ(first, back[0]);
}

TEST_F(TqfsVolumeFileTest, PlaceholderAreasKeepTheirWholeLength) {
  TQFSFile f(true, TQFSFile::NRT);
  enterPrivilegedMode();  // the companion opens for the privileged writer
  ASSERT_TRUE(openCompanion(f, "/dummy"));
  ASSERT_TRUE(f.customizeFileSetting(false));
  // The length is given in bytes and reads back in blocks of 2048: 10 MiB becomes 5120 blocks.
  ASSERT_TRUE(f.addFileAllocationDummyArea(10ull << 20));
  // 8 GiB: 4 Mi blocks, beyond what 21 bits hold.
  ASSERT_TRUE(f.addFileAllocationDummyArea(8ull << 30));
  std::vector<UsbBlockArea> back;
  ASSERT_TRUE(f.getFileAllocationAll(back));
  uint64_t blocks = 0;
  for (const UsbBlockArea& a : back) {
    // Placeholder areas carry this marker in place of a real zone.
    EXPECT_EQ(a.m_zoneId, KVXFS_ZONE_CONTINUATION);
    blocks += a.m_numBlocks;
  }
  // 8 GiB / 2048 is 4194304 blocks, twice 2^21. The total must hold whether or not the long area
  // comes back in several pieces.
  EXPECT_EQ(blocks, 5120u + 4194304u);
}

}  // namespace
