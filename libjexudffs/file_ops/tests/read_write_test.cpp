// Reads and writes: a file open for writing hands its data to the user
// agent (the stand-in), the agent's writes come back through the proxy in
// "$" into the file's allocated extents on the disc, and the file then reads
// from the disc through the real driver.
#include <unistd.h>

#include <cerrno>

#include "kvxudfsr/trace.h"
#include "kvxudfsr/vfsops.h"
#include "vnops_fixture.h"

namespace vnops_test {
namespace {

constexpr int kRead = 1, kWrite = 2;

using ReadWrite = VnopsTest;

// The proxy's vnode, as the agent reaches it through "$".
vnode_t proxy_vnode(VnopsTest& t, kvxudfsr_cache_node* proxy, kvxudfsr_mount* mp) {
  std::string name = proxy->vfs_name;
  componentname cn{};
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  vnode_t vp = kvxudfsr_cache_get_vnode(mp, mp->shadow_node, &cn, nullptr, 1);
  if (vp) kvxudfsr_cache_unlock_node(proxy);
  return vp;
}

TEST_F(ReadWrite, AMasterWritesAndReadsThroughTheAgent) {
  kvxudfsr_cache_node* f = file(root(), "m", 0);
  vnode_t vp = vnode_of(f);
  ASSERT_EQ(open(vp, kRead | kWrite), 0);
  const std::string proxy_path = std::string("/") + f->proxy->vfs_name;
  const std::string data = pattern(0x90000, 3);  // two agent chunks
  int64_t resid = -1;
  ASSERT_EQ(write(vp, 0, data, 0, &resid), 0);
  EXPECT_EQ(resid, 0);
  EXPECT_EQ(agent->count(KVX_ZORM_REQ_WRITE), 2u);
  EXPECT_EQ(agent->file_data(proxy_path), data);
  std::string back;
  ASSERT_EQ(read(vp, 0x7FFF0, &back, 0x20), 0);
  EXPECT_EQ(back, data.substr(0x7FFF0, 0x20));
  // A read past the end stops at the agent's size.
  ASSERT_EQ(read(vp, data.size() - 4, &back, 100), 0);
  EXPECT_EQ(back, data.substr(data.size() - 4));
  ASSERT_EQ(close(vp, kRead | kWrite), 0);
}

TEST_F(ReadWrite, AppendWritesOfAMasterFollowEachOther) {
  kvxudfsr_cache_node* f = file(root(), "log", 0);
  vnode_t vp = vnode_of(f);
  ASSERT_EQ(open(vp, kWrite), 0);
  const std::string proxy_path = std::string("/") + f->proxy->vfs_name;
  ASSERT_EQ(write(vp, 0, "first,", 0x2), 0);
  ASSERT_EQ(write(vp, 0, "second", 0x2), 0);
  EXPECT_EQ(agent->file_data(proxy_path), "first,second");
  ASSERT_EQ(close(vp, kWrite), 0);
  EXPECT_EQ(f->append_pos, 0u);
}

TEST_F(ReadWrite, AShortAgentWriteIsReportedShort) {
  kvxudfsr_cache_node* f = file(root(), "s", 0);
  vnode_t vp = vnode_of(f);
  ASSERT_EQ(open(vp, kWrite), 0);
  agent->limit_writes(1000);
  int64_t resid = -1;
  ASSERT_EQ(write(vp, 0, pattern(5000, 1), 0, &resid), 0);
  // Only what the agent took counts as written; the rest stays with the caller.
  EXPECT_EQ(resid, 4000);
  EXPECT_EQ(agent->file_data(std::string("/") + f->proxy->vfs_name), pattern(1000, 1));
  ASSERT_EQ(close(vp, kWrite), 0);
}

TEST_F(ReadWrite, TheCompanionWritesIntoTheAllocatedExtentsAndTheFileReadsFromTheDisc) {
  // 128 KiB allocated and not yet recorded at block 0 of the partition.
  const std::string data = pattern(131072, 9);
  kvxudfsr_cache_node* f = file(root(), "big", data.size(), 0, data.size(), 1);
  vnode_t vp = vnode_of(f);
  ASSERT_EQ(open(vp, kWrite), 0);
  kvxudfsr_cache_node* proxy = f->proxy;
  vnode_t pvp = proxy_vnode(*this, proxy, mp());
  ASSERT_NE(pvp, nullptr);
  // The agent, the volume's privileged process, opens the companion and
  // writes the file's data through it.
  mp()->privileged_pid = static_cast<int32_t>(getpid());
  mp()->privileged_mode = 1;
  ctx_.pid = static_cast<int32_t>(getpid());
  ASSERT_EQ(open(pvp, kWrite), 0);
  rig->drive().clear_command_log();
  int64_t resid = -1;
  ASSERT_EQ(write(pvp, 0, data, 0, &resid), 0);
  EXPECT_EQ(resid, 0);
  int writes = 0;
  for (auto& c : rig->drive().command_log()) writes += c[0] == 0x2A;
  EXPECT_GE(writes, 1);
  EXPECT_EQ(rig->drive().read_image(0, kFirstLsn, 64), std::vector<uint8_t>(data.begin(), data.end()));
  // The written blocks are recorded now.
  EXPECT_EQ(uint64_t{f->udf_data->efe.logblks_rec}, data.size() / kBlock);
  EXPECT_NE(f->cache_dirty, 0u);
  ASSERT_EQ(close(pvp, kWrite), 0);
  ctx_.pid = kCallerPid;
  mp()->privileged_mode = 0;
  ASSERT_EQ(close(vp, kWrite), 0);
  // The writer is gone: the file is no longer held off the flush and the
  // volume is not busy for it.
  EXPECT_EQ(f->open_entry, nullptr);
  EXPECT_EQ(mp()->write_open_head, nullptr);
  EXPECT_EQ(mp()->write_open_added, 0);

  // Closed: a plain file again, read from the disc.
  std::string back;
  ASSERT_EQ(open(vp, kRead), 0);
  ASSERT_EQ(read(vp, 70000, &back, 1000), 0);
  EXPECT_EQ(back, data.substr(70000, 1000));
  ASSERT_EQ(close(vp, kRead), 0);
  EXPECT_EQ(f->read_error, 0u);
}

TEST_F(ReadWrite, WritesBeyondTheAllocationAreRefused) {
  kvxudfsr_cache_node* empty = file(root(), "empty", 0);
  kvxudfsr_cache_node* small = file(root(), "small", 4096, 0, 4096, 1);
  EXPECT_EQ(write(vnode_of(empty), 0, "x"), ENOSPC);
  EXPECT_EQ(write(vnode_of(small), 4000, pattern(200, 1)), ENOSPC);
  EXPECT_EQ(uint64_t{small->udf_data->efe.logblks_rec}, 0u);
  EXPECT_EQ(write(vnode_of(small), 0, ""), 0);  // nothing to write
}

TEST_F(ReadWrite, FakeWriteIsOffUnlessSwitchedOn) {
  EXPECT_EQ(g_kvxudfsr_fake_write, 0);
  kvxudfsr_cache_node* f = file(root(), "f", 65536, 0, 65536, 1);
  vnode_t vp = vnode_of(f);
  rig->drive().clear_command_log();
  ASSERT_EQ(write(vp, 0, pattern(65536, 4)), 0);
  size_t writes = 0;
  for (auto& c : rig->drive().command_log()) writes += c[0] == 0x2A;
  EXPECT_GE(writes, 1u);
  // Switched on, on this rewritable medium: nothing reaches the drive.
  g_kvxudfsr_fake_write = 1;
  rig->drive().clear_command_log();
  int64_t resid = -1;
  EXPECT_EQ(write(vp, 0, pattern(65536, 5), 0, &resid), 0);
  EXPECT_EQ(resid, 0);
  writes = 0;
  for (auto& c : rig->drive().command_log()) writes += c[0] == 0x2A;
  EXPECT_EQ(writes, 0u);
  g_kvxudfsr_fake_write = 0;
}

TEST_F(ReadWrite, ReadRefusals) {
  kvxudfsr_cache_node* dir = vol->make(root(), "d", true);
  std::string out;
  EXPECT_EQ(read(vnode_of(dir), 0, &out, 10), EISDIR);
  EXPECT_EQ(dir->read_error, 0u);

  kvxudfsr_cache_node* embedded = file(root(), "e", 10);
  embedded->udf_data->efe.icbtag.flags = 3;
  EXPECT_EQ(read(vnode_of(embedded), 0, &out, 10), EOPNOTSUPP);
  EXPECT_EQ(embedded->read_error, 1u);  // goes on the recovery-required list at close

  // The known-fault range refuses reads that overlap it, and only those.
  kvxudfsr_cache_node* f = file(root(), "r", 8192, 0, 8192);
  f->recover_start = 2;
  f->recover_count = 1;
  EXPECT_EQ(read(vnode_of(f), 4000, &out, 200), EIO);
  EXPECT_EQ(f->read_error, 1u);
  f->read_error = 0;
  EXPECT_EQ(read(vnode_of(f), 6144, &out, 100), 0);
}

TEST_F(ReadWrite, TheHeadOfAFileComesFromTheAgentsCache) {
  kvxudfsr_cache_node* f = file(root(), "h", 1000, 0, 2048);
  agent->put_cache_data(f->udf_data->efe.unique_id, pattern(1000, 2));
  std::string out;
  ASSERT_EQ(read(vnode_of(f), 0, &out, 4096), 0);
  EXPECT_EQ(out, pattern(1000, 2));
  rig->drive().clear_command_log();
  ASSERT_EQ(read(vnode_of(f), 100, &out, 10), 0);
  EXPECT_EQ(out, pattern(1000, 2).substr(100, 10));
  size_t reads = 0;
  for (auto& c : rig->drive().command_log()) reads += c[0] == 0x28;
  EXPECT_EQ(reads, 0u);
}

// The overlapped-read diagnostic reads its length at the offset and at each
// of the next 30 MiB steps: all 31 from the disc, or the first failure.
TEST_F(ReadWrite, OverlappedReadDiagnosticReadsThirtyOneStepsOrFails) {
  constexpr uint32_t kLbn = 1000;
  constexpr uint64_t kSize = (31ull << 20) + 16;
  kvxudfsr_cache_node* f = file(root(), "x", kSize, kLbn, kSize);
  const vnode_t vp = vnode_of(f);
  EXPECT_EQ(recoverWQD4666(vp, static_cast<off_t>(kSize), 0, 16, 0, ctx()), 0);

  // The last step's sector refuses reads: the diagnostic got that far.
  const uint32_t last = kFirstLsn + kLbn + 30 * ((1u << 20) / kBlock);
  rig->drive().inject_read_error(last, 1, -1);
  EXPECT_EQ(recoverWQD4666(vp, static_cast<off_t>(kSize), 0, 16, 0, ctx()), EIO);
  rig->drive().clear_faults();
  EXPECT_EQ(recoverWQD4666(vp, static_cast<off_t>(kSize), 0, 16, 0, ctx()), 0);
}

}  // namespace
}  // namespace vnops_test
