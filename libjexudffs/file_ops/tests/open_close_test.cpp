// Open and close: one writer, no writer beside readers, the refusals of the
// mount's modes, and the master node with its proxy in "$" while a file is
// open for writing.
#include <cerrno>

#include "kvxudfsr/lists.h"
#include "vnops_fixture.h"

namespace vnops_test {
namespace {

constexpr int kRead = 1, kWrite = 2;

using OpenClose = VnopsTest;

// Each reading open counts once on the node and once on the mount, and each close takes one away.
// The writer is tried at count 2 and again at count 1, because giving up one of two reads must not
// free the file. Only at 0 does the writing open succeed and turn the node into a master.
TEST_F(OpenClose, ReadersKeepAWriterOutUntilTheyAllClosed) {
  kvxudfsr_cache_node* f = file(root(), "f", 4096, 0, 4096);
  vnode_t vp = vnode_of(f);
  ASSERT_EQ(open(vp, kRead), 0);
  ASSERT_EQ(open(vp, kRead), 0);
  EXPECT_EQ(f->read_open_count, 2u);
  EXPECT_EQ(mp()->open_read_count, 2u);
  EXPECT_EQ(open(vp, kWrite), EPERM);
  ASSERT_EQ(close(vp, kRead), 0);
  EXPECT_EQ(open(vp, kWrite), EPERM);
  ASSERT_EQ(close(vp, kRead), 0);
  EXPECT_EQ(mp()->open_read_count, 0u);
  ASSERT_EQ(open(vp, kWrite), 0);
  EXPECT_EQ(f->type, static_cast<uint32_t>(KVXUDFSR_NODE_TYPE_MASTER));
  ASSERT_EQ(close(vp, kWrite), 0);
}

// The refusal differs from the one readers cause. A writer arriving while readers hold the file
// gets EPERM, but once the file is a master both a reading and a writing open get EBUSY.
TEST_F(OpenClose, AFileOpenForWritingIsAMasterWithAProxyAndCannotBeOpenedAgain) {
  kvxudfsr_cache_node* f = file(root(), "doc", 0);
  vnode_t vp = vnode_of(f);
  ASSERT_EQ(open(vp, kWrite), 0);
  EXPECT_EQ(f->type, static_cast<uint32_t>(KVXUDFSR_NODE_TYPE_MASTER));
  EXPECT_EQ(f->write_open, 1u);
  ASSERT_NE(f->proxy, nullptr);
  EXPECT_EQ(f->proxy->parent, mp()->shadow_node);
  const std::string proxy_name = f->proxy->vfs_name;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The four characters of the prefix and five more make up the nine checked next.
  EXPECT_EQ(proxy_name.rfind("@WQD", 0), 0u);
  EXPECT_EQ(proxy_name.size(), 9u);
  EXPECT_EQ(mp()->open_write_count, 1u);
  // The agent was asked for a write handle of "/" + the proxy's name.
  auto seen = agent->seen();
  // Taking the last element of an empty list is undefined, so the test stops here if the agent saw
  // no request.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().req_id, KVX_ZORM_REQ_OPEN);
  // The path starts four bytes into the payload and is read up to its terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seen.back().payload.data() + 4)), "/" + proxy_name);

  EXPECT_EQ(open(vp, kRead), EBUSY);
  EXPECT_EQ(open(vp, kWrite), EBUSY);

  ASSERT_EQ(close(vp, kWrite), 0);
  EXPECT_EQ(f->type, static_cast<uint32_t>(KVXUDFSR_NODE_TYPE_UDF));
  EXPECT_EQ(f->write_open, 0u);
  EXPECT_EQ(f->proxy, nullptr);
  EXPECT_EQ(f->pending_first_write, 1u);  // never placed on the disc
  EXPECT_EQ(agent->count(KVX_ZORM_REQ_CLOSE), 1u);
  // Readable again.
  ASSERT_EQ(open(vp, kRead), 0);
  ASSERT_EQ(close(vp, kRead), 0);
}

// An open that asks for neither reading nor writing succeeds but takes no count, so its close with
// the same mode has none to give back.
TEST_F(OpenClose, ModeZeroCountsNothing) {
  kvxudfsr_cache_node* f = file(root(), "f", 0);
  vnode_t vp = vnode_of(f);
  ASSERT_EQ(open(vp, 0), 0);
  EXPECT_EQ(f->read_open_count, 0u);
  EXPECT_EQ(mp()->open_read_count + mp()->open_write_count, 0u);
  ASSERT_EQ(close(vp, 0), 0);
  EXPECT_EQ(mp()->open_read_count + mp()->open_write_count, 0u);
}

// One mount mode and the error it must give. The flags are added to the mount's own, `read_only`
// sets the host mount's flag instead, and `name` becomes the test's suffix, so it has to be unique
// and free of spaces.
struct Refusal {
  const char* name;
  uint32_t ext_flags;
  bool read_only;
  int err;
};

class OpenRefusal : public VnopsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(OpenRefusal, AWritingOpenIsRefusedAndTheFreshNodeDisappears) {
  const Refusal& r = GetParam();
  mp()->ext_flags |= r.ext_flags;
  if (r.read_only) vfs_setflags(mp()->host_mount, 0x1);
  kvxudfsr_cache_node* f = file(root(), "fresh", 0);
  // The id is taken before the open, because the lookup below needs it once the refused node has
  // left the cache.
  const uint64_t id = f->udf_data->efe.unique_id;
  vnode_t vp = vnode_of(f);
  EXPECT_EQ(open(vp, kWrite), r.err);
  EXPECT_EQ(f->type, static_cast<uint32_t>(KVXUDFSR_NODE_TYPE_UDF));
  // Created and never written: it leaves the cache.
  EXPECT_EQ(f->status, static_cast<uint32_t>(KVXUDFSR_NODE_STATUS_INACTIVE));
  // A null result carries no lock, so nothing is unlocked here, unlike the successful lookup by id
  // in the renewal test.
  EXPECT_EQ(kvxudfsr_cache_get_node_by_id(mp(), root(), static_cast<uint32_t>(id)), nullptr);
  // A refused file that exists on the disc stays.
  kvxudfsr_cache_node* old = file(root(), "old", 0);
  // A nonzero `efe_loc` is what marks this file as present on the disc. It is the one thing that
  // sets it apart from "fresh" and keeps the refused open from dropping it.
  old->udf_data->efe_loc = 100;
  EXPECT_EQ(open(vnode_of(old), kWrite), r.err);
  EXPECT_NE(old->status, static_cast<uint32_t>(KVXUDFSR_NODE_STATUS_INACTIVE));
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenRefusal,
                         ::testing::Values(Refusal{"ReadOnly", 0, true, EROFS},
                                           Refusal{"NoEdit", KVXUDFSR_EXT_NOEDIT, false, EPERM}),
                         [](const auto& i) { return std::string(i.param.name); });

// Both files are opened the same way and differ in having data, so the pair shows that only the
// file with contents gets a new id while the empty one keeps its own.
TEST_F(OpenClose, AWritingOpenOfAFileWithDataGivesANewUniqueIdFoundUnderIt) {
  kvxudfsr_cache_node* full = file(root(), "full", 4096, 0, 4096);
  kvxudfsr_cache_node* empty = file(root(), "empty", 0);
  const uint64_t old_full = full->udf_data->efe.unique_id;
  const uint64_t old_empty = empty->udf_data->efe.unique_id;
  ASSERT_EQ(open(vnode_of(full), kWrite), 0);
  ASSERT_EQ(open(vnode_of(empty), kWrite), 0);
  const uint64_t renewed = full->udf_data->efe.unique_id;
  EXPECT_NE(renewed, old_full);
  EXPECT_EQ(uint64_t{empty->udf_data->efe.unique_id}, old_empty);
  EXPECT_EQ(root()->fid_write_pattern, 2);
  // The parent's index knows the file under its new id only.
  kvxudfsr_cache_node* by_new = kvxudfsr_cache_get_node_by_id(mp(), root(), static_cast<uint32_t>(renewed));
  ASSERT_EQ(by_new, full);
  // The lookup by id returns the node locked. The assertion before it makes sure there is a node
  // to unlock.
  kvxudfsr_cache_unlock_node(by_new);
  EXPECT_EQ(kvxudfsr_avl_search(root()->avl_root, old_full, 0, nullptr), nullptr);
  // And its unique-id list stays ordered.
  uint64_t last = 0;
  kvxudfsr_cache_node* c;
  // The id is the sort key, so changing it without moving the entry could leave the list out of
  // order. Starting `last` at 0 lets the first entry pass whatever its id.
  TAILQ_FOREACH(c, &root()->uid_list, uid_list_link) {
    EXPECT_GE(uint64_t{c->udf_data->efe.unique_id}, last);
    last = c->udf_data->efe.unique_id;
  }
  ASSERT_EQ(close(vnode_of(full), kWrite), 0);
  ASSERT_EQ(close(vnode_of(empty), kWrite), 0);
}

TEST_F(OpenClose, AnAgentThatRefusesTheHandleLeavesAPlainFile) {
  kvxudfsr_cache_node* f = file(root(), "f", 0);
  // As a file already on the disc it survives the failed open, so its state can still be checked
  // afterwards.
  f->udf_data->efe_loc = 100;
  vnode_t vp = vnode_of(f);
  // The agent's own error must come back unchanged, with the master state, the write mark and the
  // mount's count all undone.
  agent->fail(KVX_ZORM_REQ_OPEN, EACCES);
  EXPECT_EQ(open(vp, kWrite), EACCES);
  EXPECT_EQ(f->type, static_cast<uint32_t>(KVXUDFSR_NODE_TYPE_UDF));
  EXPECT_EQ(f->write_open, 0u);
  EXPECT_EQ(f->zorm_data, nullptr);
  EXPECT_EQ(mp()->open_write_count, 0u);
}

// Only "$" is refused, with ENOENT. The root, also a folder, opens and closes normally for
// reading.
TEST_F(OpenClose, TheControlFoldersCannotBeOpened) {
  vnode_t root_vp = kvxudfsr_cache_get_vnode(mp(), nullptr, nullptr, nullptr, 1);
  // Fetching a vnode this way leaves its node locked, so each successful fetch is paired with an
  // unlock before the open.
  kvxudfsr_cache_unlock_node(root());
  std::string name = "$";
  componentname cn{};
  cn.cn_nameptr = name.data();
  cn.cn_namelen = 1;
  vnode_t shadow = kvxudfsr_cache_get_vnode(mp(), root(), &cn, nullptr, 1);
  ASSERT_NE(shadow, nullptr);
  kvxudfsr_cache_unlock_node(mp()->shadow_node);
  EXPECT_EQ(open(shadow, kRead), ENOENT);
  EXPECT_EQ(open(root_vp, kRead), 0);
  EXPECT_EQ(close(root_vp, kRead), 0);
}

}  // namespace
}  // namespace vnops_test
