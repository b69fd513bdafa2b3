// Manual allocation controls over a mounted volume: reserve at the next
// writable address, add, read back, replace, reallocate, delete; the
// extents survive a flush and a new mount.
#include <cstring>
#include <vector>

#include "alloc_rig.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/rebuild_list.h"
#include "kvxudfsr/tqfsctrl.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/zorm_client.h"

extern "C" int kvxudfsr_make_defect_map(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx, int mounting);

namespace ctl_alloc_test {
namespace {

constexpr uint32_t kBlock = 2048;

struct Extent {
  uint32_t zone, block, blocks, type;
  bool operator==(const Extent&) const = default;
};

std::vector<Extent> extents_of(Node* n) {
  std::vector<Extent> out;
  const struct kvxudfsr_extent_entry* e = nullptr;
  TAILQ_FOREACH(e, &n->udf_data->extent_list.entries, link) {
    const uint32_t len = EXTENT_LENGTH(e->extent.len);
    out.push_back({e->extent.loc.part_num - 1u, e->extent.loc.lb_num, (len + kBlock - 1) / kBlock,
                   EXTENT_FLAGS(e->extent.len)});
  }
  return out;
}

class Allocation : public AllocRig {
 protected:
  int add(Node* n, std::vector<KVXFS_SPACE_ENTRY> entries, int pid = getpid()) {
    kvxfs_space_entries_buf rec{};
    rec.SpaceEntries = reinterpret_cast<uintptr_t>(entries.data());
    rec.TotalSpaceCount = static_cast<uint32_t>(entries.size());
    return call(kvxudfsr_kvxfsctrl_add_file_allocation, n, &rec, pid);
  }
  // The file's extents as GET_FILE_ALLOCATION gives them: the count first,
  // then the entries through a shared-memory object. `flag` is what the
  // caller puts at byte 0 (a tool's 1, the agent's buffer address).
  std::vector<KVXFS_SPACE_ENTRY> get(Node* n, uint64_t flag = 1, int* copy_result = nullptr) {
    kvxfs_space_entries_buf rec{};
    EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_file_allocation, n, &rec), 0);
    const uint32_t count = rec.TotalSpaceCount;
    Shm shm(count * sizeof(KVXFS_SPACE_ENTRY) + 1);
    rec.SpaceEntries = flag;
    shm.name_into(rec.shm_name, sizeof rec.shm_name);
    const int err = call(kvxudfsr_kvxfsctrl_get_file_allocation, n, &rec);
    if (copy_result) *copy_result = err;
    EXPECT_EQ(rec.TotalSpaceCount, count) << "the capacity stays as sent";
    const std::vector<uint8_t> bytes = shm.read(count * sizeof(KVXFS_SPACE_ENTRY));
    std::vector<KVXFS_SPACE_ENTRY> out(count);
    if (!out.empty()) memcpy(out.data(), bytes.data(), std::min(bytes.size(), out.size() * sizeof out[0]));
    return out;
  }
  int reserve(uint32_t block, uint32_t blocks, uint32_t zone = 0) {
    KVXFS_SPACE_ENTRY r{zone, block, blocks};
    return call(kvxudfsr_kvxfsctrl_reserve_write_range, record()->root_node, &r);
  }
};

bool same(const KVXFS_SPACE_ENTRY& a, const KVXFS_SPACE_ENTRY& b) {
  return a.ZoneId == b.ZoneId && a.BlockOffset == b.BlockOffset && a.NumberOfBlocks == b.NumberOfBlocks;
}

