// The volume copy engine to a folder, over a source tree handed in as the
// scan would leave it, with real files on both sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Duplicate.h"
#include "jex/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using WqdUtilityLib::Dir;
using WqdUtilityLib::Duplicate;
using WqdUtilityLib::File;
using WqdUtilityLib::FileList;
using WqdUtilityLib::FileOperationCallbackImpl;
using W = WqdUtilityLib::WQDUtility;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
// Uses lstat, so a link reports its own mode and not that of its target. The failure value 0xFFFF
// lies above 07777, the largest masked mode, so a missing path cannot pass for a real mode in a
// comparison.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// The tree below `folder` as the volume's node list would describe it.
void addTree(const fs::path& folder, const std::shared_ptr<Dir>& dir, FileList& list) {
  // directory_iterator gives no fixed order, so the entries are sorted to build the same list on
  // each run. Recursion goes depth first: a folder is hung on its parent and counted before its
  // own entries are added.
  std::vector<fs::directory_entry> entries(fs::directory_iterator(folder), {});
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    // Counts folders, files and links alike. With the root added by listOf, the fixture tree gives
    // 10 nodes: the root, 3 folders and 6 files.
    ++list.nodes;
    if (S_ISDIR(st.st_mode)) {
      auto d = std::make_shared<Dir>();
      d->name = e.path().filename();
      d->id = st.st_ino;
      d->parent = dir;
      d->attributes = 0x10;
      dir->dirs.push_back(d);
      ++list.dirs;
      addTree(e.path(), d, list);
      continue;
    }
    File f;
    f.name = e.path().filename();
    f.id = st.st_ino;
    // A link goes into the file list, marked by 0x400, and adds nothing to totalSize. The mode
    // comes from lstat above, as stat would report the target and this branch would not be taken.
    if (S_ISLNK(st.st_mode)) {
      f.attributes = 0x400;
    } else {
      f.size = static_cast<uint64_t>(st.st_size);
      // The owner's bits decide: 0x01 when the owner may not write, 0x08 when the owner may
      // execute. So 0444 gives 0x01, 0755 gives 0x08, 0555 gives 0x09 and 0644 gives 0.
      f.attributes = ((st.st_mode & 0222) != 0222 && !(st.st_mode & 0200) ? 0x01 : 0) | (st.st_mode & 0100 ? 0x08 : 0);
      list.totalSize += f.size;
    }
    dir->files.push_back(f);
    ++list.files;
  }
}

FileList listOf(const fs::path& folder) {
  FileList list;
  list.root = std::make_shared<Dir>();
  list.root->name = "/";
  // The root counts as a node but not in list.dirs, which addTree raises just for the folders
  // below it.
  ++list.nodes;
  addTree(folder, list.root, list);
  return list;
}

// Keeps a copy of each progress report and asks for cancellation once its allowance of checks is
// used up. The allowance counts calls of cancelCheck, not files, so a test can rely on bounds but
// not on an exact number of files copied.
class CancelAfter : public W::DuplicateMediaCallback {
 public:
  explicit CancelAfter(int n) : left_(n) {}
  void progress(const W::FilesInfo& info) override { reports.push_back(info); }
  // The first n calls answer false and later ones true. With n = 2 the counter goes 1, 0, -1, so
  // the third call cancels.
  bool cancelCheck() override { return --left_ < 0; }
  std::vector<W::FilesInfo> reports;

