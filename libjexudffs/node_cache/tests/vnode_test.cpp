// Vnode binding and lookup over the kernel interface's entry tree, node
// lookup by vnode with bounded attempts, reclaim, inactivation and the
// clean-up that frees removed nodes only once nothing refers to them.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <jexkern/kern_support.h>
#include <jexkern/kern_vnode.h>
#include <jexkern/kern_vnops.h>

#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/volume_ops.h"
#include "node_fixture.h"

using node_test::Volume;

namespace {

struct VnodeVolume : public ::testing::Test {
  Volume v{242, 0x02, true};
  vnode_t root_vp = nullptr;
  void SetUp() override {
    root_vp = kvxudfsr_cache_get_vnode(v.mp(), nullptr, nullptr, nullptr, 1);
    ASSERT_NE(root_vp, nullptr);
  }
  vnode_t lookup(kvxudfsr_cache_node* dir, const std::string& name, uint32_t flags = MAKEENTRY) {
    std::string copy = name;
    componentname cn{};
    cn.cn_flags = flags;
    cn.cn_nameptr = copy.data();
    cn.cn_namelen = static_cast<int32_t>(copy.size());
    return kvxudfsr_cache_get_vnode(v.mp(), dir, &cn, nullptr, 1);
  }
  // A folder of two files, one of them looked up (it holds a vnode).
  struct Folder {
    kvxudfsr_cache_node *d, *kept, *gone;
    vnode_t kept_vp;
  };
  Folder make_folder() {
    Folder f{};
    f.d = v.make(v.root(), "d", true);
    f.kept = v.make(f.d, "kept");
    f.gone = v.make(f.d, "gone");
    f.kept_vp = lookup(f.d, "kept");
    return f;
  }
  // A file written through the agent: a master with its proxy in "$".
  kvxudfsr_cache_node* master = nullptr;
  kvxudfsr_cache_node* make_proxy(const char* name) {
    master = v.make(v.root(), name);
    if (lookup(v.root(), "$") == nullptr) return nullptr;
    master->type = KVXUDFSR_NODE_TYPE_MASTER;
    if (kvxudfsr_cache_create_proxy_node(v.mp(), master, 1, nullptr) != 0) return nullptr;
    return master->proxy;
  }
  void TearDown() override {
    if (master == nullptr) return;
    master->proxy = nullptr;
    master->type = KVXUDFSR_NODE_TYPE_UDF;
  }
};

TEST_F(VnodeVolume, LookupsBindVnodesOnce) {
  EXPECT_TRUE(vnode_isvroot(root_vp));
  EXPECT_EQ(kvxudfsr_cache_get_node(root_vp, 0), v.root());
  kvxudfsr_cache_node* a = v.make(v.root(), "a", true);
  kvxudfsr_cache_node* b = v.make(a, "b");
  vnode_t avp = lookup(v.root(), "A");
  ASSERT_NE(avp, nullptr);
  EXPECT_TRUE(vnode_isdir(avp));
  EXPECT_EQ(lookup(v.root(), "a"), avp);  // the same vnode again
  vnode_t bvp = lookup(a, "b");
  ASSERT_NE(bvp, nullptr);
  EXPECT_TRUE(vnode_isreg(bvp));
  char path[256];
  int len = sizeof path;
  ASSERT_EQ(vn_getpath(bvp, path, &len), 0);
  EXPECT_STREQ(path, "/a/b");
  EXPECT_EQ(kvxudfsr_cache_get_node(bvp, 0), b);
  EXPECT_EQ(lookup(v.root(), "..", ISDOTDOT), root_vp);
  EXPECT_EQ(lookup(a, "..", ISDOTDOT), root_vp);
  EXPECT_EQ(lookup(a, "."), avp);
  EXPECT_EQ(lookup(a, "missing"), nullptr);
  // None of the lookups left a lock behind.
  for (auto* n : {v.root(), a, b}) EXPECT_EQ(n->lock_owner, 0u);
}

TEST_F(VnodeVolume, ShadowFolderAppearsOnFirstLookupInTheRootOnly) {
  EXPECT_EQ(v.mp()->shadow_node, nullptr);
  vnode_t svp = lookup(v.root(), "$");
  ASSERT_NE(svp, nullptr);
  ASSERT_NE(v.mp()->shadow_node, nullptr);
  EXPECT_EQ(kvxudfsr_cache_get_node(svp, 0), v.mp()->shadow_node);
  EXPECT_EQ(v.mp()->shadow_node->objid, KVXUDFSR_SHADOW_OBJID);
  kvxudfsr_cache_node* a = v.make(v.root(), "a", true);
  EXPECT_EQ(lookup(a, "$"), nullptr);  // an ordinary name elsewhere
}

TEST_F(VnodeVolume, NodesByPath) {
  kvxudfsr_cache_node* a = v.make(v.root(), "a", true);
  kvxudfsr_cache_node* b = v.make(a, "b", true);
  kvxudfsr_cache_node* c = v.make(b, "c");
  kvxudfsr_cache_node* n = kvxudfsr_cache_get_node_by_path(v.mp(), "/a/b/c", nullptr);
  EXPECT_EQ(n, c);
  kvxudfsr_cache_unlock_node(n);
  n = kvxudfsr_cache_get_node_by_path(v.mp(), "/", nullptr);
  EXPECT_EQ(n, v.root());
  EXPECT_EQ(v.root()->lock_count, 1u);
  kvxudfsr_cache_unlock_node(n);
  EXPECT_EQ(kvxudfsr_cache_get_node_by_path(v.mp(), "/a//b", nullptr), nullptr);
  EXPECT_EQ(kvxudfsr_cache_get_node_by_path(v.mp(), "/a/x", nullptr), nullptr);
  EXPECT_EQ(kvxudfsr_cache_get_node_by_path(v.mp(), "", nullptr), nullptr);
  for (auto* m : {v.root(), a, b, c}) EXPECT_EQ(m->lock_owner, 0u) << m->vfs_name;
}

// The node of a vnode is handed out only with its lock: a caller that gave
// up waiting gets nothing.
TEST_F(VnodeVolume, NodeOfAVnodeIsNeverHandedOutUnlocked) {
  kvxudfsr_cache_node* f = v.make(v.root(), "f");
  vnode_t fvp = lookup(v.root(), "f");
  ASSERT_NE(fvp, nullptr);
  kvxudfsr_cache_lock_node(f, -1);
  std::thread([&] {
    int locked = 7;
    EXPECT_EQ(kvxudfsr_cache_get_node_ex(fvp, 1, &locked, 60, 10, 3), nullptr);
    EXPECT_EQ(locked, 0);
    // Without the lock switch the node comes back as it is.
    EXPECT_EQ(kvxudfsr_cache_get_node_ex(fvp, 0, &locked, 60, 10, 3), f);
    EXPECT_EQ(locked, 0);
  }).join();
  kvxudfsr_cache_unlock_node(f);
  int locked = 0;
  EXPECT_EQ(kvxudfsr_cache_get_node_ex(fvp, 1, &locked, 60, 10, 3), f);
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(f->lock_owner, current_thread());
  kvxudfsr_cache_unlock_node(f);
}

TEST_F(VnodeVolume, RemovedNodesAreFreedOnlyWithoutVnodeAndOutOfEveryIndex) {
  const Folder f = make_folder();
  kvxudfsr_cache_node *d = f.d, *kept = f.kept, *gone = f.gone;
  vnode_t kept_vp = f.kept_vp;
  ASSERT_NE(kept_vp, nullptr);
  const uint64_t kept_id = kept->unique_id, gone_id = gone->unique_id;
  kvxudfsr_cache_inactivate_node(kept, 1);
  kvxudfsr_cache_inactivate_node(gone, 1);
  EXPECT_EQ(lookup(d, "kept"), nullptr);  // inactive: not found
  ASSERT_EQ(kvxudfsr_cache_clean_up_inactive_node(d), 0);
  // The node without vnode is gone from every index; the other one stays.
  EXPECT_EQ(kvxudfsr_avl_check_search(d->avl_root, gone_id), 0);
  EXPECT_EQ(kvxudfsr_avl_check_search(d->avl_root, kept_id), 1);
  EXPECT_EQ(kvxudfsr_cache_nchildren_uniqueid(d), 0u);
  EXPECT_EQ(TAILQ_FIRST(&d->name_alist), kept);
  EXPECT_EQ(kvxudfsr_cache_get_node(kept_vp, 0), kept);
  // Once the vnode is reclaimed the node can go.
  EXPECT_EQ(kvxudfsr_cache_reclaim_vnode(kept_vp, nullptr), 0);
  EXPECT_EQ(kept->vp, nullptr);
  ASSERT_EQ(kvxudfsr_cache_clean_up_inactive_node(d), 0);
  EXPECT_EQ(kvxudfsr_avl_check_search(d->avl_root, kept_id), 0);
  EXPECT_TRUE(TAILQ_EMPTY(&d->name_alist));
  EXPECT_TRUE(TAILQ_EMPTY(&d->avl_all_list));
  EXPECT_TRUE(TAILQ_EMPTY(&d->uid_list));
  EXPECT_EQ(kvxudfsr_cache_is_dir_empty(d), 1);
}

// The mount counts its inactive nodes until they are freed: the flush's
// clean-up of the whole tree walks it only while there are some.
TEST_F(VnodeVolume, TheTreeCleanUpRunsWhileAnInactiveNodeIsLeft) {
  kvxudfsr_mount* mp = v.mp();
  const Folder f = make_folder();
  kvxudfsr_cache_node *d = f.d, *kept = f.kept, *gone = f.gone;
  vnode_t kept_vp = f.kept_vp;
  ASSERT_NE(kept_vp, nullptr);
  const uint64_t kept_id = kept->unique_id, gone_id = gone->unique_id;
  EXPECT_EQ(mp->inactive_nodes, 0u);
  kvxudfsr_cache_inactivate_node(kept, 1);
  kvxudfsr_cache_inactivate_node(gone, 1);
  kvxudfsr_cache_inactivate_node(gone, 1);  // once only
  EXPECT_EQ(mp->inactive_nodes, 2u);
  kvxudfsr_cache_clean_up_inactive_tree(mp);
  EXPECT_EQ(kvxudfsr_avl_check_search(d->avl_root, gone_id), 0);
  EXPECT_EQ(kvxudfsr_avl_check_search(d->avl_root, kept_id), 1);
  // Held by its vnode: still counted, so the next flush walks again.
  EXPECT_EQ(mp->inactive_nodes, 1u);
  EXPECT_EQ(kvxudfsr_cache_reclaim_vnode(kept_vp, nullptr), 0);
  kvxudfsr_cache_clean_up_inactive_tree(mp);
  EXPECT_EQ(kvxudfsr_avl_check_search(d->avl_root, kept_id), 0);
  EXPECT_TRUE(TAILQ_EMPTY(&d->name_alist));
  EXPECT_EQ(mp->inactive_nodes, 0u);

  // The shadow folder is cleaned up with the root.
  kvxudfsr_cache_node* proxy = make_proxy("f");
  ASSERT_NE(proxy, nullptr);
  kvxudfsr_cache_inactivate_node(proxy, 0);
  EXPECT_EQ(mp->inactive_nodes, 1u);
  EXPECT_EQ(kvxudfsr_cache_reclaim_vnode(proxy->vp, nullptr), 0);
  kvxudfsr_cache_clean_up_inactive_tree(mp);
  EXPECT_TRUE(TAILQ_EMPTY(&mp->shadow_node->name_alist));
  EXPECT_EQ(mp->inactive_nodes, 0u);
}

// The flush's walk over the vnodes recycles the vnode of a file's inactive
// companion in "$" (as the close leaves it); the node must let go of it
// then, or it keeps a dead vnode and is never freed: two nodes more in "$"
// for every file written.
TEST_F(VnodeVolume, ARecycledVnodeLeavesItsInactiveNodeFreeToGo) {
  kvxudfsr_mount* mp = v.mp();
  kvxudfsr_cache_node* proxy = make_proxy("f");
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(proxy->vp, nullptr);
  kvxudfsr_cache_inactivate_node(proxy, 0);

  // Held by another thread: the walk leaves the vnode for a later one. The
  // holder lets go after a while in any case, so a walk that waited for the
  // lock fails below instead of hanging.
  std::atomic<int> phase{0};
  std::thread holder([&] {
    kvxudfsr_cache_lock_node(proxy, KVXUDFSR_NO_TIME_LIMIT);
    phase = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (phase != 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    kvxudfsr_cache_unlock_node(proxy);
  });
  while (phase != 1) std::this_thread::yield();
  kvxudfsr_vnode_iterate_args args{nullptr, 1, 1, 1, 0, 0};
  ASSERT_EQ(vnode_iterate(mp->host_mount, 0x100, kvxudfsr_vnode_iterate_cb, &args), 0);
  phase = 2;
  holder.join();
  EXPECT_NE(proxy->vp, nullptr);
  EXPECT_EQ(kvxudfsr_cache_get_node(proxy->vp, 0), proxy);  // its vnode is still there

  args = kvxudfsr_vnode_iterate_args{nullptr, 1, 1, 1, 0, 0};
  ASSERT_EQ(vnode_iterate(mp->host_mount, 0x100, kvxudfsr_vnode_iterate_cb, &args), 0);
  EXPECT_EQ(proxy->vp, nullptr);
  kvxudfsr_cache_clean_up_inactive_tree(mp);
  EXPECT_TRUE(TAILQ_EMPTY(&mp->shadow_node->name_alist));
  EXPECT_EQ(mp->inactive_nodes, 0u);
}

// The flush's own walk (three per file written) reads the nodes to recycle
// only while one is inactive, and still visits every vnode.
TEST_F(VnodeVolume, TheFlushWalkRecyclesWhileANodeIsInactive) {
  kvxudfsr_mount* mp = v.mp();
  vfs_context ctx{};
  const Folder f = make_folder();
  kvxudfsr_cache_node* proxy = make_proxy("f");
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(proxy->vp, nullptr);

  kvxudfsr_vnode_iterate_args quiet = kvxudfsr_sync_all_vnodes(mp, &ctx);
  EXPECT_EQ(quiet.recycle, 0);
  const int32_t all = quiet.count;
  EXPECT_GE(all, 5);  // the root, "d", "kept", "$" and the proxy
  EXPECT_NE(proxy->vp, nullptr);

  kvxudfsr_cache_inactivate_node(proxy, 0);
  kvxudfsr_flush_all_node_cluster(mp, &ctx);  // this rig's vnodes have no fsync
  EXPECT_EQ(proxy->vp, nullptr);             // recycled by the flush's walk
  kvxudfsr_cache_clean_up_inactive_tree(mp);
  EXPECT_TRUE(TAILQ_EMPTY(&mp->shadow_node->name_alist));
  EXPECT_EQ(mp->inactive_nodes, 0u);

  quiet = kvxudfsr_sync_all_vnodes(mp, &ctx);
  EXPECT_EQ(quiet.recycle, 0);
  EXPECT_EQ(quiet.count, all - 1);
  EXPECT_EQ(kvxudfsr_cache_get_node(f.kept_vp, 0), f.kept);
}

// The mount's own fsync handler behind the host's slot, counted.
std::atomic<int> g_fsyncs{0};
int counted_fsync(void* a) {
  ++g_fsyncs;
  return kvxudfsr_vnop_fsync(static_cast<vnop_fsync_args*>(a));
}

// A vnode's fsync without the synchronous flag pushes nothing on this host
// (no clusters or dirty buffers are kept), so the cluster flush (three per
// file written) walks the vnodes only to recycle those of inactive nodes.
// The walk itself still visits every vnode.
TEST_F(VnodeVolume, TheClusterFlushWalksOnlyToRecycle) {
  kvxudfsr_mount* mp = v.mp();
  vfs_context ctx{};
  const Folder f = make_folder();
  kvxudfsr_cache_node* proxy = make_proxy("f");
  ASSERT_NE(proxy, nullptr);
  const vnop_fn_t slot = vnop_fsync_slot;
  vnop_fsync_slot = counted_fsync;

  g_fsyncs = 0;
  EXPECT_EQ(kvxudfsr_flush_all_node_cluster(mp, &ctx), 0);
  EXPECT_EQ(g_fsyncs, 0);
  // Without a context the host refuses each fsync, and that still comes back.
  EXPECT_EQ(kvxudfsr_flush_all_node_cluster(mp, nullptr), EINVAL);

  g_fsyncs = 0;
  const kvxudfsr_vnode_iterate_args all = kvxudfsr_sync_all_vnodes(mp, &ctx);
  EXPECT_EQ(all.result, 0);
  EXPECT_GE(all.count, 5);
  EXPECT_EQ(g_fsyncs, all.count);

  kvxudfsr_cache_inactivate_node(proxy, 0);
  g_fsyncs = 0;
  EXPECT_EQ(kvxudfsr_flush_all_node_cluster(mp, &ctx), 0);
  EXPECT_EQ(g_fsyncs, all.count);
  EXPECT_EQ(proxy->vp, nullptr);
  kvxudfsr_cache_clean_up_inactive_tree(mp);
  EXPECT_EQ(mp->inactive_nodes, 0u);

  g_fsyncs = 0;
  EXPECT_EQ(kvxudfsr_flush_all_node_cluster(mp, &ctx), 0);
  EXPECT_EQ(g_fsyncs, 0);
  EXPECT_EQ(kvxudfsr_cache_get_node(f.kept_vp, 0), f.kept);
  vnop_fsync_slot = slot;
}

TEST_F(VnodeVolume, InactiveProxyWithVnodeIsNotFreed) {
  kvxudfsr_cache_node* proxy = make_proxy("f");
  ASSERT_NE(proxy, nullptr);
  EXPECT_STREQ(proxy->vfs_name, "@WQD00000");
  EXPECT_EQ(proxy->objid, 0xC0000000u);
  ASSERT_NE(proxy->vp, nullptr);
  kvxudfsr_cache_inactivate_node(proxy, 0);
  ASSERT_EQ(kvxudfsr_cache_clean_up_inactive_node(v.mp()->shadow_node), 0);
  // Still there: its vnode refers to it.
  EXPECT_EQ(kvxudfsr_cache_get_node(proxy->vp, 0), proxy);
  EXPECT_EQ(TAILQ_FIRST(&v.mp()->shadow_node->name_alist), proxy);
  vnode_t pvp = proxy->vp;
  EXPECT_EQ(kvxudfsr_cache_reclaim_vnode(pvp, nullptr), 0);
  ASSERT_EQ(kvxudfsr_cache_clean_up_inactive_node(v.mp()->shadow_node), 0);
  EXPECT_TRUE(TAILQ_EMPTY(&v.mp()->shadow_node->name_alist));
}

}  // namespace