TEST_F(Allocation, ReservedAndAddedExtentsReadBackAfterARemount) {
  mount_volume();
  // As the user agent writes a file: opened for writing, extents added on
  // its proxy.
  ASSERT_EQ(make("/a.dat", false), 0);
  vnode_t vp = at("/a.dat");
  Node* f = static_cast<Node*>(vnode_fsnode(vp));
  ASSERT_EQ(open_file(vp, kFRead | kFWrite), 0) << log_text();
  Node* proxy = f->proxy;
  ASSERT_NE(proxy, nullptr);
  proxy->attributes |= KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
  const uint32_t b = nwa();
  ASSERT_NE(b, 0xFFFFFFFFu);
  ASSERT_EQ(reserve(b, 96), 0) << log_text();
  // A write-once disc is written in order: the extents follow each other.
  const std::vector<KVXFS_SPACE_ENTRY> added = {{0, b, 16}, {0, b + 16, 32}, {0, b + 48, 16}};
  ASSERT_EQ(add(proxy, added), 0) << log_text();
  EXPECT_EQ(uint64_t{f->udf_data->efe.inf_len}, 64ull * kBlock);
  for (uint64_t flag : {uint64_t{1}, uint64_t{reinterpret_cast<uintptr_t>(&added)}}) {
    const auto got = get(proxy, flag);
    ASSERT_EQ(got.size(), added.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], added[i])) << i;
  }
  // While it is open the agent serves the file: its master has no extents
  // of its own to give.
  kvxfs_space_entries_buf master{};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_file_allocation, f, &master), EINVAL);
  std::vector<uint8_t> data(64 * kBlock);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  agent_writes(proxy, data);
  ASSERT_EQ(close_file(vp, kFRead | kFWrite), 0) << log_text();
  // Written in order, the extents are one run of recorded blocks now.
  const std::vector<KVXFS_SPACE_ENTRY> written = {{0, b, 64}};
  EXPECT_EQ(kvxudfsr_cache_get_file_size(f), 64ull * kBlock);
  auto got = get(f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(same(got[0], written[0]));

  remount();
  Node* again = node_of("/a.dat");
  ASSERT_NE(again, nullptr) << log_text();
  EXPECT_EQ(kvxudfsr_cache_get_file_size(again), 64ull * kBlock);
  got = get(again);
  ASSERT_EQ(got.size(), 1u) << log_text();
  EXPECT_TRUE(same(got[0], written[0]));
}

TEST_F(Allocation, CountThenCopyWithASmallerCapacity) {
  mount_volume();
  Node* f = manual_file("/three.dat");
  const uint32_t b = nwa();
  ASSERT_EQ(add(f, {{0, b, 8}, {0, b + 16, 8}, {0, b + 32, 8}}), 0);
  kvxfs_space_entries_buf rec{};
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_get_file_allocation, f, &rec), 0);
  EXPECT_EQ(rec.TotalSpaceCount, 3u);

  Shm shm(2 * sizeof(KVXFS_SPACE_ENTRY));
  rec.SpaceEntries = 1;
  rec.TotalSpaceCount = 2;
  shm.name_into(rec.shm_name, sizeof rec.shm_name);
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_file_allocation, f, &rec), ENOBUFS);
  EXPECT_EQ(rec.TotalSpaceCount, 2u);
  const auto bytes = shm.read(2 * sizeof(KVXFS_SPACE_ENTRY));
  KVXFS_SPACE_ENTRY e[2];
  memcpy(e, bytes.data(), sizeof e);
  EXPECT_EQ(e[1].BlockOffset, b + 16);

  // A missing object answers EINVAL.
  strcpy(rec.shm_name, "/ctl_alloc_no_such_object");
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_get_file_allocation, f, &rec), EINVAL);
}