 private:
  int left_;
};

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected modes, such as 0644 and 0755, depend on the umask, which belongs to the whole
    // process. It is fixed here and the old one put back in TearDown, so that neither the caller's
    // setting nor this one leaks across.
    oldMask_ = ::umask(022);
    src_ = root_.path() / "volume";
    dst_ = root_.path() / "dest";
    fs::create_directories(src_ / "docs" / "deep");
    fs::create_directories(src_ / "empty");
    fs::create_directories(dst_);
    writeFile(src_ / "a.txt", "alpha");
    writeFile(src_ / "docs" / "b.bin", std::string(70000, 'b'));
    writeFile(src_ / "docs" / "deep" / "run.sh", "#!/bin/sh\n");
    ::chmod((src_ / "docs" / "deep" / "run.sh").c_str(), 0755);
    writeFile(src_ / "ro.txt", "read only");
    ::chmod((src_ / "ro.txt").c_str(), 0444);
    writeFile(src_ / "empty.dat", "");
    fs::create_symlink("a.txt", src_ / "link");
    // utimensat takes the access time first and the modification time second. The second one,
    // 1500000000, is what the copy test looks for on the target.
    struct timespec times[2] = {{1000000, 0}, {1500000000, 123}};
    ::utimensat(AT_FDCWD, (src_ / "a.txt").c_str(), times, 0);
  }
  // Some tests replace the source tree, so ro.txt may be gone by now. The chmod then fails, which
  // does no harm as its result is not looked at.
  void TearDown() override {
    ::chmod((src_ / "ro.txt").c_str(), 0644);
    ::umask(oldMask_);
  }
  // Hands the current source tree to d, which has to happen before a copy run. The tree is read at
  // the time of the call, so changes made to src_ afterwards are not in the list.
  void scan(Duplicate& d, const std::string& id = "MEDIUM01") {
    FileList list = listOf(src_);
    W::FilesInfo info;
    d.useSource(src_.string(), "/", id, list, info);
    // Five regular files and the link. The folders docs, deep and empty are not part of this
    // count.
    EXPECT_EQ(info.files, 6u);
  }

  jex::testing::TempRoot root_;
  fs::path src_, dst_;
  mode_t oldMask_ = 022;
};

TEST_F(Copy, AFolderCopyReadsBackIdenticalWithUserModes) {
  Duplicate d(nullptr);
  scan(d);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  // An allowance of 1 << 30 checks is far more than this small tree can use up, so the callback
  // serves to collect progress reports without ending the run.
  CancelAfter never(1 << 30);
  ASSERT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_OTHER, dst_.string(), result, files, false, &never,
                               nullptr),
            0u);
  EXPECT_EQ(result.total, 6u);
  EXPECT_EQ(result.success, 6u);
  EXPECT_EQ(result.pending, 0u);
  for (const auto& f : files) EXPECT_EQ(f.status, 0x01) << f.source;
  EXPECT_EQ(readAll(dst_ / "a.txt"), "alpha");
  EXPECT_EQ(readAll(dst_ / "docs" / "b.bin"), std::string(70000, 'b'));
  EXPECT_TRUE(fs::is_directory(dst_ / "empty"));
  EXPECT_EQ(fs::read_symlink(dst_ / "link"), "a.txt");
  EXPECT_EQ(fs::file_size(dst_ / "empty.dat"), 0u);
  // These modes are derived from the attributes set in addTree and the umask 022: 0 gives 0644,
  // 0x01 gives 0444 and 0x08 gives 0755.
  EXPECT_EQ(modeOf(dst_ / "a.txt"), 0644u);
  EXPECT_EQ(modeOf(dst_ / "ro.txt"), 0444u);
  EXPECT_EQ(modeOf(dst_ / "docs" / "deep" / "run.sh"), 0755u);
  EXPECT_EQ(modeOf(dst_ / "docs"), 0755u) << "folders as a user's own copy makes them";
  struct stat st;
  ASSERT_EQ(::stat((dst_ / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  ASSERT_FALSE(never.reports.empty());
  EXPECT_EQ(never.reports.back().files, 6u);
  // The sizes of a.txt, b.bin, run.sh and ro.txt, 70024 bytes together. empty.dat and the link add
  // nothing, though both are in the count of 6 files.
  EXPECT_EQ(never.reports.back().bytes(), 5u + 70000 + 10 + 9);
}

TEST_F(Copy, ExistingTargetsEndTheRun) {
  Duplicate d(nullptr);
  scan(d);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  // An existing folder stops the run as an existing file does, but with a code of its own:
  // 0x06000101 for the folder, 0x06000102 for the file further down. Nothing is merged into the
  // folder that is there.
  fs::create_directories(dst_ / "docs");
  EXPECT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_OTHER, dst_.string(), result, files, false, nullptr,
                               nullptr),
            0x06000101u);
  // docs has to go before the second run, or the folder's code could come back again in place of
  // the one for the file.
  fs::remove_all(dst_ / "docs");
  writeFile(dst_ / "a.txt", "old");
  EXPECT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_OTHER, dst_.string(), result, files, false, nullptr,
                               nullptr),
            0x06000102u);
  EXPECT_EQ(readAll(dst_ / "a.txt"), "old");
  EXPECT_GT(result.pending, 0u) << "entries after the stop are not processed";

  const fs::path temp = root_.path() / "temp";
  fs::create_directories(temp);
  writeFile(temp / "a.txt", "old");
  Duplicate t(nullptr);
  scan(t);
  // The same clash in the temporary folder has a third code, so a caller can tell which side was
  // occupied.
  EXPECT_EQ(t.doDuplicateMedia(W::END, W::SRC_TO_TEMP, W::DRIVE_OTHER, temp.string(), result, files, false, nullptr,
                               nullptr),
            0x06000105u);
}

