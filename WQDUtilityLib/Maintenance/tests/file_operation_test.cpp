// The local file-operation callback on a real folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FileOperationCallbackImpl.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using WqdUtilityLib::FileOperationCallbackImpl;
using W = WqdUtilityLib::WQDUtility;

class FileOps : public ::testing::Test {
 protected:
  // Modes are computed from the process umask, so it is fixed for each test and put back
  // afterwards.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  std::string path(const std::string& name) const { return (root_.path() / name).string(); }
  static unsigned modeOf(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
  void touch(const std::string& p, const std::string& text = "x") { std::ofstream(p) << text; }

  jex::testing::TempRoot root_;
  FileOperationCallbackImpl ops_;
  mode_t oldMask_ = 022;
};

TEST_F(FileOps, OpenAnswersByTypeAndState) {
  touch(path("exists"));
  struct Case {
    const char* name;
    W::FileOpenType type;
    W::FileOpenStatus status;
    bool opened;
  } cases[] = {
      {"exists", W::WRITE_NEW, W::OPEN_EXISTS, false},
      {"exists", W::WRITE_NEW_CONTROLLED, W::OPEN_EXISTS, false},
      {"exists", W::READ, W::OPEN_SUCCESS, true},
      {"exists", W::READ_SYNC, W::OPEN_SUCCESS, true},
      {"missing", W::READ, W::OPEN_NOT_FOUND, false},
      {"missing", W::READ_SYNC, W::OPEN_NOT_FOUND, false},
      {"exists", 5, W::OPEN_ERROR, false},
      {"no-such-dir/file", W::WRITE_NEW, W::OPEN_ERROR, false},
  };
  for (const auto& c : cases) {
    // 77 is a value open must replace: a failed open of a known type has to leave -1, so that a
    // caller cannot go on with a stale handle. For the unknown type 5 just the status is checked.
    W::HandleType h = 77;
    EXPECT_EQ(ops_.open(path(c.name), c.type, h), c.status) << c.name << " type " << c.type;
    if (c.opened) {
      EXPECT_GE(h, 0);
      ops_.close(h);
    } else if (c.type <= W::READ_SYNC) {
      EXPECT_EQ(h, -1) << c.name << " type " << c.type;
    }
  }
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(path("exists")).rdbuf()), {}), "x")
      << "an existing file is never truncated by a create";
}

TEST_F(FileOps, TheSystemsOwnFoldersAreThoseOfTheHostSeam) {
  // "/tmp/..." names the system's /tmp: under a root, the root's.
  fs::create_directories(root_.path() / "tmp/out");
  W::HandleType h = -1;
  // The path is given without the root, unlike in the other tests, and the callback itself has to
  // place it below the root. The folder was made first, since open does not create one.
  ASSERT_EQ(ops_.open("/tmp/out/recovered.bin", W::WRITE_NEW, h), W::OPEN_SUCCESS);
  ops_.close(h);
  EXPECT_TRUE(fs::exists(root_.path() / "tmp/out/recovered.bin"));
  EXPECT_FALSE(fs::exists("/tmp/out/recovered.bin"));
}

TEST_F(FileOps, CreateWriteReadBackAndSize) {
  W::HandleType h = -1;
  ASSERT_EQ(ops_.open(path("new"), W::WRITE_NEW, h), W::OPEN_SUCCESS);
  // Access is checked when a file is opened, so the handle obtained at creation can go on writing
  // although the mode is read-only.
  EXPECT_EQ(modeOf(path("new")), 0444u) << "created read-only until its attributes are set";
  const uint8_t data[] = "0123456789";
  ASSERT_TRUE(ops_.write(h, 10, data));
  // Seeking past the end leaves a gap from 10 to 19, which reads as zeros. The next write puts '0'
  // and '1' at 20 and 21, and setEOF(21) then cuts off the '1'.
  ASSERT_TRUE(ops_.seek(h, 20));
  ASSERT_TRUE(ops_.write(h, 2, data));
  ASSERT_TRUE(ops_.setEOF(h, 21));
  uint64_t size = 0;
  ASSERT_TRUE(ops_.getFileSize(h, size));
  EXPECT_EQ(size, 21u);
  ops_.close(h);

  ASSERT_EQ(ops_.open(path("new"), W::READ, h), W::OPEN_SUCCESS);
  uint8_t buf[64];
  uint32_t got = 0;
  // A read that gets less than the buffer holds is a success with the true count in got. The end
  // of the file is a success too, with a count of 0.
  ASSERT_TRUE(ops_.read(h, sizeof buf, got, buf));
  ASSERT_EQ(got, 21u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "0123456789");
  EXPECT_EQ(buf[15], 0);
  EXPECT_EQ(buf[20], '0');
  ASSERT_TRUE(ops_.read(h, sizeof buf, got, buf));
  EXPECT_EQ(got, 0u) << "end of file";
  ops_.close(h);
}

