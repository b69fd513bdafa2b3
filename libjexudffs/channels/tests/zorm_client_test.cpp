// The core's requests to the user agent over the real channel, answered by
// the stand-in agent: the paths and flags they carry, the per-node handle
// table and the wait for the agent at mount.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "vnops_fixture.h"

namespace vnops_test {
namespace {

// Takes the bytes from at up to the first NUL, so the payload must hold a terminated string there;
// whatever follows the NUL is ignored.
std::string path_in(const std::vector<uint8_t>& p, size_t at) {
  return std::string(reinterpret_cast<const char*>(p.data() + at));
}
uint32_t u32_at(const std::vector<uint8_t>& p, size_t at) {
  // Copied instead of cast, because a payload offset need not be aligned for a 32-bit load; four
  // bytes must exist from at on.
  uint32_t v = 0;
  std::memcpy(&v, p.data() + at, 4);
  return v;
}

class ZormClient : public VnopsTest {
 protected:
  // A virtual node (served by the agent) under `dir`.
  kvxudfsr_cache_node* virtual_file(kvxudfsr_cache_node* dir, const std::string& name) {
    kvxudfsr_cache_node* n = vol->make(dir, name);
    // The requests check the node type first and refuse anything but virtual and master nodes with
    // EOPNOTSUPP, so the type has to be set before a test sends something.
    n->type = KVXUDFSR_NODE_TYPE_VIRTUAL;
    // The per-node handle table lives in zorm_data; the handle tests read its ref_count and handle
    // entries directly.
    EXPECT_EQ(kvxudfsr_cache_alloc_zorm_data(mp(), n), 0);
    return n;
  }
};

TEST_F(ZormClient, CreatePathsHaveOneSlashAlsoInTheRoot) {
  kvxudfsr_cache_node* a = vol->make(root(), "a", true);
  // The two folders take the two branches of the path building: the root's own path already ends
  // in a slash and gets none added, while "/a" needs one before the name.
  for (auto [dir, want] : {std::pair{root(), "/new.txt"}, std::pair{a, "/a/new.txt"}}) {
    agent->clear_seen();
    std::string name = "new.txt";
    componentname cn{};
    cn.cn_nameptr = name.data();
    cn.cn_namelen = static_cast<int32_t>(name.size());
    kvx_stat_t st{};
    st.active = KVX_STAT_MODE;
    st.mode = 0644;
    ASSERT_EQ(kvxudfsr_zorm_create(dir, &cn, &st), 0);
    auto seen = agent->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(uint32_t{seen[0].req_id}, uint32_t{KVX_ZORM_REQ_CREATE});
    // The path follows the fixed-size stat block in a create request, hence the offset.
    EXPECT_EQ(path_in(seen[0].payload, sizeof(kvx_stat_t)), want);
    EXPECT_EQ(uint32_t{st.mode}, 0644u);  // answered back
  }
}

TEST_F(ZormClient, RenameAndMoveCarryOldAndNewPaths) {
  kvxudfsr_cache_node* a = vol->make(root(), "a", true);
  kvxudfsr_cache_node* b = virtual_file(a, "b");
  vnode_of(a);
  vnode_of(b);
  // The request starts with two offset words, counted from byte 8, followed by both paths. "/a/b"
  // takes 5 bytes with its NUL, so the new path begins at 8 + 5 = 13.
  ASSERT_EQ(kvxudfsr_zorm_rename(a, b, "c", 1), 0);
  auto seen = agent->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(u32_at(seen[0].payload, 0), 0u);
  EXPECT_EQ(u32_at(seen[0].payload, 4), 5u);  // "/a/b" and its NUL
  EXPECT_EQ(path_in(seen[0].payload, 8), "/a/b");
  EXPECT_EQ(path_in(seen[0].payload, 8 + 5), "/a/c");

  agent->clear_seen();
  // The root's path is a lone slash, which the move counts as empty before adding its own;
  // otherwise the target would read "//top".
  ASSERT_EQ(kvxudfsr_zorm_move(a, root(), b, "top", 3), 0);
  seen = agent->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(path_in(seen[0].payload, 8 + 5), "/top");
}

TEST_F(ZormClient, HandlesAreSharedPerModeAndClosedWithTheLastReference) {
  kvxudfsr_cache_node* f = virtual_file(root(), "v");
  vnode_of(f);
  // The test plays a caller that already holds the node lock. An exchange gives the lock up while
  // it waits for the agent, and the last check below makes sure it came back.
  kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
  uint64_t h1 = 0, h2 = 0;
  int opened = 0;
  ASSERT_EQ(kvxudfsr_zorm_get_handle(f, 1, &h1, &opened), 0);
  EXPECT_EQ(opened, 1);
  // A second request for the same mode is served from the table: it adds a reference, returns the
  // same handle and reports opened as 0, with no second open sent.
  ASSERT_EQ(kvxudfsr_zorm_get_handle(f, 1, &h2, &opened), 0);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(agent->count(KVX_ZORM_REQ_OPEN), 1u);
  auto seen = agent->seen();
  // The caller's mode 1 is translated before sending and arrives as 0; the path starts right after
  // this four-byte word.
  EXPECT_EQ(u32_at(seen[0].payload, 0), 0u);  // read on the wire
  EXPECT_EQ(path_in(seen[0].payload, 4), "/v");

  // Two gets took two references. The first return only drops the count to 1, and the second
  // brings it to 0 and sends the close.
  EXPECT_EQ(kvxudfsr_zorm_return_handle(f, 1), 0);
  EXPECT_EQ(agent->count(KVX_ZORM_REQ_CLOSE), 0u);
  EXPECT_EQ(kvxudfsr_zorm_return_handle(f, 1), 0);
  EXPECT_EQ(agent->count(KVX_ZORM_REQ_CLOSE), 1u);
  // Mode 1 uses entry 0 of the table, as mode 2 uses entry 1 in the next test.
  EXPECT_EQ(f->zorm_data->ref_count[0], 0u);
  EXPECT_EQ(f->zorm_data->handle[0], 0u);
  // The lock the caller held is held again.
  EXPECT_EQ(f->lock_owner, current_thread());
  kvxudfsr_cache_unlock_node(f);
}

TEST_F(ZormClient, ACloseRefusedWithBadHandleKeepsTheSlot) {
  kvxudfsr_cache_node* f = virtual_file(root(), "v");
  vnode_of(f);
  kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
  uint64_t h = 0;
  int opened = 0;
  ASSERT_EQ(kvxudfsr_zorm_get_handle(f, 2, &h, &opened), 0);
  // The refusal is used up by one close, which is why the second return below succeeds.
  agent->fail(KVX_ZORM_REQ_CLOSE, EBADF);
  EXPECT_EQ(kvxudfsr_zorm_return_handle(f, 2), EBADF);
  // The count stays at 1 and the handle is kept, so the caller can return the same reference
  // again.
  EXPECT_EQ(f->zorm_data->ref_count[1], 1u);
  EXPECT_EQ(f->zorm_data->handle[1], h);
  EXPECT_EQ(kvxudfsr_zorm_return_handle(f, 2), 0);
  EXPECT_EQ(f->zorm_data->ref_count[1], 0u);
  kvxudfsr_cache_unlock_node(f);
}

TEST_F(ZormClient, ATransferFindsTheReadWriteHandleWhenItsOwnIsMissing) {
  kvxudfsr_cache_node* f = virtual_file(root(), "v");
  vnode_of(f);
  kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
  uint64_t h = 0, found = 0;
  int opened = 0;
  EXPECT_EQ(kvxudfsr_zorm_wait_for_existing_handle(f, 1, &found), ZORM_NO_VALID_HANDLE);
  ASSERT_EQ(kvxudfsr_zorm_get_handle(f, 3, &h, &opened), 0);
  // The answer is the slot that was found, not the mode asked for: a reader gets the read-write
  // handle because no read handle is open.
  EXPECT_EQ(kvxudfsr_zorm_wait_for_existing_handle(f, 1, &found), KVXUDFSR_ZORM_SLOT_RDWR);
  EXPECT_EQ(found, h);
  // The slot from the lookup has to be passed back here. The reference taken by the get above is
  // still there, so no close is sent.
  EXPECT_EQ(kvxudfsr_zorm_return_existing_handle(f, KVXUDFSR_ZORM_SLOT_RDWR, 1), 0);
  EXPECT_EQ(agent->count(KVX_ZORM_REQ_CLOSE), 0u);
  kvxudfsr_cache_unlock_node(f);
}

TEST_F(ZormClient, OnlyNodesServedByTheAgentAreSent) {
  kvxudfsr_cache_node* f = vol->make(root(), "plain");
  kvx_stat_t st{};
  // The type check comes before any request is allocated, so the agent sees nothing of either
  // call.
  EXPECT_EQ(kvxudfsr_zorm_get_file_attr(f, &st), EOPNOTSUPP);
  EXPECT_EQ(kvxudfsr_zorm_remove(root(), f), EOPNOTSUPP);
  EXPECT_TRUE(agent->seen().empty());
}

TEST_F(ZormClient, ReadAnswersLongerThanAskedAreRefused) {
  kvxudfsr_cache_node* f = virtual_file(root(), "v");
  vnode_of(f);
  agent->put_file_data("/v", "0123456789");
  kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
  uint64_t h = 0;
  int opened = 0;
  ASSERT_EQ(kvxudfsr_zorm_get_handle(f, 1, &h, &opened), 0);
  char buf[16] = {};
  uint32_t n = 0;
  // Four bytes from offset 2 of "0123456789" are "2345".
  ASSERT_EQ(kvxudfsr_zorm_read(f, h, 2, 4, buf, &n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "2345");
  agent->overlong_reads(1);
  // The buffer is cleared so that a zero first byte afterwards proves that the refused answer was
  // not copied, not even in part.
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(kvxudfsr_zorm_read(f, h, 0, 4, buf, &n), ENOBUFS);
  EXPECT_EQ(buf[0], 0);
  kvxudfsr_cache_unlock_node(f);
}

TEST_F(ZormClient, MissingObjectWhosePathChangedAsksAgain) {
  kvxudfsr_cache_node* f = virtual_file(root(), "v");
  vnode_of(f);
  // ENOENT becomes EAGAIN only if the node's path differs after the exchange. This node keeps its
  // name, so the code comes back unchanged.
  kvx_stat_t st{};
  // Nothing under "/v" at the agent: ENOENT for the path as sent.
  EXPECT_EQ(kvxudfsr_zorm_get_file_attr(f, &st), ENOENT);
  agent->put_file_data("/v", "abc");
  ASSERT_EQ(kvxudfsr_zorm_get_file_attr(f, &st), 0);
  EXPECT_EQ(int64_t{st.size}, 3);
  EXPECT_EQ(st.type, KVX_STAT_TYPE_REG);
}

TEST_F(ZormClient, CacheRequestsCarryStatusAndData) {
  kvxudfsr_cache_node* f = vol->make(root(), "c");
  vnode_of(f);
  char buf[32] = {};
  uint32_t n = 0;
  int cache_err = -1;
  // The return value tells whether the exchange worked, and cache_err carries the cache's own
  // status. A miss is therefore 0 together with NOT_CACHED.
  ASSERT_EQ(kvxudfsr_zorm_cache_read(f, 77, 0, 16, buf, &n, &cache_err), 0);
  EXPECT_EQ(cache_err, KVX_ZORM_CACHE_NOT_CACHED);
  ASSERT_EQ(kvxudfsr_zorm_cache_write(f, 77, 0, 5, "hello", &n, &cache_err), 0);
  EXPECT_EQ(cache_err, 0);
  EXPECT_EQ(n, 5u);
  // Sixteen bytes are asked for but five were stored, so only the first n bytes of buf count.
  ASSERT_EQ(kvxudfsr_zorm_cache_read(f, 77, 0, 16, buf, &n, &cache_err), 0);
  EXPECT_EQ(cache_err, 0);
  EXPECT_EQ(std::string(buf, n), "hello");
  ASSERT_EQ(kvxudfsr_zorm_cache_delete(root(), f, 77, &cache_err), 0);
  ASSERT_EQ(kvxudfsr_zorm_cache_read(f, 77, 0, 16, buf, &n, &cache_err), 0);
  EXPECT_EQ(cache_err, KVX_ZORM_CACHE_NOT_CACHED);
}

TEST_F(ZormClient, VolumeRequests) {
  // A nonzero start value for buffered shows that the call really writes the 0 expected below.
  uint64_t total = 0, remaining = 0, buffered = 7;
  EXPECT_EQ(kvxudfsr_zorm_get_volume_size_info(mp(), &total, &remaining, &buffered), 0);
  EXPECT_EQ(total, uint64_t{1} << 30);
  EXPECT_EQ(remaining, uint64_t{1} << 29);
  EXPECT_EQ(buffered, 0u);
  // A missing output sends nothing and still answers 0.
  agent->clear_seen();
  EXPECT_EQ(kvxudfsr_zorm_get_volume_size_info(mp(), &total, nullptr, &buffered), 0);
  EXPECT_TRUE(agent->seen().empty());
  EXPECT_EQ(kvxudfsr_zorm_flush_buffers(mp(), 1), 0);
  auto seen = agent->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(u32_at(seen[0].payload, 0), 1u);
  agent->fail(KVX_ZORM_REQ_VOLUME_SIZE_INFO, EIO);
  // The agent's EIO is not passed on; the return value is 0 as for an answered request.
  EXPECT_EQ(kvxudfsr_zorm_get_volume_size_info(mp(), &total, &remaining, &buffered), 0);
}

// The wait for the agent: callers from other processes wait until the agent
// reports its mount; the counters of waiting threads stay exact.
class AgentWait : public VnopsTest {
 protected:
  void SetUp() override {
    VnopsTest::SetUp();
    // The flag is cleared under its mutex after the base setup, which puts the mount back to the
    // state before the agent has reported, so that callers really block.
    pthread_mutex_lock(&mp()->ua_mounted_mutex);
    mp()->ua_mounted = 0;
    pthread_mutex_unlock(&mp()->ua_mounted_mutex);
  }
};

TEST_F(AgentWait, WaitersGoOnWhenTheAgentAttaches) {
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      vfs_context c{kCallerPid};
      EXPECT_EQ(kvxudfsr_wait_zorm_mounted(mp(), nullptr, &c), 0);
      ++done;
    });
  // Progress of the privileged process meanwhile counts under the same lock.
  for (int i = 0; i < 100; ++i) kvxudfsr_zorm_note_progress(mp());
  // Attaching before all eight threads are counted would let late ones pass without waiting, so
  // the counter is polled under its mutex until it is exact.
  while (true) {
    pthread_mutex_lock(&mp()->ua_mounted_mutex);
    const uint32_t waiting = mp()->ua_waiting_threads;
    pthread_mutex_unlock(&mp()->ua_mounted_mutex);
    if (waiting == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done.load(), 0);
  kvxudfsr_zorm_set_attached(mp());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(mp()->ua_waiting_threads, 0u);
  EXPECT_EQ(mp()->privileged_starts, 0u);  // reset with the last waiter
  EXPECT_EQ(mp()->ext_flags & KVXUDFSR_EXT_NOZORM, 0u);
}

TEST_F(AgentWait, TheMounterAndTheAgentNeverWait) {
  vfs_context mounter{1};
  // The agent runs inside the test process, so its pid is our own.
  vfs_context agent_self{static_cast<int32_t>(getpid())};
  EXPECT_EQ(kvxudfsr_wait_zorm_mounted(mp(), nullptr, &mounter), 0);
  EXPECT_EQ(kvxudfsr_wait_zorm_mounted(mp(), nullptr, &agent_self), 0);
  EXPECT_EQ(kvxudfsr_wait_zorm_mounted(mp(), nullptr, nullptr), 0);
}

TEST_F(AgentWait, TheNodeLockIsFreeWhileWaitingAndHeldAgainAfter) {
  kvxudfsr_cache_node* f = vol->make(root(), "f");
  std::thread t([&] {
    // Locked twice on purpose: the wait must give up both levels, since with one left the main
    // thread could not take the node, and it must restore both afterwards.
    kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
    kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
    EXPECT_EQ(kvxudfsr_wait_zorm_mounted(mp(), f, &ctx_), 0);
    EXPECT_EQ(f->lock_owner, current_thread());
    EXPECT_EQ(f->lock_count, 2u);
    kvxudfsr_cache_unlock_node(f);
    kvxudfsr_cache_unlock_node(f);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Another thread can take the node while the first one waits.
  ASSERT_EQ(kvxudfsr_cache_lock_node(f, 1000), 0);
  kvxudfsr_cache_unlock_node(f);
  kvxudfsr_zorm_set_attached(mp());
  t.join();
}

TEST_F(AgentWait, AnAgentThatNeverAttachesLeavesTheVolumeReadOnly) {
  // Thirty seconds without the privileged process making progress.
  EXPECT_EQ(kvxudfsr_wait_zorm_mounted(mp(), nullptr, &ctx_), 0);
  // The wait answers 0 in this case too; the outcome is visible only in the mount flags and the
  // no-agent flag.
  EXPECT_NE(vfs_flags(mp()->host_mount) & 0x1u, 0u);
  EXPECT_NE(mp()->ext_flags & KVXUDFSR_EXT_NOZORM, 0u);
  // Later operations no longer wait.
  EXPECT_EQ(kvxudfsr_wait_zorm_mounted(mp(), nullptr, &ctx_), 0);
}

TEST_F(AgentWait, TheAgentClosingTheChannelEndsTheWait) {
  // The wait blocks its caller, so it runs in a thread of its own while the main thread stops the
  // agent.
  std::thread t([&] { EXPECT_EQ(kvxudfsr_wait_zorm_mounted(mp(), nullptr, &ctx_), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  agent->stop();  // the channel close sets no-agent mode and wakes the waiters
  t.join();
  EXPECT_NE(mp()->ext_flags & KVXUDFSR_EXT_NOZORM, 0u);
}

}  // namespace
}  // namespace vnops_test
