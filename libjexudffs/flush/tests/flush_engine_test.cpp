// The write-once metadata flush over the real driver, the virtual drive and
// the real cache agent: what a flush writes, that the core's own readers
// find it again on the next mount, and that nothing is written twice.
#include <gtest/gtest.h>

#include <jex/sim/virtual_drive.h>

#include <cstring>
#include <string>
#include <vector>

#include "flush_rig.h"
#include "kvxudfsr/flush.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/volume.h"
#include "wqd_attribute_data.h"

namespace flush_test {
namespace {

using jexudffs_fixtures::FixtureEntry;

uint32_t extent_count(const kvxudfsr_cache_node* n) {
  return kvxudfsr_extent_list_get_count(&n->udf_data->extent_list);
}

class FlushEngineTest : public FlushRig {
 protected:
  // Every folder and file of the test volume is still there.
  void expect_fixture_tree() {
    for (const FixtureEntry& e : fx->entries()) {
      SCOPED_TRACE(e.path);
      kvxudfsr_cache_node* n = at(e.path);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(uint64_t{n->udf_data->efe.unique_id}, e.unique_id);
      if (!e.dir) {
        EXPECT_EQ(kvxudfsr_cache_get_file_size(n), e.size);
        EXPECT_EQ(extent_count(n), e.extents.size());
      }
    }
  }
  std::string label() { return std::string(mp->fsd.logvol_id + 1, mp->fsd.logvol_id[127] - 1); }

  // The i-th of the files that grow a folder: 1 600 of them pass one unit.
  static std::string numbered(int i) { return "f" + std::to_string(i) + std::string(40, 'x'); }
  void fill(kvxudfsr_cache_node* dir, int count) {
    for (int i = 0; i < count; ++i) ASSERT_NE(create(dir, numbered(i)), nullptr) << i;
  }
  // Open for writing: left out of its folder's data until it is closed.
  void hold_open(kvxudfsr_cache_node* n) { n->open_entry = &held_; }
  // Closed as its writer's close leaves it: it and its folder to be written.
  void close_held(kvxudfsr_cache_node* n) {
    n->open_entry = nullptr;
    kvxudfsr_cache_entry_returns(n);
    ASSERT_EQ(kvxudfsr_cache_set_dirty(n), 0);
    ASSERT_EQ(kvxudfsr_cache_set_parent_dirty(n), 0);
  }

 private:
  kvxudfsr_write_open_entry held_{};
};

TEST_F(FlushEngineTest, PartialFlushesWriteNewAndChangedEntriesOnceAndTheCoreReadsThemBack) {
  const FixtureEntry& kept = fx->entry("/dir_0/file_0.dat");
  open_session();
  kvxudfsr_cache_node* dir0 = at("/dir_0");
  create(dir0, "new_file.txt");
  kvxudfsr_cache_node* folder = create(mp->root_node, "new folder", true);
  create(folder, "inner.dat");
  // A changed entry keeps its logical block; its copy goes to the new extent.
  kvxudfsr_cache_node* changed = at("/dir_0/file_0.dat");
  const struct timespec when = {1700000000, 0};
  kvxudfsr_timespec2timestamp(mp, &when, &changed->udf_data->efe.mtime);
  kvxudfsr_cache_set_dirty(changed);
  const uint32_t main_before = mp->partition[KVXUDFSR_PART_METADATA].efe_loc;

  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  EXPECT_EQ(mp->sync_state, KVXUDFSR_SYNC_IDLE);
  EXPECT_EQ(mp->read_only, 0);
  EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(mp), UDF_LVID_INTEGRITY_CLOSE);
  EXPECT_NE(mp->partition[KVXUDFSR_PART_METADATA].efe_loc, main_before);
  EXPECT_EQ(mp->vol_last_partial_flush_time, 0u);
  EXPECT_EQ(changed->cache_dirty, 0u);
  EXPECT_EQ(dir0->dir_change_kind, 0);

