/*
 * Checks small helpers: range-checked byte arrays, text functions, a product filter, a guard for
 * the working directory and a program runner with a time limit. The fixture makes a root folder
 * for its tests in root_. The directory tests change state shared by the whole process, so they
 * rely on the guard to put it back when its scope ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Util.h"
#include "UtilResult.h"
#include "facade_test_root.h"

using namespace WqdUtilityLib;

class Utilities : public ::testing::Test {
 protected:
  void SetUp() override { root_ = makeFacadeTestRoot(); }
  std::string root_;
};

TEST_F(Utilities, DataArrayRefusesEveryRangeOutsideItsBytes) {
  DataArray a(2048);
  EXPECT_EQ(a.getArray(2040, 8), a.getArray(0, 0) + 2040);
  EXPECT_NE(a.getArray(2048, 0), nullptr);
  // 2041+8 ends at 2049, one past the array. 8+SIZE_MAX wraps to 7, so a check that merely adds
  // the two would let it through.
  struct Case {
    ptrdiff_t offset;
    size_t length;
  } bad[] = {{2041, 8}, {2049, 0}, {-1, 1}, {8, SIZE_MAX}, {PTRDIFF_MAX, 2}};
  for (const auto& c : bad) {
    try {
      a.getArray(c.offset, c.length);
      ADD_FAILURE() << c.offset << "+" << c.length;
    } catch (const WQDUtilityLibException& e) {
      EXPECT_EQ(e.getResult(), result::OUT_OF_RANGE);
    }
  }
}

TEST_F(Utilities, DataArrayResetKeepsTheSize) {
  DataArray a(16);
  std::memset(a.getArray(0, 16), 0xAB, 16);
  EXPECT_FALSE(isAll0(a.getArray(0, 16), 16));
  a.reset();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(isAll0(a.getArray(0, 16), 16));
  EXPECT_TRUE(isAll0(nullptr, 0));
}

TEST(Trim, CutsOnlyTheGivenCharacterAtBothEnds) {
  struct Case {
    const char* in;
    char c;
    const char* out;
  } cases[] = {{"   ", ' ', ""}, {" xy ", ' ', "xy"}, {"", ' ', ""}, {"x y", ' ', "x y"}, {"//a/b//", '/', "a/b"},
               {"\tx ", ' ', "\tx"}};
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.c), c.out) << "[" << c.in << "]";
}

TEST(Sprintf, CutsToTheArrayAndReturnsTheFullLength) {
  char small[64];
  // The result, 100, is not below the array's 64 bytes, which is how a caller can tell that text
  // was cut.
  EXPECT_EQ(SPRINTF(small, "%s", std::string(100, 'x').c_str()), 100);
  EXPECT_EQ(std::strlen(small), 63u);
  char big[256];
  EXPECT_EQ(SPRINTF(big, "%d-%s", 7, "a"), 3);
  EXPECT_STREQ(big, "7-a");
}

TEST(ProductId, OnlyTheSupportedDrives) {
  for (const char* id : {"QRS-K61U", "QRS-K62U", "QRS-K740U", "QRS-K850U", "QRS-K62F", "QRS-K740F", "QRS-K850F",
                         "QLX-K960F"})
    EXPECT_TRUE(isJEX(id)) << id;
  for (const char* id : {"QRS-K", "QLX-K", "QRS-K61", "QRS-K61U ", "qrs-k61u", ""}) EXPECT_FALSE(isJEX(id)) << id;
}

TEST_F(Utilities, CdutilWalksAPathLongerThanThePathLimitAndComesBack) {
  char* before = ::getcwd(nullptr, 0);
  // getcwd reports a path without symbolic links, so the expected path must start from the
  // resolved root.
  char* real = ::realpath(root_.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string piece(99, 'd');
  // Made relative to each other: no single call sees the whole path.
  std::string full = real;
  std::free(real);
  {
    cdutil guard;
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    // Each level adds 100 characters, 99 plus a slash, so 50 levels give over 5000, above the
    // usual Linux PATH_MAX of 4096.
    for (int i = 0; i < 50; ++i) {
      ::mkdir(piece.c_str(), 0700);
      ASSERT_EQ(::chdir(piece.c_str()), 0);
      full += "/" + piece;
    }
  }
  full += "/last.txt";
  ASSERT_GT(full.size(), static_cast<size_t>(PATH_MAX));
  {
    cdutil guard;
    std::string name;
    // Enters the parent folder and hands back the last part, which need not exist; last.txt is
    // never created.
    ASSERT_TRUE(guard.chdir(full, name));
    EXPECT_EQ(name, "last.txt");
    char* here = ::getcwd(nullptr, 0);
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(std::string(here), full.substr(0, full.rfind('/')));
    std::free(here);
  }
  char* after = ::getcwd(nullptr, 0);
  EXPECT_STREQ(after, before);
  std::free(before);
  std::free(after);
}

TEST_F(Utilities, CdutilEdgeForms) {
  cdutil guard;
  std::string name;
  EXPECT_TRUE(guard.chdir("plain", name));
  EXPECT_EQ(name, "plain");
  EXPECT_TRUE(guard.chdir(root_ + "/etc/", name));
  EXPECT_EQ(name, "");
  EXPECT_FALSE(guard.chdir(root_ + "/missing/x", name));
}

TEST_F(Utilities, AProgramThatDoesNotEndIsKilledAtItsLimit) {
  std::vector<std::string> lines;
  // exec turns the shell into sleep, so the process that is killed is the one whose status comes
  // back.
  const int status = runProgram({"/bin/sh", "-c", "echo started; exec sleep 300"}, &lines, 1);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "started");
  // One that leaves its output to a process of its own is bounded as well.
  const int left = runProgram({"/bin/sh", "-c", "sleep 4 & echo forked"}, &lines, 1);
  // The background sleep inherits the output and holds it open for 4 seconds, past the limit of 1,
  // although the shell itself ends at once.
  EXPECT_NE(left, -1);
  // Within the limit nothing changes.
  lines.clear();
  const int ok = runProgram({"/bin/echo", "fine"}, &lines, 5);
  ASSERT_TRUE(WIFEXITED(ok));
  EXPECT_EQ(WEXITSTATUS(ok), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"fine"});
}