// Both phases must run on the same Duplicate and in this order. The second call is given just
// dst_, and deleteTemp no path at all, so the temporary folder has to be remembered from the first
// call.
TEST_F(Copy, ThroughATemporaryFolderAndItsRemoval) {
  const fs::path temp = root_.path() / "temp";
  fs::create_directories(temp);
  Duplicate d(nullptr);
  scan(d);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  ASSERT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_TEMP, W::DRIVE_OTHER, temp.string(), result, files, false, nullptr,
                               nullptr),
            0u);
  EXPECT_EQ(readAll(temp / "docs" / "b.bin"), std::string(70000, 'b'));
  EXPECT_FALSE(fs::exists(temp / "link")) << "a link is made by the second run";
  ASSERT_EQ(d.doDuplicateMedia(W::END, W::TEMP_TO_DEST, W::DRIVE_OTHER, dst_.string(), result, files, false, nullptr,
                               nullptr),
            0u);
  // The count covers the whole list again, including the link, which was left out of the temporary
  // folder and is made in this phase.
  EXPECT_EQ(result.success, 6u);
  EXPECT_EQ(readAll(dst_ / "docs" / "deep" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::read_symlink(dst_ / "link"), "a.txt");
  EXPECT_EQ(d.deleteTemp(nullptr), 0u);
  EXPECT_TRUE(fs::exists(temp)) << "the folder itself stays";
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(Copy, CancelLeavesTheRestNotProcessed) {
  Duplicate d(nullptr);
  scan(d);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  // Two checks pass and the third cancels, which is why at most two of the six files can be done
  // and at least four stay pending.
  CancelAfter cancel(2);
  EXPECT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_OTHER, dst_.string(), result, files, false, &cancel,
                               nullptr),
            0x0600FFFFu);
  EXPECT_EQ(result.total, 6u);
  EXPECT_GE(result.pending, 4u);
  // Cancelling is not a file error: each of the six files is either finished or pending, and none
  // falls into another counter.
  EXPECT_EQ(result.success + result.pending, 6u);
}

// Source names longer than the target folder takes: the source side is read
// under a short name, the target side is the real folder.
class LongNames : public FileOperationCallbackImpl {
 public:
  // Maps the long source path, as the engine will ask for it, to the short path that exists on
  // disk.
  std::map<std::string, std::string> sources;
  W::FileOpenStatus open(const std::string& path, W::FileOpenType type, W::HandleType& h) override {
    auto it = sources.find(path);
    // A path without an entry goes through unchanged. Target paths take this way, so creating the
    // replacement names is tested against the real folder.
    return FileOperationCallbackImpl::open(it == sources.end() ? path : it->second, type, h);
  }
};

