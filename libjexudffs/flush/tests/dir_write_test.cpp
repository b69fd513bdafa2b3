// Directory data as the flush builds it: the descriptors of a folder from
// its nodes, and the write pattern that decides how much of a folder's data
// a flush writes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jexkern/kern_utf8.h>

#include "kvxudfsr/byteorder.h"
#include "kvxudfsr/descriptors.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/lists.h"
#include "kvxudfsr/mount_args.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/unicode.h"

namespace {

// One unit is 32 blocks: 65536 / 2048. The tests turn byte offsets into block numbers by dividing
// by kBlock, so a descriptor at byte 4096 of data that starts at block 60 has tag location 62.
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kUnit = 65536;

class IconvEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(stub_iconv_open(), 0); }
  void TearDown() override { stub_iconv_close(); }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kIconv = ::testing::AddGlobalTestEnvironment(new IconvEnvironment);

struct Fid {
  fileid_desc head;
  std::vector<uint8_t> imp_use;
  std::vector<uint8_t> id;
  uint32_t length;
};

// Reads the descriptors of a folder's data back, checking each tag.
std::vector<Fid> parse(const std::vector<uint8_t>& data) {
  std::vector<Fid> out;
  // The step to the next descriptor comes from the current one's own length fields, so a wrong
  // length also shows up as a bad tag at the next offset.
  for (uint32_t p = 0; p < data.size();) {
    Fid f{};
    std::memcpy(&f.head, data.data() + p, sizeof f.head);
    // Only the copy is swapped to host order. The CRC and checksum below are taken over the bytes
    // in the buffer, which must stay as they were written.
    kvxudfsr_swap_le2host_fileid_desc(&f.head);
    EXPECT_EQ(f.head.tag.id, UDF_TAG_ID_FID) << "at " << p;
    f.length = UDF_FID_LENGTH(f.head.l_iu, f.head.l_fi);
    EXPECT_TRUE(kvxudfsr_check_udf_tag_crc(data.data() + p, f.length)) << "at " << p;
    EXPECT_TRUE(kvxudfsr_check_udf_tag_checksum(reinterpret_cast<const desc_tag*>(data.data() + p))) << "at " << p;
    // The implementation use comes straight after the fixed part and the identifier follows it.
    // Cutting the identifier at l_fi leaves out the padding that rounds the descriptor up to a
    // multiple of 4.
    f.imp_use.assign(data.begin() + p + UDF_FID_FIXED_LEN, data.begin() + p + UDF_FID_FIXED_LEN + f.head.l_iu);
    const auto at = data.begin() + p + UDF_FID_FIXED_LEN + f.head.l_iu;
    f.id.assign(at, at + f.head.l_fi);
    out.push_back(f);
    // A length of 0 would never advance p, and the loop would not end.
    if (f.length == 0) break;
    p += f.length;
  }
  return out;
}

// Gives the expected identifier bytes for a UTF-8 name, from the converter itself. len goes in as
// the capacity and comes back as the length used, compression byte included: "alpha" gives 6
// bytes.
std::vector<uint8_t> compressed(const std::string& name) {
  std::vector<uint8_t> out(976);
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(kvxudfsr_unicode_utf82udf(name.c_str(), static_cast<uint32_t>(name.size()), out.data(), &len), 0);
  out.resize(len);
  return out;
}

class DirWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mp = kvxudfsr_mount_alloc();
    ASSERT_NE(mp, nullptr);
    mp->logical_block_size = mp->logical_sector_size = kBlock;
    ASSERT_EQ(kvxudfsr_cache_setup(mp), 0);
    // The root has no parent and its entry is at block 3, the block that the parent entries of the
    // root and of its direct subfolders are expected to name.
    root = node(nullptr, "", true, 3, 0);
    mp->root_node = root;
  }
  void TearDown() override {
    // A parent is made before its children, so going backwards frees each child before its parent.
    // The parent pointer and child list are cleared first, so that no node is freed while it still
    // links to another; the mount goes last because the nodes were allocated from it.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      (*it)->parent = nullptr;
      TAILQ_INIT(&(*it)->uid_list);
      kvxudfsr_cache_free_node(*it);
    }
    kvxudfsr_mount_free(mp);
  }

  // Makes a node with the given entry block and unique id and notes it in made for TearDown. With
  // a parent, it also joins that folder's list by unique id, which sets the order of the
  // descriptors; without one, it is on no folder's list.
  kvxudfsr_cache_node* node(kvxudfsr_cache_node* parent, const char* name, bool dir, uint32_t efe_loc,
                            uint64_t unique_id) {
    kvxudfsr_cache_node* n = kvxudfsr_cache_alloc_node(mp, parent, const_cast<char*>(name), 0,
                                                       dir ? UDF_FILE_CHAR_DIR : 0, 0, KVXUDFSR_NODE_TYPE_UDF);
    EXPECT_NE(n, nullptr);
    n->udf_data->efe_loc = efe_loc;
    n->udf_data->efe.unique_id = unique_id;
    // No earlier copy of the folder's data exists. The tail test replaces this with the old place.
    n->udf_data->prev_dir_data_loc = INVALID_LBN;
    if (parent) {
      EXPECT_EQ(kvxudfsr_insert_list_by_unique_id(parent, n), 0);
    }
    made.push_back(n);
    return n;
  }

  // Sizes the folder first and passes exactly that size on, because the writer refuses a size that
  // differs from what the folder needs.
  std::vector<uint8_t> build(kvxudfsr_cache_node* dir, uint32_t first_lbn) {
    const uint32_t size = kvxudfsr_cache_calc_dir_size(dir, 0);
    EXPECT_NE(size, KVXUDFSR_DIR_SIZE_ERROR);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(kvxudfsr_cache_write_directory(mp, buf.data(), size, dir, first_lbn, 0, 0), 0);
    return buf;
  }

  kvxudfsr_mount* mp = nullptr;
  kvxudfsr_cache_node* root = nullptr;
  std::vector<kvxudfsr_cache_node*> made;
};

TEST_F(DirWriteTest, RootFolderListsItselfAsParentThenChildrenByUniqueId) {
  node(root, "zeta.txt", false, 40, 0x1'0000'0021ull);
  node(root, "alpha", true, 41, 0x20);
  const auto fids = parse(build(root, 3));
  ASSERT_EQ(fids.size(), 3u);
  EXPECT_EQ(fids[0].head.file_char, UDF_FILE_CHAR_DIR | UDF_FILE_CHAR_PARENT);
  EXPECT_EQ(fids[0].head.l_fi, 0);
  EXPECT_EQ(fids[0].head.icb.loc.lb_num, 3u);  // the root itself
  EXPECT_EQ(fids[0].head.tag.tag_loc, 3u);
  // The fixed part is 38 bytes; with no implementation use and no name it is padded to 40.
  EXPECT_EQ(fids[0].length, 40u);
  // Ascending unique id, whatever the order of creation.
  EXPECT_EQ(fids[1].id, compressed("alpha"));
  EXPECT_EQ(fids[1].head.file_char, UDF_FILE_CHAR_DIR);
  EXPECT_EQ(fids[1].head.icb.loc.lb_num, 41u);
  EXPECT_EQ(fids[1].head.icb.ad_id, 0x20u);
  EXPECT_EQ(fids[2].id, compressed("zeta.txt"));
  EXPECT_EQ(fids[2].head.icb.ad_id, 0x21u);  // low 32 bits
  EXPECT_EQ(fids[2].head.icb.loc.part_num, KVXUDFSR_PART_METADATA);
  EXPECT_EQ(fids[2].head.icb.len, kBlock);
  EXPECT_EQ(fids[2].head.file_num, 1);
}

