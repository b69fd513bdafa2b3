/*
 * Exercises a static table that hands out 32-bit numbers for paths through one entry point,
 * DoCommand. GET finds or assigns a number, DEL drops a path, and REN moves a path or a whole
 * folder to a new name. Since the table outlives each test, the fixture empties it on both sides,
 * and the first test counts on numbering to restart at 0x80000000.
 */
#include <gtest/gtest.h>

#include "ua_obj_no.h"

namespace {

class ObjNoTest : public ::testing::Test {
 protected:
  void SetUp() override { UAObjNo::Clear(); }
  void TearDown() override { UAObjNo::Clear(); }
};

TEST_F(ObjNoTest, GetNumbersPathsRegardlessOfCase) {
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::GET, L"/a/b"), 0x80000000u);
  // Finds the entry of /a/b and uses up no number, so /a/c below still gets 0x80000001.
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::GET, L"/A/B"), 0x80000000u);
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::GET, L"/a/c"), 0x80000001u);
  EXPECT_EQ(UAObjNo::Size(), 2u);
}

TEST_F(ObjNoTest, NumbersWrapWithinTheirRange) {
  struct Case {
    uint32_t number, next;
  } cases[] = {{0x80000000u, 0x80000001u}, {0xBFFFFFFEu, 0xBFFFFFFFu}, {0xBFFFFFFFu, 0x80000000u}};
  for (const Case& c : cases) EXPECT_EQ(UAObjNo::NextAfter(c.number), c.next) << std::hex << c.number;
}

TEST_F(ObjNoTest, DelForgetsAndOtherCommandsAnswerZero) {
  const uint32_t n = UAObjNo::DoCommand(UAObjNo::GET, L"/x");
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::DEL, L"/X"), 0u);
  EXPECT_EQ(UAObjNo::Size(), 0u);
  EXPECT_NE(UAObjNo::DoCommand(UAObjNo::GET, L"/x"), n);  // a new number
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::REN, L"/x"), 0u);  // no new path
  // /x has an entry again here, so the 0 comes from the unknown command, not from a missing path.
  EXPECT_EQ(UAObjNo::DoCommand(static_cast<UAObjNo::CommandType>(7), L"/x"), 0u);
}

TEST_F(ObjNoTest, RenameMovesTheNumber) {
  const uint32_t n = UAObjNo::DoCommand(UAObjNo::GET, L"/d/f");
  const std::wstring to = L"/d/g";
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::REN, L"/d/f", &to), n);
  EXPECT_EQ(UAObjNo::Size(), 1u);
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::GET, L"/d/g"), n);
  // Same path in another case: the number stays.
  const std::wstring same = L"/D/G";
  // Source and target are one key here; a rename that erased either after storing the other would
  // lose the entry.
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::REN, L"/d/g", &same), n);
  EXPECT_EQ(UAObjNo::Size(), 1u);
}

TEST_F(ObjNoTest, RenameOfAFolderMovesWhatLiesUnderIt) {
  const uint32_t inside = UAObjNo::DoCommand(UAObjNo::GET, L"/dir/a");
  const uint32_t deeper = UAObjNo::DoCommand(UAObjNo::GET, L"/dir/sub/b");
  const uint32_t sibling = UAObjNo::DoCommand(UAObjNo::GET, L"/dirx/c");
  const std::wstring to = L"/new";
  // /dir itself was never numbered, so the answer is 0 even though the entries below it move.
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::REN, L"/dir", &to), 0u);
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::GET, L"/new/a"), inside);
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::GET, L"/new/sub/b"), deeper);
  EXPECT_EQ(UAObjNo::DoCommand(UAObjNo::GET, L"/dirx/c"), sibling);
  EXPECT_EQ(UAObjNo::Size(), 3u);
}

TEST(StartsWithTest, WholeComponentsOnly) {
  struct Case {
    const wchar_t* prefix;
    const wchar_t* path;
    bool under;
  } cases[] = {
      {L"/A", L"/A/B", true}, {L"/A", L"/A", true},   {L"/A", L"/AB", false},
      {L"/A/", L"/A/B", true}, {L"/A/B", L"/A", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartsWith(c.prefix)(UAObjNo::Table::value_type(c.path, 1)), c.under) << c.prefix << L" " << c.path;
  }
}

}  // namespace
