// Damaged entries, one at a time: each class of finding gives its outcome
// (skip the entry, read-only, RAW and go on, RAW and stop), and a damaged
// allocation extent descriptor chain always ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "kvxudfsr/aed.h"
#include "kvxudfsr/efe.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/tree.h"
#include "volume_fixture.h"

namespace {

using jexudffs_fixtures::Corruptor;
using jexudffs_fixtures::small_tree_shape;
using jexudffs_fixtures::VolumeFixture;

// Runs a table of single damages, each against a small volume of its own, and compares what the
// mount reports and which nodes remain. A case changes the volume through Corruptor, then the
// volume is mounted and the tree built; the result, status, access mode and the damaged object's
// node are held against the table row. All undamaged entries must still be found, which shows that
// a finding stays confined to its object. Two further tests look into the extent lists of damaged
// descriptor chains, which the table sees only from outside.
constexpr uint32_t kNoMark = 0;
constexpr uint32_t kMountable = KVXFS_ACCESS_MODE_MOUNTABLE;
constexpr uint32_t kRaw = KVXFS_ACCESS_MODE_RAW;
constexpr uint32_t kInconsistent = KVXFS_MOUNT_STATUS_INCONSISTED_VOLUME;
constexpr uint32_t kUnsupported = KVXFS_MOUNT_STATUS_UNSUPPORTED_VOLUME;

// The default target: a regular file with siblings in its folder, which the duplicate-name case
// needs.
const char kFile[] = "/dir_0/file_3.dat";
const char kChained[] = "/file_0.dat";
const char kFolder[] = "/dir_1";
const char kParity[] = "/dir_0/file_0.dat";
const char kHashed[] = "/dir_1/file_0.dat";
// The path of kParity, then "#" and the stream's name, as add_stream joins them. It serves to look
// up the node; the damage itself finds its blocks through the fixture entry of kParity.
const char kParityNode[] = "/dir_0/file_0.dat#*ECC_Parity_V100_N=2064_K=2048";

// One row of the table. A row describes the state after the build, and status and access mode vary
// independently: an inconsistent volume may still be mountable or may be RAW.
struct Case {
  const char* what;
  // Also the node looked up afterwards, and the root of the subtree left out of the search for the
  // remaining entries.
  const char* path;  // the damaged object
  std::function<void(Corruptor&)> damage;
  int result;            // of kvxudfsr_cache_init
  uint32_t status;       // mount status afterwards (0: none)
  uint32_t access_mode;  // afterwards
  // Not compared when result is EINVAL.
  bool node_kept;        // the damaged object is still in the tree
};

// GoogleTest finds this by the argument's namespace and prints the description for a failing case;
// without it the raw bytes of the struct would appear.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

void set_file_type(Corruptor& c, const char* path, uint8_t type) {
  c.edit_efe(path, [type](extended_file_entry& e) { e.icbtag.file_type = type; });
}
// Adds bits to those already set, so the allocation descriptor type in the same field is kept and
// only the added flag is put to the test.
void set_flags(Corruptor& c, const char* path, uint16_t flags) {
  c.edit_efe(path, [flags](extended_file_entry& e) { e.icbtag.flags = static_cast<uint16_t>(e.icbtag.flags | flags); });
}

// Ordered by what is damaged: FID, file entry, folder, stream, attributes, descriptor chain. The
// same damage can weigh differently by place: compression id 1 in a folder's FID stops the mount
// with EINVAL, while in a stream directory's FID the build still returns 0.
const Case kCases[] = {
    {"FID CRC wrong: entry skipped, volume inconsistent", kFile, [](Corruptor& c) { c.fid_bad_crc(kFile); }, 0,
     kInconsistent, kMountable, false},
    {"FID tag not a FID: entry skipped", kFile, [](Corruptor& c) { c.fid_bad_tag(kFile); }, 0, kInconsistent,
     kMountable, false},
    {"FID deleted: passed over without a mark", kFile,
     [](Corruptor& c) { c.edit_fid(kFile, [](fileid_desc& f, uint8_t*) { f.file_char |= UDF_FILE_CHAR_DELETED; }); },
     0, kNoMark, kMountable, false},
    {"FID marks stream metadata: RAW, mount stops", kFile,
     [](Corruptor& c) { c.edit_fid(kFile, [](fileid_desc& f, uint8_t*) { f.file_char |= UDF_FILE_CHAR_METADATA; }); },
     EINVAL, kUnsupported, kRaw, false},
    {"compression id 254: skipped without a mark", kFile,
     [](Corruptor& c) { c.edit_fid(kFile, [](fileid_desc&, uint8_t* id) { id[0] = 254; }); }, 0, kNoMark,
     kMountable, false},
    {"compression id 1: RAW, mount stops", kFile,
     [](Corruptor& c) { c.edit_fid(kFile, [](fileid_desc&, uint8_t* id) { id[0] = 1; }); }, EINVAL, kUnsupported,
     kRaw, false},
    {"name equal to a sibling's but for case: skipped, read-only", kFile,
     [](Corruptor& c) {
       // Writes behind the compression id at id[0]. The new name has the same 10 characters as
       // file_3.dat, so the identifier length still fits, and it differs from the sibling
       // file_0.dat only in case.
       c.edit_fid(kFile, [](fileid_desc&, uint8_t* id) { std::memcpy(id + 1, "FILE_0.DAT", 10); });
     },
     EROFS, kUnsupported, kMountable, false},
    {"name with a slash: skipped, read-only", kFile,
     [](Corruptor& c) { c.edit_fid(kFile, [](fileid_desc&, uint8_t* id) { id[5] = '/'; }); }, EROFS, kUnsupported,
     kMountable, false},
    {"EFE CRC wrong: entry skipped, volume RAW", kFile, [](Corruptor& c) { c.efe_bad_crc(kFile); }, 0, kInconsistent,
     kRaw, false},
    {"EFE tag not an EFE: entry skipped, volume RAW", kFile, [](Corruptor& c) { c.efe_bad_tag(kFile); }, 0,
     kInconsistent, kRaw, false},
    {"file type 6 (block device): skipped, read-only mark", kFile, [](Corruptor& c) { set_file_type(c, kFile, 6); }, 0,
     kUnsupported, kMountable, false},
    {"file type 8 (attribute file): kept, read-only", kFile, [](Corruptor& c) { set_file_type(c, kFile, 8); }, EROFS,
     kUnsupported, kMountable, true},
    {"file type 10 (socket): kept with a read-only mark", kFile, [](Corruptor& c) { set_file_type(c, kFile, 10); }, 0,
     kUnsupported, kMountable, true},
    {"file type 3: RAW, mount stops", kFile, [](Corruptor& c) { set_file_type(c, kFile, 3); }, EINVAL, kUnsupported,
     kRaw, false},
    {"strategy type 5: RAW, mount stops", kFile,
     [](Corruptor& c) { c.edit_efe(kFile, [](extended_file_entry& e) { e.icbtag.strat_type = 5; }); }, EINVAL,
     kUnsupported, kRaw, false},
    {"regular file with its data in the entry: not shown, read-only mark", kFile,
     [](Corruptor& c) {
       c.edit_efe(kFile, [](extended_file_entry& e) {
         // The descriptor type is a value in a masked field, so the old one is cleared first; the
         // other flags stay as they were.
         e.icbtag.flags = static_cast<uint16_t>((e.icbtag.flags & ~UDF_ICBTAG_AD_MASK) | UDF_ICBTAG_AD_IN_ICB);
       });
     },
     0, kInconsistent, kMountable, false},
    {"descriptors longer than a block: skipped, read-only mark", kFile,
     [](Corruptor& c) { c.edit_efe(kFile, [](extended_file_entry& e) { e.l_ad = 4096; }); }, 0, kInconsistent,
     kMountable, false},
    {"ICB flag contiguous: kept with a read-only mark", kFile, [](Corruptor& c) { set_flags(c, kFile, 0x200); }, 0,
     kUnsupported, kMountable, true},
    {"ICB flag transformed: skipped, read-only mark", kFile, [](Corruptor& c) { set_flags(c, kFile, 0x800); }, 0,
     kUnsupported, kMountable, false},
    {"ICB flag above the known ones: RAW, mount stops", kFile, [](Corruptor& c) { set_flags(c, kFile, 0x4000); },
     EINVAL, kUnsupported, kRaw, false},
    {"folder FID over a file entry: RAW and go on, subtree not shown", kFolder,
     [](Corruptor& c) { set_file_type(c, kFolder, UDF_FILE_TYPE_REGULAR); }, 0, kInconsistent, kMountable, false},
    {"folder longer than its entries: RAW and go on", kFolder,
     [](Corruptor& c) { c.edit_efe(kFolder, [](extended_file_entry& e) { e.inf_len += 4; }); }, 0, kInconsistent,
     kMountable, true},
    {"file extents shorter than its length: size 0, inconsistent", kFile,
     [](Corruptor& c) { c.edit_efe(kFile, [](extended_file_entry& e) { e.inf_len += 8192; }); }, 0, kInconsistent,
     kMountable, true},
    {"stream entry without the stream flag: no parity node, inconsistent", kParityNode,
     [](Corruptor& c) {
       // Damages the stream's own entry, not the file's. add_stream drops the node after filling
       // it, so the file must remain without a parity node.
       c.edit_block(c.fixture().entry(kParity).parity_efe_lbn, [](std::vector<uint8_t>& b) {
         reinterpret_cast<extended_file_entry*>(b.data())->icbtag.flags &= static_cast<uint16_t>(~UDF_ICBTAG_FLAG_STREAM);
       });
     },
     0, kInconsistent, kMountable, false},
    {"stream directory of the wrong file type: no parity node, inconsistent", kParityNode,
     [](Corruptor& c) {
       // Here the directory's entry is refused before any FID is read, so no node is ever made for
       // the stream.
       c.edit_block(c.fixture().entry(kParity).stream_dir_lbn, [](std::vector<uint8_t>& b) {
         reinterpret_cast<extended_file_entry*>(b.data())->icbtag.file_type = UDF_FILE_TYPE_DIRECTORY;
       });
     },
     0, kInconsistent, kMountable, false},
    {"stream name that cannot be a name: no parity node, read-only", kParityNode,
     [](Corruptor& c) { c.edit_block(c.fixture().entry(kParity).stream_dir_lbn, [](std::vector<uint8_t>& b) {
         // The FIDs start behind the fixed part of the entry. The first, the parent, takes 40
         // bytes: 38 fixed, no name, padded to a multiple of 4. In the second, identifier byte 4
         // is the second C of "*ECC", so the name becomes "*EC/_Parity" and so on.
         b[UDF_EFE_FIXED_LEN + 40 + UDF_FID_FIXED_LEN + 4] = '/';
       }); },
     EROFS, kUnsupported, kMountable, false},
    {"stream name of compression id 1: no parity node, RAW", kParityNode,
     [](Corruptor& c) { c.edit_block(c.fixture().entry(kParity).stream_dir_lbn, [](std::vector<uint8_t>& b) {
         // Byte 0 of the same identifier, the compression id. add_stream marks the volume RAW and
         // ends the walk, but the stream directory function returns nothing, so the build goes on
         // and gives 0.
         b[UDF_EFE_FIXED_LEN + 40 + UDF_FID_FIXED_LEN] = 1;
       }); },
     0, kUnsupported, kRaw, false},
    {"folder of length 0: kept, no children, no mark", kFolder,
     [](Corruptor& c) { c.edit_efe(kFolder, [](extended_file_entry& e) { e.inf_len = 0; }); }, 0, kNoMark, kMountable,
     true},
    {"hash attribute header spoiled: kept, unsupported mark", kHashed,
     [](Corruptor& c) {
       // The extended attributes begin right behind the fixed part, so this hits the first byte of
       // their header.
       c.edit_block(c.fixture().entry(kHashed).efe_lbn,
                    [](std::vector<uint8_t>& b) { b[UDF_EFE_FIXED_LEN] = 0x07; });  // not an EA header
     },
     0, kUnsupported, kMountable, true},
    {"hash attribute of another identifier: kept, unsupported mark", kHashed,
     [](Corruptor& c) {
       // Lands beyond the attribute header, which stays intact; only the attribute behind it no
       // longer matches.
       c.edit_block(c.fixture().entry(kHashed).efe_lbn,
                    [](std::vector<uint8_t>& b) { b[UDF_EFE_FIXED_LEN + UDF_EAHD_LEN + 17 + 7] = 'h'; });
     },
     0, kUnsupported, kMountable, true},
    {"AED CRC wrong: chain ends, kept, inconsistent", kChained, [](Corruptor& c) { c.aed_bad_crc(kChained, 1); }, 0,
     kInconsistent, kMountable, true},
    {"AED chain loops: ends, kept, inconsistent", kChained, [](Corruptor& c) { c.aed_loop(kChained); }, 0,
     kInconsistent, kMountable, true},
    {"AED chain runs past the entry's length: ends, kept, inconsistent", kChained,
     [](Corruptor& c) { c.aed_overlong(kChained); }, 0, kInconsistent, kMountable, true},
};

class TreeDamage : public ::testing::TestWithParam<Case> {};

// Each case gets its own volume, as a damage is never undone. It must be applied before the mount
// and the build, which would otherwise read the healthy entries.
TEST_P(TreeDamage, GivesTheOutcomeOfItsClass) {
  const Case& c = GetParam();
  VolumeFixture fx(0xE1, small_tree_shape());
  ASSERT_TRUE(fx.ok());
  Corruptor corrupt(fx);
  c.damage(corrupt);
  kvxudfsr_mount* mp = fx.mount();
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), c.result);
  EXPECT_EQ(mp->mount_info.MountStatus, c.status);
  EXPECT_EQ(mp->mount_info.AccessMode, c.access_mode);
  // Any status mark has to come with the driver's write protection, also where the build itself
  // returned 0 and the volume is still mountable.
  if (c.status != kNoMark) {
    EXPECT_TRUE(mp->mount_info.WriteProtectReasonFlags & KVXFS_WRITE_PROTECT_DRIVER_RESTRICTION);
  }
  // The local cache file never outlives the construction.
  EXPECT_EQ(mp->local_fscache_handle, -1);
  if (c.result == EINVAL) return;  // the mount fails; nothing more to look at
  kvxudfsr_cache_node* n = jexudffs_fixtures::find_node(mp, c.path);
  // Checks both directions: a node that should have been dropped fails the test just as a lost one
  // does.
  EXPECT_EQ(n != nullptr, c.node_kept);
  // A folder without entries has no children and links only itself.
  if (n && (n->file_char & UDF_FILE_CHAR_DIR) && n->udf_data->efe.inf_len == 0) {
    // An entry length of 0 must give an empty folder, not an error; its link count is 1 plus the
    // number of subfolders, here none.
    EXPECT_EQ(kvxudfsr_cache_nchildren(n), 0u);
    EXPECT_EQ(n->udf_data->link_count, 1u);
  }
  // Everything else is there.
  for (const auto& e : fx.entries()) {
    // The slash added to the path limits the match to real descendants: "/dir_1" leaves out
    // "/dir_1/file_0.dat" but would not leave out "/dir_10". With kParityNode as the path nothing
    // is left out but the root, so the owner of the dropped stream must still be found.
    if (e.path == "/" || e.path == c.path || e.path.rfind(std::string(c.path) + "/", 0) == 0) continue;
    EXPECT_NE(jexudffs_fixtures::find_node(mp, e.path), nullptr) << e.path;
  }
}