// Four entries are expected, in unique id order: the parent, then 0x31, 0x32 and 0x33. Their
// lengths are 40, 52, 52 and 44, 188 bytes in all, so each tag names block 60.
TEST_F(DirWriteTest, ChildEntriesCarryHiddenMarkImplementationUseAndRecordedNames) {
  kvxudfsr_cache_node* sub = node(root, "sub", true, 50, 0x30);
  kvxudfsr_cache_node* hidden = node(sub, "secret", false, 51, 0x31);
  hidden->file_flags = 0x8000;
  static const uint8_t hidden_iu[] = {9, 8, 7, 6, 5, 4};
  // The buffer is handed over to the node, and the test does not free it itself.
  hidden->udf_data->fid_imp_use = static_cast<uint8_t*>(malloc(sizeof hidden_iu));
  std::memcpy(hidden->udf_data->fid_imp_use, hidden_iu, sizeof hidden_iu);
  hidden->udf_data->fid_imp_use_len = sizeof hidden_iu;
  kvxudfsr_cache_node* raw = node(sub, "shown", false, 52, 0x32);
  // A name recorded in a form the UTF-8 name does not give back.
  static const uint8_t recorded[] = {16, 0, 'A', 0, 'b'};
  // The recorded bytes spell "Ab" while the node is called "shown", so the check on fids[2].id can
  // pass only if the recorded form is written instead of a converted name.
  raw->udf_data->raw_name = static_cast<uint8_t*>(malloc(sizeof recorded));
  std::memcpy(raw->udf_data->raw_name, recorded, sizeof recorded);
  raw->udf_data->raw_name_len = sizeof recorded;
  static const uint8_t iu[] = {1, 2, 3, 4, 5, 6};
  raw->udf_data->fid_imp_use = static_cast<uint8_t*>(malloc(sizeof iu));
  std::memcpy(raw->udf_data->fid_imp_use, iu, sizeof iu);
  raw->udf_data->fid_imp_use_len = sizeof iu;
  kvxudfsr_cache_node* nonlatin = node(sub, "\xe6\x97\xa5\xe6\x9c\xac", false, 53, 0x33);

  const auto data = build(sub, 60);
  const auto fids = parse(data);
  ASSERT_EQ(fids.size(), 4u);
  EXPECT_EQ(fids[0].head.icb.loc.lb_num, 3u);  // the folder's parent
  EXPECT_EQ(fids[1].head.file_char, UDF_FILE_CHAR_HIDDEN);
  EXPECT_EQ(fids[1].id, compressed("secret"));
  EXPECT_EQ(fids[1].imp_use, std::vector<uint8_t>(hidden_iu, hidden_iu + sizeof hidden_iu));
  EXPECT_EQ(fids[2].id, std::vector<uint8_t>(recorded, recorded + sizeof recorded));
  EXPECT_EQ(fids[2].imp_use, std::vector<uint8_t>(iu, iu + sizeof iu));
  EXPECT_EQ(fids[3].id, compressed(nonlatin->vfs_name));
  // Compression id 16 means two bytes per character; these characters do not fit in one.
  EXPECT_EQ(fids[3].id[0], 16);
  // Every descriptor sits where its size says; tags name the block they are in.
  uint32_t at = 0;
  for (const Fid& f : fids) {
    EXPECT_EQ(f.head.tag.tag_loc, 60 + at / kBlock);
    at += f.length;
  }
  EXPECT_EQ(at, data.size());

  // Nodes the folder does not record: inactive, open for writing.
  hidden->status = KVXUDFSR_NODE_STATUS_INACTIVE;
  int dummy = 0;
  // The address of an int stands in for an open entry, so building the folder may test the pointer
  // but must not read through it.
  raw->open_entry = &dummy;
  // What remains is the parent entry and the non-Latin name.
  EXPECT_EQ(parse(build(sub, 60)).size(), 2u);
  // Cleared before dummy goes out of scope, so that TearDown does not meet a dangling pointer.
  raw->open_entry = nullptr;
  hidden->status = 0;
}