TEST_F(FileOps, ShortWriteFails) {
  W::HandleType h = -1;
  ASSERT_EQ(ops_.open(path("limited"), W::WRITE_NEW, h), W::OPEN_SUCCESS);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write call fails and the callback can report it.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Just the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  lim.rlim_cur = 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  const uint8_t data[10] = {};
  // The result is kept and checked later, so that the limit and the signal handler are back in
  // place before any expectation is evaluated.
  const bool ok = ops_.write(h, 10, data);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ops_.close(h);
  EXPECT_FALSE(ok);
  // The first five bytes fit and stay in the file: a failed write does not undo what was already
  // written.
  EXPECT_EQ(fs::file_size(path("limited")), 5u);
}

TEST_F(FileOps, AttributesGiveUmaskModesNotWorldWritable) {
  // A file starts from 0666, or 0777 with 0x08; 0x01 takes the write bits away, and the umask is
  // applied. So 0x08 under 077 gives 0777 & ~077 = 0700, and 0x09 under 022 gives 0555.
  struct Case {
    W::Attributes attributes;
    mode_t umask;
    unsigned mode;
  } cases[] = {
      {0x00, 022, 0644}, {0x01, 022, 0444}, {0x08, 022, 0755}, {0x09, 022, 0555},
      {0x10, 022, 0644}, {0x00, 077, 0600}, {0x08, 077, 0700}, {0x08, 002, 0775},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a file of its own, so that no mode is left over from the case before.
    const std::string p = path("f" + std::to_string(i++));
    touch(p);
    ::umask(c.umask);
    // The umask was changed just before, with the callback object already built, so it has to be
    // read at the time of the call.
    EXPECT_TRUE(ops_.setFileAttribute(p, c.attributes));
    EXPECT_EQ(modeOf(p), c.mode) << "attributes " << c.attributes << " umask " << std::oct << c.umask;
  }
  ::umask(022);
  ASSERT_EQ(ops_.createDirectory(path("dir")), W::DIR_CREATED);
  EXPECT_EQ(modeOf(path("dir")), 0755u);
  EXPECT_EQ(ops_.createDirectory(path("dir")), W::DIR_ALREADY_EXISTS);
  // The parent must exist: missing folders on the way are not created.
  EXPECT_EQ(ops_.createDirectory(path("none/dir")), W::DIR_FAILED);
  EXPECT_TRUE(ops_.setFileAttribute(path("dir"), 0x10 | 0x08));
  EXPECT_EQ(modeOf(path("dir")), 0755u);
  // The same 0x10 gave 0644 on a regular file above. What decides is therefore the kind of the
  // entry on disk and not the attribute bit.
  EXPECT_TRUE(ops_.setFileAttribute(path("dir"), 0x10));
  EXPECT_EQ(modeOf(path("dir")), 0755u) << "a folder keeps the search bits it needs";
  EXPECT_TRUE(ops_.setFileAttribute(path("dir"), 0x10 | 0x01));
  EXPECT_EQ(modeOf(path("dir")), 0555u);
}

TEST_F(FileOps, AttributesNeverFollowASymbolicLink) {
  touch(path("target"));
  ::chmod(path("target").c_str(), 0600);
  fs::create_symlink(path("target"), path("link"));
  // 0x08 would have made the target 0755, so its unchanged 0600 shows that the call stopped at the
  // link.
  EXPECT_FALSE(ops_.setFileAttribute(path("link"), 0x08));
  EXPECT_EQ(modeOf(path("target")), 0600u);
}