TEST_F(Copy, ALongNameGetsTheMediumIdAndACounter) {
  fs::remove_all(src_);
  fs::create_directories(src_);
  writeFile(src_ / "short1", "one");
  writeFile(src_ / "short2", "two");
  FileList list = listOf(src_);
  // The copy goes in unique-id order; here the ids are inode numbers, whose
  // order is the file system's: "one" is given the first id and the first
  // long name.
  list.root->files.sort([](const auto& a, const auto& b) { return a.name < b.name; });
  // 300 bytes exceed the 255 that common Linux file systems allow for one name, so these names
  // cannot be created in the target folder.
  std::vector<std::string> longNames = {std::string(300, 'x'), std::string(300, 'y')};
  LongNames ops;
  int i = 0;
  for (auto& f : list.root->files) {
    // The map entry needs the short name, so it must be made before f.name is overwritten below.
    // The index i moves on in the last statement, after its other uses.
    ops.sources[src_.string() + "/" + longNames[i]] = (src_ / f.name).string();
    f.id = static_cast<decltype(f.id)>(i + 1);
    f.name = longNames[i++];
  }
  // Occupies the name that counter 2 would give. The first file takes 000001; the second finds
  // 000002 in use and moves on to 000003.
  writeFile(dst_ / "ID_X_000002", "taken");
  Duplicate d(nullptr);
  W::FilesInfo info;
  d.useSource(src_.string(), "/", "ID/X", list, info);
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  ASSERT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_OTHER, dst_.string(), result, files, false, nullptr,
                               &ops),
            0u);
  EXPECT_EQ(result.renamed, 2u);
  ASSERT_EQ(files.size(), 2u);
  // 0x03 is the status of a file copied under a replacement name, against 0x01 for a copy that
  // kept its own.
  EXPECT_EQ(files[0].status, 0x03);
  EXPECT_EQ(files[1].status, 0x03);
  EXPECT_EQ(readAll(dst_ / "ID_X_000001"), "one") << "the '/' of the id does not make a folder";
  EXPECT_EQ(readAll(dst_ / "ID_X_000003"), "two") << "a name that exists is skipped";
}

TEST_F(Copy, FolderSpaceCheck) {
  Duplicate d(nullptr);
  bool rw = false;
  // Starts with the opposite of the expected answer, so that CHECK_OK must have been written by
  // the call.
  W::CheckResult cr = W::CHECK_SPACE;
  EXPECT_EQ(d.checkDuplicateMedia(W::DRIVE_OTHER, dst_.string(), false, rw, cr, nullptr), 0u);
  EXPECT_EQ(cr, W::CHECK_OK) << "nothing scanned: nothing needed";
  scan(d);
  EXPECT_EQ(d.checkDuplicateMedia(W::DRIVE_OTHER, dst_.string(), false, rw, cr, nullptr), 0u);
  EXPECT_EQ(cr, W::CHECK_OK);
  // 2^60 bytes is more than the disk under a test folder has free. The call still returns 0: the
  // shortage is reported through cr, while the return value is kept for a check that could not be
  // made, as with the missing folder below.
  const uint64_t huge = uint64_t{1} << 60;
  EXPECT_EQ(d.checkDuplicateMediaImpl(W::DRIVE_OTHER, dst_.string(), false, rw, cr, &huge), 0u);
  EXPECT_EQ(cr, W::CHECK_SPACE);
  EXPECT_EQ(d.checkDuplicateMediaImpl(W::DRIVE_OTHER, (dst_ / "none").string(), false, rw, cr, &huge), 0x06000206u);
}

TEST(DuplicateLimits, ObjectLimitsAndTheMetadataEstimate) {
  EXPECT_EQ(Duplicate::objectLimit(0xE1, 0), 60000u);
  EXPECT_EQ(Duplicate::objectLimit(0xE1, 1), 240000u);
  EXPECT_EQ(Duplicate::objectLimit(0xF2, 2), 800000u);
  // The limit depends on both arguments: 2 has a limit with 0xF2 but gives 0 with 0xE1.
  EXPECT_EQ(Duplicate::objectLimit(0xE1, 2), 0u);
  // 100 files with parity: 7088400 bytes, a tenth rounded up to 64 KiB.
  EXPECT_EQ(Duplicate::metadataPerDisc(0, 100, 0), 720896u);
  // 70000 files: beyond 32 bits, which would have wrapped to a small value.
  const uint64_t big = Duplicate::metadataPerDisc(0, 70000, 10);
  // The product is 4961880000, above the 32-bit maximum of 4294967295, so the left factor is made
  // 64 bits wide before multiplying.
  EXPECT_GT(big, uint64_t{70000} * 70884 / 10);
  // Unsigned arithmetic wraps by definition: 4962138280 less 2^32 leaves 667170984. A result
  // computed in 32 bits would therefore be far too small and fail the comparison below.
  const uint32_t wrapped = static_cast<uint32_t>(70000u * 70884u + 10u * 25828u);
  EXPECT_GT(big, uint64_t{wrapped} / 10);
}