// Every name is recorded as the converter compresses it, whatever road the
// folder writer takes to it; names too long for a descriptor fail the folder.
TEST_F(DirWriteTest, IdentifiersAreTheCompressedNamesUpToTheLongestADescriptorHolds) {
  // The identifier length is one byte, so 255 is the limit, compression byte included. 254
  // one-byte characters give 1 + 254 = 255; 126 letters and one wide character give 1 + 127 x 2 =
  // 255, since one wide character makes the whole name two bytes each.
  const std::vector<std::string> names = {
      "a", "plain.txt", "w7_24", std::string(254, 'n'), "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
      "mixed \xc3\xa9 and ascii", std::string(126, 'x') + "\xe6\x97\xa5",
  };
  kvxudfsr_cache_node* sub = node(root, "names", true, 90, 0x60);
  // Ids rise with i, so name i is descriptor i + 1, after the parent entry.
  for (size_t i = 0; i < names.size(); ++i) node(sub, names[i].c_str(), false, 91 + i, 0x61 + i);
  const auto fids = parse(build(sub, 100));
  ASSERT_EQ(fids.size(), names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fids[i + 1].id, compressed(names[i])) << names[i];

  // Each is one character over the limit: 1 + 255 = 256 bytes, and 1 + 128 x 2 = 257.
  for (const std::string& too_long : {std::string(255, 'n'), std::string(127, 'x') + "\xe6\x97\xa5"}) {
    kvxudfsr_cache_node* alone = node(root, "alone", true, 120, 0x70);
    kvxudfsr_cache_node* n = node(alone, too_long.c_str(), false, 121, 0x71);
    EXPECT_EQ(kvxudfsr_cache_calc_dir_size(alone, 0), KVXUDFSR_DIR_SIZE_ERROR) << too_long.size();
    n->status = KVXUDFSR_NODE_STATUS_INACTIVE;
  }
}

TEST_F(DirWriteTest, StreamDirectoryParentEntryNamesTheOwningFile) {
  kvxudfsr_cache_node* file = node(root, "data.bin", false, 70, 0x40);
  // Made without a parent, so its only tie to the file is parity_owner, from which the parent
  // entry must take block 70 and id 0x40.
  kvxudfsr_cache_node* parity = node(nullptr, "data.bin#*parity", false, 71, 0x99);
  parity->parity_owner = file;
  std::vector<uint8_t> buf(64);
  const uint32_t len = kvxudfsr_cache_write_fid(mp, buf.data(), parity, 72, 1);
  ASSERT_EQ(len, 40u);
  fileid_desc f{};
  std::memcpy(&f, buf.data(), sizeof f);
  kvxudfsr_swap_le2host_fileid_desc(&f);
  EXPECT_EQ(f.icb.loc.lb_num, 70u);
  EXPECT_EQ(f.icb.ad_id, 0x40u);
  EXPECT_EQ(f.file_char & UDF_FILE_CHAR_PARENT, UDF_FILE_CHAR_PARENT);
  // A parity stream is never one of its folder's descriptors.
  EXPECT_EQ(kvxudfsr_cache_calc_dir_size(root, 0), 40u + UDF_FID_LENGTH(0, compressed("data.bin").size()));
}

TEST_F(DirWriteTest, SizeMismatchAndConversionErrorsFailTheFolder) {
  node(root, "a", false, 80, 0x50);
  std::vector<uint8_t> small(40);
  // The folder needs 80 bytes: 40 for the parent entry and 40 for "a" (38 + 2). A size of 40 ends
  // after the first entry, and 20 ends inside it.
  EXPECT_EQ(kvxudfsr_cache_write_directory(mp, small.data(), 40, root, 3, 0, 0), EINVAL);
  EXPECT_EQ(kvxudfsr_cache_write_directory(mp, small.data(), 20, root, 3, 0, 0), EINVAL);
  // Invalid UTF-8 cannot be compressed.
  node(root, "bad\xff\xfe", false, 81, 0x51);
  // One name that cannot be converted fails the size of the whole folder; the entry is not just
  // skipped.
  EXPECT_EQ(kvxudfsr_cache_calc_dir_size(root, 0), KVXUDFSR_DIR_SIZE_ERROR);
}