  ASSERT_NO_FATAL_FAILURE(remount());
  // The integrity descriptor on the disc is the closed one the flush wrote.
  EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(mp), UDF_LVID_INTEGRITY_CLOSE);
  ASSERT_NE(at("/dir_0/new_file.txt"), nullptr);
  ASSERT_NE(at("/new folder/inner.dat"), nullptr);
  kvxudfsr_cache_node* again = at("/dir_0/file_0.dat");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->udf_data->efe_loc, kept.efe_lbn);
  struct timespec read_back {};
  kvxudfsr_timestamp2timespec(&again->udf_data->efe.mtime, &read_back);
  EXPECT_EQ(read_back.tv_sec, when.tv_sec);
  expect_fixture_tree();

  // A second round on top of the first: one more extent, nothing rewritten.
  open_session();
  create(at("/new folder"), "second.txt");
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  EXPECT_TRUE(rewritten_partition_sectors().empty());
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_NE(at("/new folder/second.txt"), nullptr);
  EXPECT_NE(at("/dir_0/new_file.txt"), nullptr);
  expect_fixture_tree();
}

TEST_F(FlushEngineTest, APartialFlushWithNothingDirtyWritesNoMetadataExtent) {
  open_session();
  const uint32_t nwa = drive().nwa(0);
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  EXPECT_EQ(drive().nwa(0), nwa);
  for (const Write10& w : writes()) EXPECT_LT(w.lba, mp->first_physical_lsn);
  EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(mp), UDF_LVID_INTEGRITY_CLOSE);
}

TEST_F(FlushEngineTest, PoliciesOtherThanPartialAndFullChangeNothing) {
  open_session();
  create(mp->root_node, "waits");
  for (int policy : {0, 3, 4, 5, 6}) {
    EXPECT_EQ(flush(policy), 0) << policy;
    EXPECT_EQ(kvxudfsr_get_lvid_integrity_type(mp), UDF_LVID_INTEGRITY_OPEN) << policy;
  }
  EXPECT_TRUE(writes().empty());
}

TEST_F(FlushEngineTest, FullFlushLaysOutTheWholeMetadataFileAnew) {
  open_session();
  create(at("/dir_1"), "full.txt");
  const uint32_t meta_nwa = drive().nwa(0);
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_FULL), 0);
  // One extent, from the address the flush started at.
  const kvxudfsr_extent_list& list = mp->partition[KVXUDFSR_PART_METADATA].extent_list;
  ASSERT_EQ(kvxudfsr_extent_list_get_count(&list), 1u);
  EXPECT_EQ(TAILQ_FIRST(&list.entries)->extent.loc.lb_num, meta_nwa - mp->first_physical_lsn);
  EXPECT_TRUE(rewritten_partition_sectors().empty());
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_NE(at("/dir_1/full.txt"), nullptr);
  expect_fixture_tree();
}

// A label change pending while the policy asks for a full flush: the writing
// pass writes the file set descriptor at blocks 0 and 1 before the nodes, so
// the sizing pass must count them too, or every node lands two blocks off.
TEST_F(FlushEngineTest, ALabelChangeFlushesWithEitherPolicy) {
  for (int policy : {KVXUDFSR_FLUSH_POLICY_FULL, KVXUDFSR_FLUSH_POLICY_PARTIAL}) {
    SCOPED_TRACE(policy);
    open_session();
    const std::string name = policy == KVXUDFSR_FLUSH_POLICY_FULL ? "FULLLABEL" : "PARTLABEL";
    std::memset(mp->fsd.logvol_id, 0, sizeof mp->fsd.logvol_id);
    mp->fsd.logvol_id[0] = 8;
    std::memcpy(mp->fsd.logvol_id + 1, name.data(), name.size());
    mp->fsd.logvol_id[127] = static_cast<char>(name.size() + 1);
    mp->fsd_rewrite_pending = 1;
    create(mp->root_node, "with label " + name);
    ASSERT_EQ(flush(policy), 0);
    EXPECT_EQ(mp->fsd_rewrite_pending, 0u);
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_EQ(label(), name);
    EXPECT_NE(at("/with label " + name), nullptr);
    expect_fixture_tree();
  }
  EXPECT_TRUE(rewritten_partition_sectors().empty());
}