TEST_F(Allocation, AddRefusalsLeaveTheFileAsItWas) {
  mount_volume();
  const uint32_t b = nwa();
  ASSERT_EQ(make("/plain.dat", false), 0);
  ASSERT_EQ(make("/dir", true), 0);
  Node* plain = node_of("/plain.dat");
  Node* dir = node_of("/dir");
  dir->attributes |= KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
  Node* f = manual_file("/m.dat");
  struct Case {
    const char* what;
    Node* node;
    std::vector<KVXFS_SPACE_ENTRY> entries;
    int pid;
    int expect;
  } cases[] = {
      {"no manual-allocation attribute", plain, {{0, b, 8}}, getpid(), EINVAL},
      {"a folder", dir, {{0, b, 8}}, getpid(), EISDIR},
      {"no entries", f, {}, getpid(), EINVAL},
      {"a zone the volume lacks", f, {{record()->num_slots, b, 8}}, getpid(), EINVAL},
      // The entries' address means nothing in another process.
      {"entries of another process", f, {{0, b, 8}}, 1, EINVAL},
  };
  for (auto& c : cases) {
    EXPECT_EQ(add(c.node, c.entries, c.pid), c.expect) << c.what;
    EXPECT_TRUE(TAILQ_EMPTY(&c.node->udf_data->extent_list.entries)) << c.what;
    EXPECT_EQ(uint64_t{c.node->udf_data->efe.inf_len}, 0u) << c.what;
  }
}

TEST_F(Allocation, ALongEntryIsAddedInPiecesOfAtMostTheLongestExtent) {
  mount_volume();
  Node* f = manual_file("/long.dat");
  const uint32_t per_piece = 0x3FFF0000u / kBlock;
  ASSERT_EQ(add(f, {{0, 1000, per_piece + 100}}), 0);
  const auto e = extents_of(f);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], (Extent{0, 1000, per_piece, EXTENT_FLAGS_ALLOCATED_NOT_RECORDED}));
  EXPECT_EQ(e[1], (Extent{0, 1000 + per_piece, 100, EXTENT_FLAGS_ALLOCATED_NOT_RECORDED}));
  EXPECT_EQ(uint64_t{f->udf_data->efe.inf_len}, uint64_t{per_piece + 100} * kBlock);
}

TEST_F(Allocation, ReplaceTakesOneExtentOfTheSameLengthAsAllocatedSpace) {
  mount_volume();
  Node* f = manual_file("/r.dat");
  ASSERT_EQ(add(f, {{0, 100, 10}, {0, 200, 20}}), 0);
  const auto before = extents_of(f);
  KVXFS_REPLACE_SPACE wrong{1, {0, 500, 10}};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_replace_file_allocation, f, &wrong), EINVAL);
  EXPECT_EQ(extents_of(f), before);
  KVXFS_REPLACE_SPACE missing{5, {0, 500, 10}};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_replace_file_allocation, f, &missing), EINVAL);
  EXPECT_EQ(extents_of(f), before);

  KVXFS_REPLACE_SPACE ok{1, {0, 500, 20}};
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_replace_file_allocation, f, &ok), 0);
  const auto after = extents_of(f);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  // Allocated space the agent writes again, not an unrecorded hole.
  EXPECT_EQ(after[1], (Extent{0, 500, 20, EXTENT_FLAGS_ALLOCATED_NOT_RECORDED}));
  EXPECT_EQ(uint64_t{f->udf_data->efe.inf_len}, 30ull * kBlock);
}

TEST_F(Allocation, ReallocateSplitsTheExtentAroundTheNewRun) {
  mount_volume();
  Node* f = manual_file("/ra.dat");
  ASSERT_EQ(add(f, {{0, 1000, 100}}), 0);
  KVXFS_REPLACE_SPACE r{10, {0, 5000, 10}};
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_reallocate_file_range, f, &r), 0);
  const uint32_t t = EXTENT_FLAGS_ALLOCATED_NOT_RECORDED;
  EXPECT_EQ(extents_of(f), (std::vector<Extent>{{0, 1000, 10, t}, {0, 5000, 10, t}, {0, 1020, 80, t}}));
  EXPECT_EQ(uint64_t{f->udf_data->efe.inf_len}, 100ull * kBlock);

  // A run past the end grows the file; one that starts beyond it is refused.
  KVXFS_REPLACE_SPACE tail{95, {0, 6000, 10}};
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_reallocate_file_range, f, &tail), 0);
  EXPECT_EQ(uint64_t{f->udf_data->efe.inf_len}, 105ull * kBlock);
  const auto before = extents_of(f);
  KVXFS_REPLACE_SPACE beyond{200, {0, 7000, 10}};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_reallocate_file_range, f, &beyond), EINVAL);
  KVXFS_REPLACE_SPACE bad_zone{0, {record()->num_slots, 7000, 10}};
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_reallocate_file_range, f, &bad_zone), EINVAL);
  EXPECT_EQ(extents_of(f), before);
}