// A flush that keeps the folder's first unit on the disc writes only the
// tail. A descriptor whose tag runs across the unit's end has its tag
// location in the tail and its checksum in the kept unit, so it must come out
// as it was written at the old place; descriptors wholly in the tail name
// their new blocks.
TEST_F(DirWriteTest, TailAfterAKeptUnitAgreesWithTheDescriptorItCutsAcross) {
  // 40 (parent) + 1361 x 48 + 3 x 52 = 65524: the next tag ends 4 bytes into the tail.
  uint64_t id = 0x100;
  std::vector<kvxudfsr_cache_node*> kids;
  // Numbers start at a power of ten so that every name in a batch has the same number of digits,
  // and so the same descriptor length.
  const auto add = [&](int n, const char* prefix, int first) {
    for (int i = 0; i < n; ++i)
      kids.push_back(node(root, (prefix + std::to_string(first + i)).c_str(), false, 4000, id++));
  };
  add(1361, "n", 10000000);  // 9 characters: 48 bytes
  add(3, "m", 100000000);    // 10 characters: 52 bytes
  // The first of these is the descriptor cut by the unit's end; the other 7 lie wholly in the
  // tail.
  add(8, "t", 10000000);
  const uint32_t size = kvxudfsr_cache_calc_dir_size(root, 0);
  ASSERT_GT(size, kUnit);

  constexpr uint32_t kOld = 1000, kNew = 5000;
  std::vector<uint8_t> before(size);
  ASSERT_EQ(kvxudfsr_cache_write_directory(mp, before.data(), size, root, kOld, 0, 0), 0);
  const auto fids = parse(before);
  ASSERT_EQ(fids.size(), kids.size() + 1);
  uint32_t cut = 0;
  // Index 0 is the parent entry, so indexes 0 to 1364 cover it and the 1364 "n" and "m" files.
  // Index 1365 is the first "t" file.
  for (size_t i = 0; i <= 1364; ++i) cut += fids[i].length;
  ASSERT_EQ(cut, 65524u);
  const uint32_t across = fids[1365].length;

  // The writer needs the old place to give the cut descriptor its old tag location.
  root->udf_data->prev_dir_data_loc = kOld;
  std::vector<uint8_t> tail(size);
  // The block passed is where byte 0 of the folder would lie, although the kept unit is not
  // written there. 5000 - 32 = 4968 puts byte 65536, the first of the tail, at block 5000. Offsets
  // in the buffer still count from the folder's start.
  ASSERT_EQ(kvxudfsr_cache_write_directory(mp, tail.data(), size, root, kNew - kUnit / kBlock, 0, kUnit), 0);
  // The descriptor across the cut: byte for byte what the old place holds.
  EXPECT_TRUE(std::equal(before.begin() + cut, before.begin() + cut + across, tail.begin() + cut));
  fileid_desc f{};
  std::memcpy(&f, tail.data() + cut, sizeof f);
  kvxudfsr_swap_le2host_fileid_desc(&f);
  // 65524 / 2048 is 31, so the tag names block 1031, the last block of the old first unit.
  EXPECT_EQ(f.tag.tag_loc, kOld + cut / kBlock);
  // After it, every descriptor is checked whole and names its new block.
  const std::vector<uint8_t> rest(tail.begin() + cut + across, tail.end());
  const auto after = parse(rest);
  ASSERT_EQ(after.size(), 7u);
  // Starts at 65524 + 48 = 65572, which is 36 bytes into the tail and so in block 5000.
  uint32_t p = cut + across;
  for (const Fid& g : after) {
    EXPECT_EQ(g.head.tag.tag_loc, kNew + (p - kUnit) / kBlock) << "at " << p;
    p += g.length;
  }
}