// A metadata file whose entry may hold only one descriptor: the partial
// flush's new extent would be a second one, so the flush writes the whole
// file anew within the same call.
TEST_F(FlushEngineTest, AnAllocationDescriptorOverflowTurnsThePartialFlushIntoAFullOne) {
  open_session();
  mp->volume_type_code = KVXUDFSR_VOLUME_TYPE_1;
  mp->max_metadata_ad_count = 1;
  create(at("/dir_0/dir_0_1"), "overflow.txt");
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  EXPECT_EQ(mp->flushAllMetadata, 1);
  EXPECT_EQ(kvxudfsr_extent_list_get_count(&mp->partition[KVXUDFSR_PART_METADATA].extent_list), 1u);
  EXPECT_TRUE(rewritten_partition_sectors().empty());
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_NE(at("/dir_0/dir_0_1/overflow.txt"), nullptr);
  expect_fixture_tree();
}

// A folder of more than one 64 KiB unit that only grew keeps its full units
// where they are and writes its tail; a removal writes it whole again.
TEST_F(FlushEngineTest, AGrowingFolderWritesOnlyItsTailAndARemovalRewritesIt) {
  open_session();
  kvxudfsr_cache_node* big = create(mp->root_node, "big", true);
  std::vector<kvxudfsr_cache_node*> files;
  const std::string pad(40, 'x');
  for (int i = 0; i < 1200; ++i) files.push_back(create(big, "f" + std::to_string(i) + pad));
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  ASSERT_GT(uint64_t{big->udf_data->efe.inf_len}, 65536u);
  ASSERT_EQ(extent_count(big), 1u);
  const uint32_t first_extent = TAILQ_FIRST(&big->udf_data->extent_list.entries)->extent.loc.lb_num;

  open_session();
  create(big, "one more");
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  // The first extent stays, cut to its full units; the tail follows it.
  ASSERT_EQ(extent_count(big), 2u);
  EXPECT_EQ(TAILQ_FIRST(&big->udf_data->extent_list.entries)->extent.loc.lb_num, first_extent);
  // Only the tail after the kept 64 KiB unit went into the new extent.
  const auto* kept = TAILQ_FIRST(&big->udf_data->extent_list.entries);
  const auto* tail = TAILQ_LAST(&big->udf_data->extent_list.entries, kvxudfsr_extent_entry_head);
  EXPECT_EQ(EXTENT_LENGTH(kept->extent.len), 65536u);
  EXPECT_EQ(EXTENT_LENGTH(tail->extent.len), big->udf_data->efe.inf_len - 65536u);
  EXPECT_TRUE(rewritten_partition_sectors().empty());
  // Read back as the disc has it now: the kept unit, then the tail.
  ASSERT_NO_FATAL_FAILURE(remount());
  big = at("/big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(kvxudfsr_cache_nchildren(big), 1201u);
  for (int i = 0; i < 1200; ++i) ASSERT_NE(at("/big/f" + std::to_string(i) + pad), nullptr) << i;
  EXPECT_NE(at("/big/one more"), nullptr);

  open_session();
  remove(at("/big/f7" + pad));
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  EXPECT_EQ(extent_count(big), 1u);

  ASSERT_NO_FATAL_FAILURE(remount());
  kvxudfsr_cache_node* read = at("/big");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(kvxudfsr_cache_nchildren(read), 1200u);
  EXPECT_EQ(at("/big/f7" + pad), nullptr);
  EXPECT_NE(at("/big/one more"), nullptr);
  EXPECT_NE(at("/big/f1199" + pad), nullptr);
  expect_fixture_tree();
}

// A folder whose descriptors come to whole 64 KiB units, flushed again while
// a new file in it is still open for writing: the folder counts as grown, but
// its data is the same size. Its last unit is written again and the units
// before it stay; the tail once came to nothing there, and the failed flush
// turned the volume read-only.
TEST_F(FlushEngineTest, AFolderOfWholeUnitsFlushedWhileANewFileInItIsOpenWritesItsLastUnitAgain) {
  open_session();
  kvxudfsr_cache_node* dir = create(mp->root_node, "whole", true);
  // 40 bytes of parent entry and 1 489 entries of 88 (names of 49 bytes).
  const std::string pad(44, 'x');
  auto name = [&](int i) {
    std::string n = std::to_string(10000 + i).substr(1);
    return "f" + n + pad;
  };
  for (int i = 0; i < 1489; ++i) ASSERT_NE(create(dir, name(i)), nullptr);
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  ASSERT_EQ(uint64_t{dir->udf_data->efe.inf_len}, 2u * 65536u);
  ASSERT_EQ(extent_count(dir), 1u);
  const uint32_t first_extent = TAILQ_FIRST(&dir->udf_data->extent_list.entries)->extent.loc.lb_num;

  open_session();
  kvxudfsr_cache_node* open = create(dir, "open");
  ASSERT_NE(open, nullptr);
  hold_open(open);
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  EXPECT_EQ(uint64_t{dir->udf_data->efe.inf_len}, 2u * 65536u);
  ASSERT_EQ(extent_count(dir), 2u);
  const auto* kept = TAILQ_FIRST(&dir->udf_data->extent_list.entries);
  const auto* tail = TAILQ_LAST(&dir->udf_data->extent_list.entries, kvxudfsr_extent_entry_head);
  EXPECT_EQ(kept->extent.loc.lb_num, first_extent);
  EXPECT_EQ(EXTENT_LENGTH(kept->extent.len), 65536u);
  EXPECT_EQ(EXTENT_LENGTH(tail->extent.len), 65536u);
  EXPECT_TRUE(rewritten_partition_sectors().empty());

  // Closed, the file joins the folder's data with the next flush.
  ASSERT_NO_FATAL_FAILURE(close_held(open));
  open_session();
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);

  ASSERT_NO_FATAL_FAILURE(remount());
  kvxudfsr_cache_node* read = at("/whole");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(kvxudfsr_cache_nchildren(read), 1490u);
  for (int i = 0; i < 1489; ++i) ASSERT_NE(at("/whole/" + name(i)), nullptr) << i;
  EXPECT_NE(at("/whole/open"), nullptr);
  expect_fixture_tree();
}