TEST(DuplicateNames, ReplacementNamesAreOneComponent) {
  EXPECT_EQ(Duplicate::replacementName("AB12", 1), "AB12_000001");
  // The slash and the blank each become an underscore while the dots stay. With the counter
  // appended, the result cannot be the parent folder's name. The counter is padded to six digits.
  EXPECT_EQ(Duplicate::replacementName("../x y", 42), ".._x_y_000042");
  EXPECT_EQ(Duplicate::replacementName("", 7), "_000007");
}

TEST_F(Copy, AReadOnlyFolderGetsItsOwnerWriteBack) {
  const fs::path ro = root_.path() / "ro";
  fs::create_directories(ro);
  ::chmod(ro.c_str(), 0555);
  // Despite its name the call changes the folder: it adds the owner's write bit and leaves the
  // other bits alone, 0555 becoming 0755. A missing folder gives the same code as in the space
  // check.
  EXPECT_EQ(Duplicate::checkReadonly(ro.string(), nullptr), 0u);
  EXPECT_EQ(modeOf(ro), 0755u);
  EXPECT_EQ(Duplicate::checkReadonly((root_.path() / "none").string(), nullptr), 0x06000206u);
}

// A target whose copies never verify: every size read back is wrong.
class NeverVerifies : public FileOperationCallbackImpl {
 public:
  bool getFileSize(W::HandleType h, uint64_t& size) override {
    const bool ok = FileOperationCallbackImpl::getFileSize(h, size);
    // One is added whether or not the call succeeded, so the 4 bytes of the test file are reported
    // as 5 and the size comparison fails every time.
    ++size;
    return ok;
  }
  W::FileOpenStatus open(const std::string& path, W::FileOpenType type, W::HandleType& h) override {
    // Counts the attempts before the real open, so a create that fails is counted too. Opens for
    // reading do not count.
    if (type == W::WRITE_NEW) ++creates;
    return FileOperationCallbackImpl::open(path, type, h);
  }
  int creates = 0;
};

TEST_F(Copy, AFileThatNeverVerifiesEndsAsAWriteError) {
  fs::remove_all(src_);
  fs::create_directories(src_);
  writeFile(src_ / "f", "data");
  FileList list = listOf(src_);
  W::FilesInfo info;
  W::DuplicateResult result;
  std::vector<W::FileResult> files;
  {
    NeverVerifies ops;
    Duplicate d(nullptr);
    d.useSource(src_.string(), "/", "ID", list, info);
    // RETRY writes the file again after a failed check. As this callback never lets a check pass,
    // kMaxRewriteRounds is what ends the loop, and the run then returns the write error code.
    EXPECT_EQ(d.doDuplicateMedia(W::RETRY, W::SRC_TO_DEST, W::DRIVE_OTHER, dst_.string(), result, files, false,
                                 nullptr, &ops),
              0x06000002u);
    EXPECT_EQ(ops.creates, Duplicate::kMaxRewriteRounds) << "written again a bounded number of times";
    EXPECT_EQ(result.writeError, 1u);
    // The next block depends on this as well: a leftover f would end its run as an existing
    // target, before any check of the size.
    EXPECT_FALSE(fs::exists(dst_ / "f")) << "a copy that failed its check is not left behind";
  }
  {
    NeverVerifies ops;
    Duplicate d(nullptr);
    d.useSource(src_.string(), "/", "ID", list, info);
    // With END the first failed check is final: one create, a different return code and status
    // 0x40 for the file.
    EXPECT_EQ(d.doDuplicateMedia(W::END, W::SRC_TO_DEST, W::DRIVE_OTHER, dst_.string(), result, files, false,
                                 nullptr, &ops),
              0x06000001u);
    EXPECT_EQ(ops.creates, 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].status, 0x40);
  }
}

}  // namespace