TEST_F(Allocation, DeleteCutsTheFileToWholeBlocks) {
  mount_volume();
  Node* f = manual_file("/d.dat");
  ASSERT_EQ(add(f, {{0, 1000, 64}}), 0);
  uint32_t keep = 16;
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_delete_file_allocation, f, &keep), 0);
  EXPECT_EQ(kvxudfsr_cache_get_file_size(f), 16ull * record()->logical_block_size);
  EXPECT_EQ(extents_of(f), (std::vector<Extent>{{0, 1000, 16, EXTENT_FLAGS_ALLOCATED_NOT_RECORDED}}));
}

TEST_F(Allocation, ReserveAndScanCheckTheZone) {
  mount_volume();
  EXPECT_EQ(reserve(nwa(), 32, record()->num_slots), EINVAL);
  kvxfs_scan_range scan{};
  scan.Range = {0, 100, 10};
  scan.Result64 = 7;
  scan.Result32 = 7;
  ASSERT_EQ(call(kvxudfsr_kvxfsctrl_scan_range, record()->root_node, &scan), 0);
  EXPECT_EQ(scan.Status, 0xF0);
  EXPECT_EQ(scan.Result64, 0u);
  EXPECT_EQ(scan.Result32, 0u);
  scan.Range.ZoneId = record()->num_slots;
  EXPECT_EQ(call(kvxudfsr_kvxfsctrl_scan_range, record()->root_node, &scan), EINVAL);
  uint32_t counter = 0xFFFFFFFF;
  EXPECT_EQ(kvxudfsr_kvxfsctrl_get_defect_report_counter(record(), &ctx, &counter, 0), 0) << log_text();
  EXPECT_NE(counter, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace ctl_alloc_test

namespace ctl_alloc_test {
namespace {

class Rebuild : public Allocation {
 protected:
  void TearDown() override {
    if (record()) kvxudfsr_rebuild_list_free(record());
    Allocation::TearDown();
  }
  int rebuild(uint64_t index, int64_t size, const std::vector<KVXFS_SPACE_ENTRY>& entries) {
    Shm shm(entries.size() * sizeof(KVXFS_SPACE_ENTRY) + 1);
    if (!entries.empty()) shm.write(entries.data(), entries.size() * sizeof(KVXFS_SPACE_ENTRY));
    KVXFS_REBUILDING_SPACE_ENTRIES_BUFFER rec{};
    rec.FileIndex = index;
    rec.FileSize = size;
    rec.TotalSpaceCount = static_cast<uint32_t>(entries.size());
    shm.name_into(rec.shm_name, sizeof rec.shm_name);
    return call(kvxudfsr_kvxfsctrl_rebuild_file_allocation, record()->root_node, &rec);
  }
};

TEST_F(Rebuild, ListedFilesGetTheirExtentsInIndexOrder) {
  mount_volume();
  Node* a = manual_file("/ra");
  Node* b = manual_file("/rb");
  ASSERT_EQ(kvxudfsr_rebuild_list_add(record(), b, 1), 0);
  ASSERT_EQ(kvxudfsr_rebuild_list_add(record(), a, 1), 0);
  ASSERT_LT(a->objid, b->objid);
  EXPECT_EQ(record()->rebuild_pending, 1);

  // An index below every listed one: not found, the list as it was.
  EXPECT_EQ(rebuild(a->objid - 1, 0, {}), ENOENT);
  ASSERT_NE(record()->rebuild_list, nullptr);
  EXPECT_EQ(record()->rebuild_list->file_index, a->objid);

  // b's index drops a on the way; its size covers 1.5 of the 2 blocks given.
  ASSERT_EQ(rebuild(b->objid, 3 * kBlock / 2, {{0, 700, 1}, {0, 900, 1}}), 0) << log_text();
  EXPECT_EQ(uint64_t{b->udf_data->efe.inf_len}, 3ull * kBlock / 2);
  EXPECT_EQ(extents_of(b), (std::vector<Extent>{{0, 700, 1, 0}, {0, 900, 1, 0}}));
  EXPECT_EQ(EXTENT_LENGTH(TAILQ_LAST(&b->udf_data->extent_list.entries, kvxudfsr_extent_entry_head)->extent.len),
            kBlock / 2);
  EXPECT_EQ(record()->rebuild_list, nullptr);
  EXPECT_EQ(record()->rebuild_pending, 0);
  EXPECT_TRUE(TAILQ_EMPTY(&a->udf_data->extent_list.entries)) << "a was dropped, not rebuilt";

  // An empty list answers 0; FileSize -1 keeps the size the file has.
  EXPECT_EQ(rebuild(b->objid, -1, {{0, 1200, 1}}), 0);
  ASSERT_EQ(kvxudfsr_rebuild_list_add(record(), b, 1), 0);
  ASSERT_EQ(rebuild(b->objid, -1, {{0, 1200, 4}}), 0);
  EXPECT_EQ(uint64_t{b->udf_data->efe.inf_len}, 3ull * kBlock / 2);
  EXPECT_EQ(extents_of(b), (std::vector<Extent>{{0, 1200, 2, 0}}));
}

// A placeholder given after the mount lists its file once; leaving
// privileged mode drops only what the mount found; the rebuild finds the
// file by its object id, whatever unique id it has taken since.
TEST_F(Rebuild, APlaceholderListsItsFileUntilItIsRebuilt) {
  mount_volume();
  Node* a = manual_file("/pa");
  Node* found = manual_file("/pb");
  ASSERT_EQ(record()->rebuild_list, nullptr);
  ASSERT_EQ(add(a, {{KVXFS_ZONE_CONTINUATION, 0, 4}}), 0) << log_text();
  ASSERT_EQ(add(a, {{KVXFS_ZONE_CONTINUATION, 0, 2}}), 0) << log_text();
  ASSERT_NE(record()->rebuild_list, nullptr);
  EXPECT_EQ(record()->rebuild_list->file_index, a->objid);
  EXPECT_EQ(record()->rebuild_list->next, nullptr) << "listed once";
  EXPECT_EQ(record()->rebuild_pending, 1);

  ASSERT_EQ(kvxudfsr_rebuild_list_add(record(), found, 1), 0);
  kvxudfsr_rebuild_list_drop_found_at_mount(record());
  ASSERT_NE(record()->rebuild_list, nullptr);
  EXPECT_EQ(record()->rebuild_list->file_index, a->objid);
  EXPECT_EQ(record()->rebuild_list->next, nullptr);
  EXPECT_EQ(record()->rebuild_pending, 1);

  // As a writing open of a file with data gives it a new unique id.
  a->udf_data->efe.unique_id += 1000;
  ASSERT_EQ(rebuild(a->objid, 5000, {{0, 800, 3}}), 0) << log_text();
  EXPECT_EQ(extents_of(a), (std::vector<Extent>{{0, 800, 3, 0}}));
  EXPECT_EQ(uint64_t{a->udf_data->efe.inf_len}, 5000u);
  EXPECT_EQ(record()->rebuild_list, nullptr);
  EXPECT_EQ(record()->rebuild_pending, 0);
}

// A file flushed with its placeholder is listed again by the next mount, as
// found there.
TEST_F(Rebuild, TheMountListsAFileReadBackWithAPlaceholder) {
  mount_volume();
  // As a packed file is left when its proxy is not divided: written through
  // its companion with a placeholder only.
  ASSERT_EQ(make("/held", false), 0);
  vnode_t vp = at("/held");
  Node* f = static_cast<Node*>(vnode_fsnode(vp));
  ASSERT_EQ(open_file(vp, kFRead | kFWrite), 0) << log_text();
  Node* proxy = f->proxy;
  ASSERT_NE(proxy, nullptr);
  proxy->attributes |= KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
  ASSERT_EQ(add(proxy, {{KVXFS_ZONE_CONTINUATION, 0, 4}}), 0) << log_text();
  ASSERT_EQ(close_file(vp, kFRead | kFWrite), 0) << log_text();
  kvxudfsr_rebuild_list_free(record());
  remount();
  Node* again = node_of("/held");
  ASSERT_NE(again, nullptr) << log_text();
  ASSERT_NE(record()->rebuild_list, nullptr) << log_text();
  EXPECT_EQ(record()->rebuild_list->file_index, again->objid);
  EXPECT_EQ(record()->rebuild_list->flags, uint64_t{KVXUDFSR_REBUILD_FOUND_AT_MOUNT});
  kvxudfsr_rebuild_list_drop_found_at_mount(record());
  EXPECT_EQ(record()->rebuild_list, nullptr);
  EXPECT_EQ(record()->rebuild_pending, 0);
}

// A packed-file proxy keeps privileged mode for the agent, in this process,
// after the files it held were closed: the timed sync asks the agent for its
// buffer flush, which ends it, instead of answering busy for ever.
TEST_F(Allocation, TheTimedSyncAsksTheAgentHoldingPrivilegedModeForItsFlush) {
  mount_volume();
  ASSERT_EQ(make("/changed", true), 0);
  record()->privileged_pid = static_cast<int32_t>(getpid());
  record()->privileged_mode = 1;
  user_agent->clear_seen();
  EXPECT_EQ(sync(), 0) << log_text();
  EXPECT_EQ(user_agent->count(KVX_ZORM_REQ_FLUSH_BUFFERS), 1u);
  record()->privileged_mode = 0;
  record()->privileged_pid = 0;
  user_agent->clear_seen();
  EXPECT_EQ(sync(), 0) << log_text();
  EXPECT_EQ(user_agent->count(KVX_ZORM_REQ_FLUSH_BUFFERS), 0u);
}

// A flush while a file is open for writing writes its folder without it;
// its close must bring both back for the next timed flush, or the file is
// gone after the unmount.
TEST_F(Allocation, AFileClosedAfterAFlushIsInItsFolderAfterARemount) {
  mount_volume();
  ASSERT_EQ(make("/late.dat", false), 0);
  vnode_t vp = at("/late.dat");
  Node* f = static_cast<Node*>(vnode_fsnode(vp));
  ASSERT_EQ(open_file(vp, kFRead | kFWrite), 0) << log_text();
  Node* proxy = f->proxy;
  ASSERT_NE(proxy, nullptr);
  proxy->attributes |= KVXUDFSR_NODE_ATTR_MANUAL_ALLOCATION;
  const uint32_t b = nwa();
  ASSERT_EQ(reserve(b, 32), 0) << log_text();
  EXPECT_EQ(record()->vol_size_changed, 1) << "the free room is worked out again";
  ASSERT_EQ(add(proxy, {{0, b, 32}}), 0) << log_text();
  std::vector<uint8_t> data(32 * kBlock, 0x5A);
  agent_writes(proxy, data);
  ASSERT_EQ(sync(), 0) << log_text();
  ASSERT_EQ(close_file(vp, kFRead | kFWrite), 0) << log_text();
  remount();
  Node* again = node_of("/late.dat");
  ASSERT_NE(again, nullptr) << log_text();
  EXPECT_EQ(kvxudfsr_cache_get_file_size(again), 32ull * kBlock);
}

}  // namespace
}  // namespace ctl_alloc_test

namespace ctl_alloc_test {
namespace {

constexpr uint32_t kRePartitionStart = 4096;

class RewritableReserve : public AllocRig {
 protected:
  int reserve(uint32_t block, uint32_t blocks) {
    KVXFS_SPACE_ENTRY r{0, block, blocks};
    return call(kvxudfsr_kvxfsctrl_reserve_write_range, record()->root_node, &r);
  }
};

// The core keeps the writable address of a rewritable disc itself: a
// reservation there moves it on by whole RUBs; one elsewhere is refused and
// moves nothing, so no later write lands on data.
TEST_F(RewritableReserve, TheWritableAddressMovesOnlyForAReservationThere) {
  volume_mount_test::Cartridge c;
  c.medium_type = 0xE2;
  mount_volume(c);
  kvxudfsr_mount* mp = record();
  ASSERT_EQ(mp->rewritable_media, 1);
  const uint32_t nwa = mp->re_nwa;
  ASSERT_GT(nwa, kRePartitionStart);
  const uint32_t b = nwa - kRePartitionStart;
  ASSERT_EQ(reserve(b, 40), 0) << log_text();
  EXPECT_EQ(mp->re_nwa, nwa + 64) << "40 blocks take two RUBs";
  EXPECT_NE(log_text().find("Reserve Write Range Blocks is not RUB Blks=40"), std::string::npos);

  EXPECT_EQ(reserve(b, 32), EINVAL);
  EXPECT_EQ(mp->re_nwa, nwa + 64);
  EXPECT_NE(log_text().find("Reserve Write Range Offset is not equal"), std::string::npos);

  // A defect where the reservation would go moves the address; the agent
  // reads it again and retries there.
  const uint32_t at = mp->re_nwa;
  drive().add_defect(0, at + 8);
  ASSERT_EQ(kvxudfsr_make_defect_map(mp, &ctx, 0), 0) << log_text();
  EXPECT_EQ(reserve(at - kRePartitionStart, 32), EINVAL);
  EXPECT_GT(mp->re_nwa, at + 8);
  const uint32_t moved = mp->re_nwa;
  EXPECT_EQ(reserve(moved - kRePartitionStart, 32), 0) << log_text();
  EXPECT_EQ(mp->re_nwa, moved + 32);
}

// The rows of the dispatcher reach these handlers: a file's extents on the
// file, the node list on the control file, privileged rows refused to
// others.
TEST_F(Allocation, TheDispatcherReachesTheHandlers) {
  mount_volume();
  Node* f = manual_file("/io.dat");
  ASSERT_EQ(add(f, {{0, 1000, 8}, {0, 2000, 8}}), 0);
  auto ioctl = [&](vnode_t vp, uint32_t code, void* data) {
    vnop_ioctl_args a{};
    a.a_vp = vp;
    a.a_command = code & KVXFSCTL_CODE_MASK;
    a.a_data = data;
    a.a_context = &ctx;
    return kvxudfsr_vnop_ioctl(&a);
  };
  kvxfs_space_entries_buf get{};
  ASSERT_EQ(ioctl(at("/io.dat"), KVXFSCTL_GET_FILE_ALLOCATION, &get), 0) << log_text();
  EXPECT_EQ(get.TotalSpaceCount, 2u);
  EXPECT_EQ(ioctl(root(), KVXFSCTL_GET_FILE_ALLOCATION, &get), EINVAL) << "a file's command on the control file";

  KVXFS_NODE_LIST list{};
  ASSERT_EQ(ioctl(root(), KVXFSCTL_GET_FILE_NODE_LIST, &list), 0) << log_text();
  EXPECT_EQ(list.NodeCount, record()->num_files + record()->num_dirs);

  KVXFS_REPLACE_SPACE r{0, {0, 3000, 8}};
  EXPECT_EQ(ioctl(at("/io.dat"), KVXFSCTL_REPLACE_FILE_ALLOCATION, &r), EPERM) << "privileged only";
}

}  // namespace
}  // namespace ctl_alloc_test