// A file held open while its folder grew past a unit joins the folder's data
// in the middle when it is closed: the flush that takes it, though the folder
// also gained a new file, must not keep the units that lie before its entry.
TEST_F(FlushEngineTest, AFileClosedAfterItsFolderGrewPastAUnitJoinsTheFolderOnTheDisc) {
  open_session();
  kvxudfsr_cache_node* dir = create(mp->root_node, "grown", true);
  kvxudfsr_cache_node* held_file = create(dir, "held");
  ASSERT_NE(held_file, nullptr);
  hold_open(held_file);
  ASSERT_NO_FATAL_FAILURE(fill(dir, 1600));
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  ASSERT_GT(uint64_t{dir->udf_data->efe.inf_len}, 65536u);

  ASSERT_NO_FATAL_FAILURE(close_held(held_file));
  open_session();
  ASSERT_NE(create(dir, "new"), nullptr);
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);

  ASSERT_NO_FATAL_FAILURE(remount());
  kvxudfsr_cache_node* read = at("/grown");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(kvxudfsr_cache_nchildren(read), 1602u);
  EXPECT_NE(at("/grown/held"), nullptr);
  EXPECT_NE(at("/grown/new"), nullptr);
  for (int i = 0; i < 1600; ++i) ASSERT_NE(at("/grown/" + numbered(i)), nullptr) << i;
}

// A file already on the disc is opened for writing again while its folder,
// past a unit, gains a new file: its entry leaves the folder's data until it
// is closed, and the units before it cannot be kept as they are.
TEST_F(FlushEngineTest, AFileOpenedForWritingAgainLeavesItsFolderCleanlyOnTheDisc) {
  open_session();
  kvxudfsr_cache_node* dir = create(mp->root_node, "again", true);
  ASSERT_NO_FATAL_FAILURE(fill(dir, 1600));
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  ASSERT_GT(uint64_t{dir->udf_data->efe.inf_len}, 65536u);

  kvxudfsr_cache_node* reopened = at("/again/" + numbered(3));
  ASSERT_NE(reopened, nullptr);
  hold_open(reopened);
  open_session();
  ASSERT_NE(create(dir, "new"), nullptr);
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  reopened->open_entry = nullptr;  // the remount ends its writer

  // On the disc until it is closed: every other entry, and only those.
  ASSERT_NO_FATAL_FAILURE(remount());
  kvxudfsr_cache_node* read = at("/again");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(kvxudfsr_cache_nchildren(read), 1600u);
  EXPECT_NE(at("/again/new"), nullptr);
  for (int i = 0; i < 1600; ++i)
    if (i != 3) {
      ASSERT_NE(at("/again/" + numbered(i)), nullptr) << i;
    }
}