// The pattern from what the folder's extents hold now and its new size.
struct PatternCase {
  const char* what;
  // The table uses 2 for a removal and 1 for a folder that only gained entries.
  uint8_t change;
  int32_t flush_all;
  std::vector<uint32_t> extents;  // lengths in bytes
  uint32_t new_size;
  // In the table 1000 leaves room for another extent and 8 does not, which turns a tail write into
  // pattern 0.
  uint32_t room;
  int pattern;
};

class PatternTest : public DirWriteTest, public ::testing::WithParamInterface<PatternCase> {};

// Gives a new folder the extents of the case, as if an earlier flush had written them, and asks
// for the pattern for the new size. Each case runs on its own mount, set up by DirWriteTest.
TEST_P(PatternTest, Decides) {
  const PatternCase& c = GetParam();
  kvxudfsr_cache_node* dir = node(root, "d", true, 90, 0x60);
  dir->dir_change_kind = c.change;
  mp->flushAllMetadata = c.flush_all;
  uint32_t lbn = 1000, total = 0;
  for (uint32_t len : c.extents) {
    long_ad e{};
    e.len = EXTENT_MAKE_LEN(len, EXTENT_FLAGS_RECORDED_ALLOCATED);
    e.loc.lb_num = lbn;
    ASSERT_EQ(kvxudfsr_extent_list_add(&dir->udf_data->extent_list, &e, 0), 0);
    // Leaves a gap after each extent so that no two are adjacent: one of 65536 bytes at block 1000
    // fills 32 blocks, and the next starts at 1066.
    lbn += 2 * (len / kBlock + 1);
    total += len;
  }
  uint32_t old = 0;
  EXPECT_EQ(kvxudfsr_cache_decide_fid_write_pattern(mp, dir, c.new_size, c.room, &old), c.pattern) << c.what;
  // For patterns 0 and 1 the old length is not checked; from 2 up it must be the sum of the
  // extents.
  if (c.pattern >= 2) {
    EXPECT_EQ(old, total) << c.what;
  }
}

// Compare the sizes in units. 100000 and 120000 bytes both take 2 units, so the count stays the
// same and the last extent decides: longer than a unit gives 2, shorter gives 6. 200000 takes 4
// units, which leads to 7, 3 or 4. The descriptions contain spaces and commas, which test names
// may not, so the cases are named by index.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternTest,
    ::testing::Values(
        PatternCase{"a removal rewrites", 2, 0, {kUnit}, 3 * kUnit, 1000, 0},
        PatternCase{"a full flush rewrites", 1, 1, {kUnit}, 3 * kUnit, 1000, 0},
        PatternCase{"small enough for one unit", 1, 0, {30000}, 60000, 1000, 1},
        PatternCase{"data held in the entry before", 1, 0, {}, 70000, 1000, 8},
        PatternCase{"same units, long last extent", 1, 0, {100000}, 120000, 1000, 2},
        PatternCase{"same units, no room for one more descriptor", 1, 0, {100000}, 120000, 8, 0},
        PatternCase{"same units, short last extent", 1, 0, {kUnit, 40000}, 120000, 1000, 6},
        PatternCase{"grew past a unit, long last extent", 1, 0, {100000}, 200000, 1000, 7},
        PatternCase{"grew past a unit, one short extent", 1, 0, {50000}, 200000, 1000, 3},
        PatternCase{"grew past a unit, several extents", 1, 0, {kUnit, 40000}, 200000, 1000, 4},
        PatternCase{"exactly 128 KiB in one extent", 1, 0, {2 * kUnit}, 2 * kUnit + 100, 1000, 5},
        PatternCase{"whole units, no room", 1, 0, {2 * kUnit}, 2 * kUnit + 100, 8, 0}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
