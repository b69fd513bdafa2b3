// Name rules, the case-insensitive uniqueness of names in a folder, the
// level limit of new objects and the object limits of a volume.
#include <cerrno>

#include "node_fixture.h"

using node_test::repeat;
using node_test::Volume;

namespace {

// One name with the errno that kvxudfsr_cache_is_valid_filename must return for it, 0 meaning
// accepted. `what` is printed when a case fails, and `parity` goes in as the last argument and
// selects the longer limit of 158 units.
struct NameCase {
  const char* what;
  std::string name;
  int parity;
  int expected;
};

TEST(NameRules, LengthSurrogatesAndSlashes) {
  const std::string kAstral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // Length is counted in UTF-16 units, not in bytes or characters. The 127 three-byte characters
  // take 381 bytes and still pass, while 126 letters and one astral character make 126 + 2 = 128
  // units and fail; with 125 letters the sum is 127 and fits. A leading "._" is left out of the
  // count, so 2 + 127 units are accepted.
  const std::vector<NameCase> cases = {
      {"127 units", repeat("a", 127), 0, 0},
      {"128 units", repeat("a", 128), 0, ENAMETOOLONG},
      {"127 units of 3-byte characters", repeat("\xE3\x81\x82", 127), 0, 0},
      {"126 units and one astral character", repeat("a", 126) + kAstral, 0, ENAMETOOLONG},
      {"125 units and one astral character", repeat("a", 125) + kAstral, 0, 0},
      {"'._' and 127 units", "._" + repeat("a", 127), 0, 0},
      {"'._' and 128 units", "._" + repeat("a", 128), 0, ENAMETOOLONG},
      {"parity name of 158 units", repeat("a", 158), 1, 0},
      {"parity name of 159 units", repeat("a", 159), 1, ENAMETOOLONG},
      {"slash", "a/b", 0, EINVAL},
      {"lone high surrogate at the end", "abc\xED\xA0\x80", 0, EILSEQ},
      {"far too long for the normaliser", repeat("a", 1200), 0, ENAMETOOLONG},
  };
  // The length argument is -1, so the terminating zero is all that marks the end of the name.
  for (const auto& c : cases)
    EXPECT_EQ(kvxudfsr_cache_is_valid_filename(c.name.c_str(), -1, nullptr, 1, c.parity), c.expected) << c.what;
}

TEST(NameRules, CreationKeepsTheLimits) {
  Volume v;
  int err = 0;
  EXPECT_NE(v.make(v.root(), repeat("b", 127), false, &err), nullptr);
  // The refused name must leave no trace in the mount's counters: after one success and one
  // failure the file count below is 1, not 2.
  EXPECT_EQ(v.make(v.root(), repeat("c", 128), false, &err), nullptr);
  EXPECT_EQ(err, ENAMETOOLONG);
  uint32_t files = 0, dirs = 0;
  kvxudfsr_cache_get_object_count(v.mp(), 1, &files, &dirs);
  EXPECT_EQ(files, 1u);
}

TEST(NameRules, ANameTakenInOtherLetterCaseIsRefused) {
  Volume v;
  ASSERT_NE(v.make(v.root(), "Readme"), nullptr);
  int err = 0;
  EXPECT_EQ(v.make(v.root(), "README", false, &err), nullptr);
  EXPECT_EQ(err, EEXIST);
  // Files and folders share one set of names, so a folder collides with an existing file too.
  EXPECT_EQ(v.make(v.root(), "readme", true, &err), nullptr);
  EXPECT_EQ(err, EEXIST);
  // Nothing of the refused nodes stays behind.
  EXPECT_EQ(kvxudfsr_cache_nchildren(v.root()), 1u);
  // Children are also kept in unique-id order. Both counts must agree, or a refused node was taken
  // out of one index only.
  EXPECT_EQ(kvxudfsr_cache_nchildren_uniqueid(v.root()), 1u);
  uint32_t files = 0, dirs = 0;
  kvxudfsr_cache_get_object_count(v.mp(), 1, &files, &dirs);
  EXPECT_EQ(files, 1u);
  // The one folder is the root, which the fixture counts when it builds the volume.
  EXPECT_EQ(dirs, 1u);
  // Only ASCII letters fold: these are different names.
  EXPECT_NE(v.make(v.root(), "\xC3\xA9t\xC3\xA9"), nullptr);
  // The middle letters t and T do fold together, so it is the accented letters alone that keep the
  // two names apart.
  EXPECT_NE(v.make(v.root(), "\xC3\x89T\xC3\x89"), nullptr);
}

TEST(NameRules, FolderLevelLimit) {
  Volume v;
  kvxudfsr_cache_node* level62 = v.chain(62);
  ASSERT_NE(level62, nullptr);
  // The ancestors of d62 are d1 to d61 and the root: 61 + 1 = 62.
  EXPECT_EQ(kvxudfsr_cache_count_ancestors(level62), 62);
  // The argument is the future parent, not the new object, so a folder at level 62 is asked about
  // level 63.
  EXPECT_EQ(kvxudfsr_cache_check_new_object_level(level62), 0);  // a new folder at level 63
  kvxudfsr_cache_node* level63 = v.make(level62, "d63", true);
  ASSERT_NE(level63, nullptr);
  EXPECT_EQ(kvxudfsr_cache_check_new_object_level(level63), ENAMETOOLONG);  // level 64
  EXPECT_EQ(kvxudfsr_cache_check_new_object_level(v.root()), 0);
  // Depth is measured downwards and includes the folder itself: d62 holds d63, which gives 2, and
  // the empty d63 gives 1.
  EXPECT_EQ(kvxudfsr_cache_get_dir_depth(level62), 2);
  EXPECT_EQ(kvxudfsr_cache_get_dir_depth(level63), 1);
}

// A medium and volume type with the object limit they lead to. The same number is expected in both
// outputs of kvxudfsr_cache_get_max_object_count.
struct LimitCase {
  uint32_t medium;
  uint8_t volume_type;
  uint32_t limit;  // 0: none
};

TEST(ObjectLimits, ByMediumAndVolumeType) {
  // Neither field decides alone: medium 242 allows 800000 objects with type 0x02 but 240000 with
  // type 0x12.
  const std::vector<LimitCase> cases = {
      {241, 0x02, 480000}, {242, 0x02, 800000}, {242, 0x12, 240000}, {241, 0x12, 240000},
      {83, 0x02, 60000},   {225, 0x02, 60000},  {232, 0x12, 240000}, {240, 0x02, 0},
  };
  for (const auto& c : cases) {
    Volume v(c.medium, c.volume_type);
    // Starting at 1 shows that the call really writes 0 for medium 240, where it also returns
    // EROFS.
    uint32_t a = 1, b = 1;
    EXPECT_EQ(kvxudfsr_cache_get_max_object_count(v.mp(), 0, &a, &b), c.limit ? 0 : EROFS) << c.medium;
    EXPECT_EQ(a, c.limit);
    EXPECT_EQ(b, c.limit);
    uint32_t free_count = 7;
    // Unlike the call for the maximum, this one succeeds on a volume without a limit and reports 0
    // free objects.
    EXPECT_EQ(kvxudfsr_cache_get_free_object_count(v.mp(), 0, &free_count), 0);
    EXPECT_EQ(free_count, c.limit ? c.limit - 1 : 0) << c.medium;  // the root counts
  }
}

TEST(ObjectLimits, FullVolumeReservationsAndDeletion) {
  Volume v(241);
  // Setting the counter directly stands in for creating 479999 files; the root makes it 480000.
  v.mp()->num_files = 480000 - 1;  // with the root: full
  uint32_t free_count = 1;
  EXPECT_EQ(kvxudfsr_cache_get_free_object_count(v.mp(), 0, &free_count), 0);
  EXPECT_EQ(free_count, 0u);
  v.mp()->num_files = 10;
  // Ten files and the root leave 480000 - 11 = 479989 objects free, fewer than are reserved here.
  // With 1 as second argument the reservations are subtracted, and the unsigned result must stop
  // at 0 instead of wrapping to a huge number; with 0 they are ignored.
  kvxudfsr_cache_set_reserved_object_count(v.mp(), 480000, 5);
  EXPECT_EQ(kvxudfsr_cache_get_free_object_count(v.mp(), 1, &free_count), 0);
  EXPECT_EQ(free_count, 0u);  // never negative
  EXPECT_EQ(kvxudfsr_cache_get_free_object_count(v.mp(), 0, &free_count), 0);
  EXPECT_EQ(free_count, 480000u - 11);
  kvxudfsr_cache_set_reserved_object_count(v.mp(), 0, 0);
  // A deletion gives its object back at once, before the node is freed.
  kvxudfsr_cache_node* f = v.make(v.root(), "f");
  EXPECT_EQ(kvxudfsr_cache_get_free_object_count(v.mp(), 0, &free_count), 0);
  EXPECT_EQ(free_count, 480000u - 12);
  // Inactivation alone lowers the count from 12 objects to 11, without any clean-up call in
  // between.
  EXPECT_EQ(kvxudfsr_cache_inactivate_node(f, 1), 0);
  EXPECT_EQ(kvxudfsr_cache_get_free_object_count(v.mp(), 0, &free_count), 0);
  EXPECT_EQ(free_count, 480000u - 11);
  uint32_t files = 0, dirs = 0;
  // Selector 3 finds nothing, although ten files and the root are still counted on the mount.
  kvxudfsr_cache_get_object_count(v.mp(), 3, &files, &dirs);
  EXPECT_EQ(files + dirs, 0u);
}

}  // namespace