// A file closed after a flush left it out of its folder's data comes back
// as an added entry: at the end of the folder, only the last unit is written
// again and the units before it stay where they are, so a folder's cost per
// file does not grow with it. Where its entry lands among the kept units, or
// the folder changed otherwise since its last flush, the folder is written
// whole.
TEST_F(FlushEngineTest, AFileClosedAfterAFlushLeftItOutIsAddedAtTheEndOfItsFolder) {
  struct Case {
    const char* name;
    bool among_kept;     // created before the folder grew past a unit
    bool folder_changed; // the folder is dirty for another reason at the close
    bool tail;           // the first unit is kept
  };
  const Case cases[] = {
      {"at_end", false, false, true},
      {"among_kept", true, false, false},
      {"folder_changed", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_session();
    kvxudfsr_cache_node* dir = create(mp->root_node, c.name, true);
    kvxudfsr_cache_node* held_file = nullptr;
    if (c.among_kept) held_file = create(dir, "held");
    ASSERT_NO_FATAL_FAILURE(fill(dir, 1600));
    if (!c.among_kept) {
      ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
      open_session();
      held_file = create(dir, "held");
    }
    ASSERT_NE(held_file, nullptr);
    hold_open(held_file);
    ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    ASSERT_GT(uint64_t{dir->udf_data->efe.inf_len}, 65536u);
    const uint32_t first_extent = TAILQ_FIRST(&dir->udf_data->extent_list.entries)->extent.loc.lb_num;

    if (c.folder_changed) {
      ASSERT_EQ(kvxudfsr_cache_set_dirty(dir), 0);
    }
    ASSERT_NO_FATAL_FAILURE(close_held(held_file));
    open_session();
    ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    const uint32_t now_first = TAILQ_FIRST(&dir->udf_data->extent_list.entries)->extent.loc.lb_num;
    if (c.tail) {
      EXPECT_EQ(now_first, first_extent) << "the folder was written whole";
      EXPECT_EQ(extent_count(dir), 2u);
    } else {
      EXPECT_NE(now_first, first_extent) << "units before a changed entry were kept";
      EXPECT_EQ(extent_count(dir), 1u);
    }
    EXPECT_TRUE(rewritten_partition_sectors().empty());

    ASSERT_NO_FATAL_FAILURE(remount());
    kvxudfsr_cache_node* read = at(std::string("/") + c.name);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(kvxudfsr_cache_nchildren(read), 1601u);
    EXPECT_NE(at(std::string("/") + c.name + "/held"), nullptr);
    for (int i = 0; i < 1600; ++i) ASSERT_NE(at(std::string("/") + c.name + "/" + numbered(i)), nullptr) << i;
  }
}

// A folder whose data on the disc is longer than the entries read from it
// (entries marked deleted at its end, which the reader skips) gains a file:
// its data is shorter than the units the disc would keep, which a tail
// write cannot record. It is written whole; the tail once came to less than
// nothing and the flush failed with 22.
TEST_F(FlushEngineTest, AFolderLongerOnTheDiscThanItsEntriesIsWrittenWholeWhenItGains) {
  open_session();
  kvxudfsr_cache_node* dir = create(mp->root_node, "shrunk", true);
  ASSERT_NO_FATAL_FAILURE(fill(dir, 1600));
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  ASSERT_NO_FATAL_FAILURE(remount());
  dir = at("/shrunk");
  ASSERT_NE(dir, nullptr);
  ASSERT_EQ(extent_count(dir), 1u);
  // As read from an entry whose data holds 1 400 deleted entries more.
  auto* e = TAILQ_LAST(&dir->udf_data->extent_list.entries, kvxudfsr_extent_entry_head);
  const uint32_t recorded = EXTENT_LENGTH(e->extent.len) + 1400u * 84u;
  e->extent.len = EXTENT_MAKE_LEN(recorded, EXTENT_FLAGS(e->extent.len));
  kvxudfsr_extent_list_rebuild_index(&dir->udf_data->extent_list);

  open_session();
  ASSERT_NE(create(dir, "new"), nullptr);
  ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
  EXPECT_EQ(mp->read_only, 0);
  EXPECT_EQ(extent_count(dir), 1u);
  EXPECT_TRUE(rewritten_partition_sectors().empty());

  ASSERT_NO_FATAL_FAILURE(remount());
  kvxudfsr_cache_node* read = at("/shrunk");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(kvxudfsr_cache_nchildren(read), 1601u);
  EXPECT_NE(at("/shrunk/new"), nullptr);
  for (int i = 0; i < 1600; ++i) ASSERT_NE(at("/shrunk/" + numbered(i)), nullptr) << i;
}

// The cartridge memory's unique-id word holds the last id handed out; the
// next mount hands out none of the ids given before.
TEST_F(FlushEngineTest, UniqueIdsAreNeverHandedOutTwiceAcrossMounts) {
  uint64_t highest = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    open_session();
    const uint64_t next = mp->lvid._lvid_use.unique_id;
    EXPECT_GT(next, highest);
    for (int i = 0; i < 3; ++i) {
      kvxudfsr_cache_node* n = create(mp->root_node, "id " + std::to_string(round) + "." + std::to_string(i));
      ASSERT_NE(n, nullptr);
      EXPECT_GT(uint64_t{n->udf_data->efe.unique_id}, highest);
      highest = n->udf_data->efe.unique_id;
    }
    ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    wqd_attribute_data rec{};
    ASSERT_EQ(kvxudfsr_read_attribute(mp, reinterpret_cast<uint8_t*>(&rec), sizeof rec, 1, 1, nullptr, 0), 0);
    EXPECT_EQ(uint32_t{rec.vuvi.last_unique_id}, static_cast<uint32_t>(highest));
    EXPECT_EQ(kvxudfsr_cm_next_unique_id(rec.vuvi.last_unique_id), mp->lvid._lvid_use.unique_id);
    ASSERT_NO_FATAL_FAILURE(remount());
  }
}