// The names come from the position in the table, since the descriptions hold characters a test
// name may not have. A row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Classes, TreeDamage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

// The damaged chains in detail: the node is kept with what could be read,
// its chain marked not intact; the loop is never followed twice.
class ChainDamage : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the damage of one does not reach the
  // other.
  VolumeFixture fx{0xE1, small_tree_shape()};
};

TEST_F(ChainDamage, ALoopEndsAtTheRepeatedBlock) {
  ASSERT_TRUE(fx.ok());
  Corruptor(fx).aed_loop(kChained);
  kvxudfsr_mount* mp = fx.mount();
  // The damage is reported through the mount's status and the node; the build itself still
  // succeeds.
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  kvxudfsr_cache_node* n = jexudffs_fixtures::find_node(mp, kChained);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->udf_data->ad_chain_intact, 0u);
  const auto& e = fx.entry(kChained);
  ASSERT_NE(n->udf_data->aed_info, nullptr);
  // Each AED once: the pointer back to the first one is not followed.
  EXPECT_EQ(n->udf_data->aed_info->count, e.aed_lbns.size());
  // Extents are missing although each AED was read once, which is why the size below can no longer
  // be backed.
  EXPECT_LT(kvxudfsr_extent_list_get_count(&n->udf_data->extent_list), e.extents.size());
  // The extents read no longer cover the length: the file shows as empty.
  EXPECT_EQ(kvxudfsr_cache_get_file_size(n), 0u);
}

// The counterpart of the loop: here reading stops before the first AED, not after the last.
TEST_F(ChainDamage, AChainPastTheLengthIsNotFollowed) {
  ASSERT_TRUE(fx.ok());
  Corruptor(fx).aed_overlong(kChained);
  kvxudfsr_mount* mp = fx.mount();
  ASSERT_EQ(kvxudfsr_cache_init(mp, nullptr, 0, 0), 0);
  kvxudfsr_cache_node* n = jexudffs_fixtures::find_node(mp, kChained);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->udf_data->ad_chain_intact, 0u);
  // No AED was read: the entry's own extents already cover its length.
  EXPECT_TRUE(n->udf_data->aed_info == nullptr || n->udf_data->aed_info->count == 0);
  // Counts extents of every type. One 2048-byte block is what the entry itself holds; a larger sum
  // would mean that extents from behind the chain pointer had been added.
  EXPECT_EQ(kvxudfsr_extent_list_get_selected_length(&n->udf_data->extent_list, KVXUDFSR_EXTENT_SELECT_ALL), 2048u);
}

}  // namespace