TEST_F(FileOps, LinksTimesAndDeletion) {
  // Nothing of this name exists, so the link dangles, and the 300 bytes have to come back whole
  // when the target is read.
  const std::string target(300, 't');
  EXPECT_EQ(FileOperationCallbackImpl::createSymLink(path("l"), target), W::OPEN_SUCCESS);
  EXPECT_EQ(FileOperationCallbackImpl::createSymLink(path("l"), target), W::OPEN_EXISTS);
  std::string back;
  ASSERT_TRUE(FileOperationCallbackImpl::getSymLinkTarget(path("l"), back));
  EXPECT_EQ(back, target);

  // The order is access seconds and nanoseconds, then modification seconds and nanoseconds.
  const W::FileTime t{1000, 5, 2000, 7};
  EXPECT_TRUE(ops_.setFileTime(path("l"), t)) << "a dangling link gets its own times";
  W::FileTime got{};
  ASSERT_TRUE(FileOperationCallbackImpl::getFileTime(path("l"), got));
  EXPECT_EQ(got.modtime_sec, 2000);
  EXPECT_EQ(got.modtime_nsec, 7);
  EXPECT_EQ(got.actime_sec, 1000);

  touch(path("f"));
  ASSERT_TRUE(ops_.setFileTime(path("f"), t));
  W::HandleType h = -1;
  ASSERT_EQ(ops_.open(path("f"), W::READ, h), W::OPEN_SUCCESS);
  // This variant works on an open handle, the one above on a path. Opening a file for reading does
  // not change its modification time.
  ASSERT_TRUE(ops_.getFileTime(h, got));
  ops_.close(h);
  EXPECT_EQ(got.modtime_sec, 2000);

  EXPECT_TRUE(ops_.deleteFile(path("f")));
  // Deleting something that is already gone counts as a failure, for files and for folders.
  EXPECT_FALSE(ops_.deleteFile(path("f")));
  ASSERT_EQ(ops_.createDirectory(path("d")), W::DIR_CREATED);
  EXPECT_TRUE(ops_.deleteDirectory(path("d")));
  EXPECT_FALSE(ops_.deleteDirectory(path("d")));
}

TEST_F(FileOps, PathsLongerThanTheSystemLimitWork) {
  // Build a folder chain deeper than PATH_MAX with relative steps.
  const std::string piece(200, 'd');
  std::string deep = root_.path().string();
  int dirfd = ::open(deep.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(dirfd, 0);
  // Each level adds 201 characters, so 25 levels add 5025, beyond the 4096 of PATH_MAX on Linux. A
  // single mkdir with the full path would fail, hence the step from one folder handle to the next.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(dirfd, piece.c_str(), 0755), 0);
    int next = ::openat(dirfd, piece.c_str(), O_DIRECTORY | O_RDONLY);
    ::close(dirfd);
    ASSERT_GE(next, 0);
    dirfd = next;
    deep += "/" + piece;
  }
  ::close(dirfd);
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  // The working directory belongs to the whole process. It is noted before the calls on the long
  // path and compared after them, since a change left behind would affect relative paths
  // everywhere.
  char before[PATH_MAX];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);

  const std::string file = deep + "/file";
  W::HandleType h = -1;
  ASSERT_EQ(ops_.open(file, W::WRITE_NEW, h), W::OPEN_SUCCESS);
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_TRUE(ops_.write(h, 3, data));
  ops_.close(h);
  EXPECT_TRUE(ops_.setFileAttribute(file, 0));
  EXPECT_EQ(ops_.createDirectory(deep + "/sub"), W::DIR_CREATED);
  // The folder and the file are removed through the same long path, so deletion is covered as well
  // as creation.
  EXPECT_TRUE(ops_.deleteDirectory(deep + "/sub"));
  EXPECT_TRUE(ops_.deleteFile(file));
  char after[PATH_MAX];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after) << "the working directory comes back";
  // TempRoot's remove_all copes with the depth itself.
}

}  // namespace
