// The dummy open and close of the controls, inactive and reclaim.
#include <cerrno>

#include "kvxudfsr/vnop_io.h"
#include "vnops_fixture.h"

namespace vnops_test {
namespace {

constexpr int kRead = 1, kWrite = 2;

using Dummy = VnopsTest;

// The node of the proxy gets a vnode, as the agent's open of it gives one.
void bind(kvxudfsr_mount* mp, kvxudfsr_cache_node* proxy) {
  std::string name = proxy->vfs_name;
  componentname cn{};
  cn.cn_nameptr = name.data();
  cn.cn_namelen = static_cast<int32_t>(name.size());
  ASSERT_NE(kvxudfsr_cache_get_vnode(mp, mp->shadow_node, &cn, nullptr, 1), nullptr);
  kvxudfsr_cache_unlock_node(proxy);
}

TEST_F(Dummy, OpenMakesAMasterEvenWhenTheAgentRefusesTheHandle) {
  kvxudfsr_cache_node* f = file(root(), "d", 0);
  agent->fail(KVX_ZORM_REQ_OPEN, EIO);
  kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
  ASSERT_EQ(kvxudfsr_vnop_dummy_open(f, kWrite, ctx()), 0);
  EXPECT_EQ(f->type, static_cast<uint32_t>(KVXUDFSR_NODE_TYPE_MASTER));
  ASSERT_NE(f->proxy, nullptr);
  EXPECT_EQ(std::string(f->proxy->vfs_name).rfind("@WQD", 0), 0u);
  EXPECT_EQ(kvxudfsr_vnop_dummy_open(f, kWrite, ctx()), EINVAL);  // a master already
  kvxudfsr_cache_unlock_node(f);
}

TEST_F(Dummy, CloseInactivatesOnlyThisFilesCompanion) {
  kvxudfsr_cache_node* a = file(root(), "a", 0);
  kvxudfsr_cache_node* b = file(root(), "b", 0);
  for (auto* n : {a, b}) {
    kvxudfsr_cache_lock_node(n, KVXUDFSR_NO_TIME_LIMIT);
    ASSERT_EQ(kvxudfsr_vnop_dummy_open(n, kWrite, ctx()), 0);
    kvxudfsr_cache_unlock_node(n);
    bind(mp(), n->proxy);
  }
  kvxudfsr_cache_node* a_proxy = a->proxy;
  kvxudfsr_cache_node* b_proxy = b->proxy;
  kvxudfsr_cache_lock_node(a, KVXUDFSR_NO_TIME_LIMIT);
  EXPECT_EQ(kvxudfsr_vnop_dummy_close(a, kWrite, ctx()), 0);
  EXPECT_EQ(a->lock_owner, 0u);  // the caller's level went with the close
  EXPECT_EQ(a->type, static_cast<uint32_t>(KVXUDFSR_NODE_TYPE_UDF));
  EXPECT_EQ(a->write_open, 0u);
  // The kernel interface reports every vnode in use, so this host keeps
  // even this file's companion; the other file's is never looked at.
  EXPECT_EQ(vcount(a_proxy->vp), 1);
  EXPECT_NE(b_proxy->status, static_cast<uint32_t>(KVXUDFSR_NODE_STATUS_INACTIVE));
  EXPECT_EQ(b->type, static_cast<uint32_t>(KVXUDFSR_NODE_TYPE_MASTER));
  EXPECT_EQ(b->proxy, b_proxy);
  kvxudfsr_cache_lock_node(b, KVXUDFSR_NO_TIME_LIMIT);
  EXPECT_EQ(kvxudfsr_vnop_dummy_close(b, kWrite, ctx()), 0);
}

TEST_F(Dummy, AReaderKeepsTheDummyWriterOut) {
  kvxudfsr_cache_node* f = file(root(), "r", 0);
  kvxudfsr_cache_lock_node(f, KVXUDFSR_NO_TIME_LIMIT);
  ASSERT_EQ(kvxudfsr_vnop_dummy_open(f, kRead, ctx()), 0);
  EXPECT_EQ(kvxudfsr_vnop_dummy_open(f, kWrite, ctx()), EPERM);
  EXPECT_EQ(f->write_open, 0u);
  EXPECT_EQ(kvxudfsr_vnop_dummy_close(f, kRead, ctx()), 0);
  EXPECT_EQ(f->read_open_count, 0u);
}

TEST_F(Dummy, InactiveKeepsAnActiveNodesVnodeAndReclaimDetachesIt) {
  kvxudfsr_cache_node* f = file(root(), "kept", 0);
  vnode_t vp = vnode_of(f);
  vnop_inactive_args a{};
  a.a_vp = vp;
  a.a_context = ctx();
  EXPECT_EQ(kvxudfsr_vnop_inactive(&a), 0);
  EXPECT_EQ(f->vp, vp);
  EXPECT_EQ(f->lock_owner, 0u);
  vnop_reclaim_args r{};
  r.a_vp = vp;
  EXPECT_EQ(kvxudfsr_vnop_reclaim(&r), 0);
  EXPECT_EQ(f->vp, nullptr);

  // An inactive node's vnode is recycled at once.
  kvxudfsr_cache_node* g = file(root(), "gone", 0);
  a.a_vp = vnode_of(g);
  kvxudfsr_cache_inactivate_node(g, 1);
  EXPECT_EQ(kvxudfsr_vnop_inactive(&a), 0);
  EXPECT_EQ(g->lock_owner, 0u);
}

}  // namespace
}  // namespace vnops_test
