/*
 * Tests the file that marks a cache folder as in use through an exclusive flock. Opening creates
 * or reuses the file and takes the lock without waiting; closing gives the lock up but leaves the
 * file. A failed open must leave the descriptor at -1. Lock state is probed from a child process
 * with its own open file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <jex/testing/forked_child.h>
#include <jex/testing/temp_root.h>

#include "reference_file.h"

namespace {

namespace fs = std::filesystem;

class ReferenceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() / "cache" / "disc";
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    ref_ = (folder_ / "referenced").string();
  }

  // Whether another process can take the lock now.
  bool lockableFromAnotherProcess() {
    const char* name = ref_.c_str();
    // flock belongs to the open file, so the child opens the name anew instead of using an
    // inherited descriptor, which would share the lock. A failed open also counts as not lockable.
    return jex::testing::runInChild([name] {
             const int fd = open(name, O_RDONLY | O_NOFOLLOW);
             return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
           }) == 0;
  }

  jex::testing::TempRoot root_;
  fs::path folder_;
  std::string ref_;
};

TEST_F(ReferenceFileTest, CreatesAPrivateFileAndHoldsItsLock) {
  CacheReferenceFile ref;
  ASSERT_TRUE(ref.OpenReferenceFileHandle(ref_));
  EXPECT_GE(ref.descriptor(), 0);
  struct stat st {};
  // lstat does not follow links, so a link in this place would fail the S_ISREG check.
  ASSERT_EQ(lstat(ref_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(lockableFromAnotherProcess());
  ref.Close();
  EXPECT_EQ(ref.descriptor(), -1);
  // The child opens without O_CREAT, so this also shows that Close leaves the file in place.
  EXPECT_TRUE(lockableFromAnotherProcess());
}

TEST_F(ReferenceFileTest, ReusesTheFileOfAnEarlierMount) {
  {
    CacheReferenceFile first;
    ASSERT_TRUE(first.OpenReferenceFileHandle(ref_));
  }
  CacheReferenceFile again;
  // Works only if the first object's destructor released the lock.
  EXPECT_TRUE(again.OpenReferenceFileHandle(ref_));
  EXPECT_FALSE(lockableFromAnotherProcess());
}

TEST_F(ReferenceFileTest, ALockHeldElsewhereFailsAtOnce) {
  CacheReferenceFile holder;
  ASSERT_TRUE(holder.OpenReferenceFileHandle(ref_));
  CacheReferenceFile other;  // its own open file, as another mount has
  EXPECT_FALSE(other.OpenReferenceFileHandle(ref_));
  EXPECT_EQ(other.descriptor(), -1);
  EXPECT_GE(holder.descriptor(), 0);
}

TEST_F(ReferenceFileTest, RefusesWhatIsNotAPlainFile) {
  const fs::path target = root_.path() / "elsewhere";
  struct Case {
    const char* what;
    void (*plant)(const std::string& ref, const fs::path& target);
  } cases[] = {
      {"dangling link", [](const std::string& ref, const fs::path& t) { fs::create_symlink(t, ref); }},
      {"link to a file",
       [](const std::string& ref, const fs::path& t) {
         close(open(t.c_str(), O_CREAT | O_WRONLY, 0600));
         fs::create_symlink(t, ref);
       }},
      {"fifo", [](const std::string& ref, const fs::path&) { ASSERT_EQ(mkfifo(ref.c_str(), 0600), 0); }},
      {"folder", [](const std::string& ref, const fs::path&) { fs::create_directory(ref); }},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link and not what it points to, so the target needs its own removal
    // before the next case.
    fs::remove_all(ref_);
    fs::remove_all(target);
    c.plant(ref_, target);
    CacheReferenceFile ref;
    EXPECT_FALSE(ref.OpenReferenceFileHandle(ref_)) << c.what;
    EXPECT_EQ(ref.descriptor(), -1) << c.what;
  }
  // The dangling link's target was never created through it.
  fs::remove_all(ref_);
  fs::remove_all(target);
  fs::create_symlink(target, ref_);
  CacheReferenceFile ref;
  EXPECT_FALSE(ref.OpenReferenceFileHandle(ref_));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ReferenceFileTest, AMissingFolderFails) {
  CacheReferenceFile ref;
  // The "gone" folder does not exist, and opening must not create it.
  EXPECT_FALSE(ref.OpenReferenceFileHandle((folder_ / "gone" / "referenced").string()));
  EXPECT_EQ(ref.descriptor(), -1);
}

}  // namespace