// The cartridge memory's label is the file set descriptor's identifier,
// whose last byte gives its length. A damaged length byte (past the 127
// bytes before it) labels with those 127 bytes and nothing beyond them.
TEST_F(FlushEngineTest, ADamagedIdentifierLengthLabelsTheCartridgeMemoryFromTheIdentifierAlone) {
  struct Case {
    uint8_t compression;
    size_t units;  // what 127 bytes of the identifier hold
    uint16_t unit;
  };
  for (const Case c : {Case{16, 63, 0x4C4C}, Case{8, 126, 0x004C}}) {
    SCOPED_TRACE(int{c.compression});
    open_session();
    std::memset(mp->fsd.logvol_id, 'L', sizeof mp->fsd.logvol_id);
    mp->fsd.logvol_id[0] = static_cast<char>(c.compression);
    mp->fsd.logvol_id[127] = static_cast<char>(0xFF);
    create(mp->root_node, "label " + std::to_string(c.compression));
    ASSERT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), 0);
    wqd_attribute_data rec{};
    ASSERT_EQ(kvxudfsr_read_attribute(mp, reinterpret_cast<uint8_t*>(&rec), sizeof rec, 1, 1, nullptr, 0), 0);
    uint16_t label[80];
    std::memcpy(label, rec.label, sizeof label);
    for (size_t i = 0; i < 80; ++i) EXPECT_EQ(label[i], i < c.units ? c.unit : 0) << i;
  }
}

// What the callers of the cartridge-memory services expect: a record that
// could not be written is an error of the run, not a success.
TEST_F(FlushEngineTest, ACartridgeMemoryWriteFailureIsReported) {
  open_session();
  create(mp->root_node, "cm");
  drive().inject_sense(0x8D, 0x03, 0x0C, 0x00, 1000);
  EXPECT_EQ(flush(KVXUDFSR_FLUSH_POLICY_PARTIAL), EIO);
  EXPECT_EQ(mp->sync_state, KVXUDFSR_SYNC_FAILED);
  EXPECT_EQ(mp->read_only, 1);
  drive().clear_faults();
  // The metadata itself was written before.
  ASSERT_NO_FATAL_FAILURE(remount());
  EXPECT_NE(at("/cm"), nullptr);
}

}  // namespace
}  // namespace flush_test
