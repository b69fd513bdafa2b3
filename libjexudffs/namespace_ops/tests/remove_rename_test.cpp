// Remove, rmdir, rename and move: their operation-log lines, the refusals,
// and renames that fail part-way, which must leave both names as they were.
#include <cerrno>
#include <cstring>

#include "kvxudfsr/lists.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnops_a.h"
#include "kvxudfsr/zorm_client.h"
#include "vnops_fixture.h"

namespace vnops_test {
namespace {

using RemoveTest = VnopsTest;

TEST_F(RemoveTest, FileAndFolderRemovals) {
  vnode_t dir = nullptr, file = nullptr;
  ASSERT_EQ(mkdir(root_vp, "dir", &dir), 0);
  ASSERT_EQ(create(dir, "file.txt", &file), 0);
  kvxudfsr_cache_node* d = node_of(dir);
  EXPECT_EQ(remove(root_vp, dir, "dir"), EISDIR);
  EXPECT_EQ(rmdir(dir, file, "file.txt"), ENOTDIR);
  clear_log();
  ASSERT_EQ(remove(dir, file, "file.txt"), 0);
  EXPECT_EQ(lookup(dir, "file.txt"), ENOENT);
  EXPECT_EQ(kvxudfsr_cache_nchildren_uniqueid(d), 0u);
  EXPECT_EQ(d->dir_change_kind, 2);
  EXPECT_EQ(mp->flush_requested, 0);  // the file held no data
  ASSERT_EQ(rmdir(root_vp, dir, "dir"), 0);
  const auto log = oplog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Deleting the file finished. File: " + record_path("/dir/file.txt"));
  EXPECT_EQ(log[1], "Deleted the folder. File: " + record_path("/dir"));
  EXPECT_EQ(lookup(root_vp, "dir"), ENOENT);
  // The agent drops its local copy of the removed file.
  EXPECT_EQ(agent.requests_of(KVX_ZORM_REQ_DELETE_CACHE).size(), 1u);
}

TEST_F(RemoveTest, ShadowFolderCannotBeRemovedFromTheRoot) {
  ASSERT_EQ(mkdir(root_vp, "$$x"), 0);
  vnode_t sub = nullptr, dollar = nullptr;
  ASSERT_EQ(mkdir(root_vp, "sub", &sub), 0);
  ASSERT_EQ(mkdir(sub, "$", &dollar), 0);
  EXPECT_EQ(rmdir(sub, dollar, "$"), 0);
  vnode_t shadow = nullptr;
  ASSERT_EQ(lookup(root_vp, "$", &shadow), 0);
  EXPECT_EQ(rmdir(root_vp, shadow, "$"), EOPNOTSUPP);
}

TEST_F(RemoveTest, MasterNotOpenForWritingIsRemovedThroughTheAgent) {
  vnode_t file = nullptr;
  ASSERT_EQ(create(root_vp, "master", &file), 0);
  // A master is served through its proxy in the "$" folder.
  kvxudfsr_cache_node* n = node_of(file);
  ASSERT_EQ(lookup(root_vp, "$"), 0);
  n->type = KVXUDFSR_NODE_TYPE_MASTER;
  n->write_open = 0;
  ASSERT_EQ(kvxudfsr_cache_create_proxy_node(mp, n, 0, nullptr), 0);
  ASSERT_EQ(remove(root_vp, file, "master"), 0);
  EXPECT_EQ(n->status, static_cast<uint32_t>(KVXUDFSR_NODE_STATUS_INACTIVE));
  EXPECT_EQ(lookup(root_vp, "master"), ENOENT);
  EXPECT_EQ(agent.requests_of(KVX_ZORM_REQ_REMOVE).size(), 1u);
  // One that another process writes through the agent stays.
  vnode_t busy = nullptr;
  ASSERT_EQ(create(root_vp, "busy", &busy), 0);
  kvxudfsr_cache_node* b = node_of(busy);
  b->type = KVXUDFSR_NODE_TYPE_MASTER;
  b->write_open = 1;
  ASSERT_EQ(kvxudfsr_cache_alloc_zorm_data(mp, b), 0);
  EXPECT_EQ(remove(root_vp, busy, "busy"), EPERM);
  EXPECT_EQ(lookup(root_vp, "busy"), 0);
  b->type = KVXUDFSR_NODE_TYPE_UDF;
}

using RenameTest = VnopsTest;

TEST_F(RenameTest, RenameAndMoveTexts) {
  vnode_t a = nullptr, b = nullptr, file = nullptr;
  ASSERT_EQ(mkdir(root_vp, "a", &a), 0);
  ASSERT_EQ(mkdir(root_vp, "b", &b), 0);
  ASSERT_EQ(create(a, "old.txt", &file), 0);
  clear_log();
  ASSERT_EQ(rename(a, file, "old.txt", a, nullptr, "new.txt"), 0);
  EXPECT_EQ(lookup(a, "old.txt"), ENOENT);
  EXPECT_EQ(child(a, "new.txt"), file);
  ASSERT_EQ(rename(a, file, "new.txt", b, nullptr, "moved.txt"), 0);
  EXPECT_EQ(child(b, "moved.txt"), file);
  EXPECT_EQ(lookup(a, "new.txt"), ENOENT);
  const auto log = oplog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Changing the filename finished. Old file: " + record_path("/a/old.txt") +
                        " -> New file: " + record_path("/a/new.txt"));
  EXPECT_EQ(log[1], "Moving the file finished. Old file: " + record_path("/a/new.txt") +
                        " -> New file: " + record_path("/b/moved.txt"));
  char path[256];
  int len = sizeof path;
  ASSERT_EQ(vn_getpath(file, path, &len), 0);
  EXPECT_STREQ(path, "/b/moved.txt");
  // Both folders are rewritten by the next flush.
  EXPECT_EQ(node_of(a)->dir_change_kind, 2);
  EXPECT_EQ(node_of(b)->dir_change_kind, 2);
}

TEST_F(RenameTest, FolderMovesAndTheirRefusals) {
  vnode_t top = nullptr, sub = nullptr, other = nullptr;
  ASSERT_EQ(mkdir(root_vp, "top", &top), 0);
  ASSERT_EQ(mkdir(top, "sub", &sub), 0);
  ASSERT_EQ(mkdir(root_vp, "other", &other), 0);
  EXPECT_EQ(rename(root_vp, top, "top", sub, nullptr, "top"), EINVAL);  // into its own subfolder
  EXPECT_EQ(rename(root_vp, top, "top", top, nullptr, "top"), EINVAL);  // into itself
  const uint32_t links = node_of(other)->udf_data->link_count;
  ASSERT_EQ(rename(root_vp, top, "top", other, nullptr, "top"), 0);
  EXPECT_EQ(node_of(other)->udf_data->link_count, links + 1);
  EXPECT_EQ(child(other, "top"), top);
  EXPECT_EQ(child(top, "sub"), sub);
  // The agent was asked to move the folder with both paths.
  const auto moves = agent.requests_of(KVX_ZORM_REQ_RENAME);
  ASSERT_EQ(moves.size(), 1u);
  ASSERT_EQ(moves[0].paths.size(), 2u);
  EXPECT_EQ(moves[0].paths[0], "/top");
  EXPECT_EQ(moves[0].paths[1], "/other/top");
  // Onto a folder that is not empty: 39 from rmdir, and the source stays.
  vnode_t full = nullptr;
  ASSERT_EQ(mkdir(root_vp, "full", &full), 0);
  ASSERT_EQ(mkdir(full, "inside"), 0);
  EXPECT_EQ(rename(other, top, "top", root_vp, full, "full"), ENOTEMPTY);
  EXPECT_EQ(child(other, "top"), top);
  EXPECT_EQ(child(root_vp, "full"), full);
}

TEST_F(RenameTest, LengthRefusalWritesOneRenameRecordAndNoOperationLine) {
  vnode_t file = nullptr;
  ASSERT_EQ(create(root_vp, "f", &file), 0);
  clear_log();
  EXPECT_EQ(rename(root_vp, file, "f", root_vp, nullptr, repeat("n", 128)), ENAMETOOLONG);
  const auto log = oplog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Changing the filename failed because the length of file names are over the limitation. File: "
                    "Old file: " + record_path("/f") + " -> New file: " + record_path("/" + repeat("n", 128)) +
                        " Error: 0x00000024");
  EXPECT_EQ(child(root_vp, "f"), file);
  // The control names cannot be taken in the root.
  EXPECT_EQ(rename(root_vp, file, "f", root_vp, nullptr, "$$"), EOPNOTSUPP);
}

TEST_F(RenameTest, ReplacesAnExistingFile) {
  vnode_t a = nullptr, b = nullptr;
  ASSERT_EQ(create(root_vp, "a", &a), 0);
  ASSERT_EQ(create(root_vp, "b", &b), 0);
  kvxudfsr_cache_node* old_b = node_of(b);
  ASSERT_EQ(rename(root_vp, a, "a", root_vp, b, "b"), 0);
  EXPECT_EQ(old_b->status, static_cast<uint32_t>(KVXUDFSR_NODE_STATUS_INACTIVE));
  EXPECT_EQ(child(root_vp, "b"), a);
  EXPECT_EQ(lookup(root_vp, "a"), ENOENT);
  EXPECT_EQ(kvxudfsr_cache_nchildren(root()), 1u);
}

// A rename whose later step fails leaves both names as they were: the
// replaced target is not removed, and the agent's rename is taken back.
TEST_F(RenameTest, FailedAgentRenameLeavesTheTargetInPlace) {
  vnode_t top = nullptr, dst = nullptr, target = nullptr;
  ASSERT_EQ(mkdir(root_vp, "top", &top), 0);
  ASSERT_EQ(mkdir(root_vp, "dst", &dst), 0);
  ASSERT_EQ(mkdir(dst, "top", &target), 0);  // empty: it would be replaced
  agent.fail(KVX_ZORM_REQ_RENAME, EIO);
  EXPECT_EQ(rename(root_vp, top, "top", dst, target, "top"), EIO);
  EXPECT_EQ(child(root_vp, "top"), top);
  EXPECT_EQ(child(dst, "top"), target);
  EXPECT_EQ(node_of(target)->status, 0u);
}

// A folder is moved by the agent before the node cache follows, with the
// whole-tree lock given up while the agent works. When a later step then
// fails, the agent is asked to move the folder back, and both names stay as
// they were. The steps fail here because something changes while the agent
// works: a node of the new name appears in the target folder (the cache's
// move finds the name taken), or the folder to be replaced is given an
// entry (its removal finds it not empty).
TEST_F(RenameTest, AStepFailingAfterTheAgentsMoveTakesTheMoveBack) {
  struct Case {
    const char* name;
    bool replace;          // the target folder holds an empty "top" to replace
    const char* appears;   // what appears while the agent moves: in dst, or in dst/top
    bool inside_target;
    int err;
  };
  const Case cases[] = {
      {"name taken in the target folder", false, "top", false, EEXIST},
      {"replaced folder no longer empty", true, "late", true, ENOTEMPTY},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = "src" + std::to_string(round), dst_name = "dst" + std::to_string(round);
    ++round;
    vnode_t top = nullptr, dst = nullptr, target = nullptr;
    ASSERT_EQ(mkdir(root_vp, src, &top), 0);
    ASSERT_EQ(mkdir(root_vp, dst_name, &dst), 0);
    if (c.replace) ASSERT_EQ(mkdir(dst, "top", &target), 0);
    kvxudfsr_cache_node* folder = c.inside_target ? node_of(target) : node_of(dst);
    const size_t asked = agent.requests_of(KVX_ZORM_REQ_RENAME).size();
    bool made = false;
    agent.before_answer(KVX_ZORM_REQ_RENAME, [&, folder] {
      std::string name = c.appears;
      kvxudfsr_cache_node* n = nullptr;
      int discarded = 0;
      made = kvxudfsr_cache_create_udf_node(folder, name.data(), name.size(), 0, 0, 0644, &n, 0, &discarded) == 0;
      if (n) kvxudfsr_cache_unlock_node(n);
    });
    clear_log();
    EXPECT_EQ(rename(root_vp, top, src, dst, target, "top"), c.err);
    ASSERT_TRUE(made);
    // Asked to move it, then to move it back.
    const auto moves = agent.requests_of(KVX_ZORM_REQ_RENAME);
    ASSERT_EQ(moves.size(), asked + 2);
    EXPECT_EQ(moves[asked].paths, (std::vector<std::string>{"/" + src, "/" + dst_name + "/top"}));
    EXPECT_EQ(moves[asked + 1].paths, (std::vector<std::string>{"/" + dst_name + "/top", "/" + src}));
    // Both names as they were, and nothing left locked.
    EXPECT_EQ(child(root_vp, src), top);
    EXPECT_EQ(node_of(top)->parent, root());
    if (c.replace) {
      EXPECT_EQ(child(dst, "top"), target);
      EXPECT_EQ(node_of(target)->status, 0u);
    }
    for (vnode_t vp : {root_vp, top, dst}) EXPECT_EQ(node_of(vp)->lock_owner, 0u);
    // The failure is logged as a failed move.
    const auto log = oplog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("Moving the file failed. Old file: " + record_path("/" + src), 0), 0u) << log.back();
  }
}

// A file moved into another folder over a file of that name: the old file
// goes, and the source and both folders are released and taken again around
// its removal.
TEST_F(RenameTest, MovesAFileIntoAnotherFolderOverAnExistingFile) {
  vnode_t a = nullptr, b = nullptr, file = nullptr, old = nullptr;
  ASSERT_EQ(mkdir(root_vp, "a", &a), 0);
  ASSERT_EQ(mkdir(root_vp, "b", &b), 0);
  ASSERT_EQ(create(a, "f", &file), 0);
  ASSERT_EQ(create(b, "f", &old), 0);
  kvxudfsr_cache_node* replaced = node_of(old);
  clear_log();
  ASSERT_EQ(rename(a, file, "f", b, old, "f"), 0);
  EXPECT_EQ(replaced->status, static_cast<uint32_t>(KVXUDFSR_NODE_STATUS_INACTIVE));
  EXPECT_EQ(child(b, "f"), file);
  EXPECT_EQ(node_of(file)->parent, node_of(b));
  EXPECT_EQ(lookup(a, "f"), ENOENT);
  EXPECT_EQ(kvxudfsr_cache_nchildren(node_of(a)), 0u);
  EXPECT_EQ(kvxudfsr_cache_nchildren(node_of(b)), 1u);
  for (vnode_t vp : {a, b, file}) EXPECT_EQ(node_of(vp)->lock_owner, 0u);
  const auto log = oplog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Deleting the file finished. File: " + record_path("/b/f"));
  EXPECT_EQ(log[1], "Moving the file finished. Old file: " + record_path("/a/f") + " -> New file: " +
                        record_path("/b/f"));
  EXPECT_EQ(node_of(a)->dir_change_kind, 2);
  EXPECT_EQ(node_of(b)->dir_change_kind, 2);
}

TEST_F(RenameTest, TargetThatCannotBeRemovedStopsTheRenameBeforeAnyChange) {
  vnode_t file = nullptr, dst = nullptr, target = nullptr;
  ASSERT_EQ(create(root_vp, "f", &file), 0);
  ASSERT_EQ(mkdir(root_vp, "dst", &dst), 0);
  ASSERT_EQ(create(dst, "f", &target), 0);
  // Another process writes the target through the agent: it cannot go.
  kvxudfsr_cache_node* t = node_of(target);
  t->type = KVXUDFSR_NODE_TYPE_MASTER;
  t->write_open = 1;
  ASSERT_EQ(kvxudfsr_cache_alloc_zorm_data(mp, t), 0);
  EXPECT_EQ(rename(root_vp, file, "f", dst, target, "f"), EPERM);
  EXPECT_EQ(rename(root_vp, file, "f", root_vp, nullptr, "g"), 0);  // the source still renames
  t->type = KVXUDFSR_NODE_TYPE_UDF;
  t->write_open = 0;
  EXPECT_EQ(child(dst, "f"), target);
  EXPECT_EQ(t->status, 0u);
  EXPECT_EQ(child(root_vp, "g"), file);
}

TEST_F(RenameTest, CacheMoveFailureKeepsTheNodeInItsFolder) {
  vnode_t a = nullptr, b = nullptr, file = nullptr;
  ASSERT_EQ(mkdir(root_vp, "a", &a), 0);
  ASSERT_EQ(mkdir(root_vp, "b", &b), 0);
  ASSERT_EQ(create(a, "f", &file), 0);
  kvxudfsr_cache_node* na = node_of(a);
  kvxudfsr_cache_node* nb = node_of(b);
  kvxudfsr_cache_node* nf = node_of(file);
  // A name taken in the new folder: refused, nothing moves.
  ASSERT_EQ(create(b, "F"), 0);
  EXPECT_EQ(kvxudfsr_cache_move_node(na, nb, nf, "f", 1), EEXIST);
  EXPECT_EQ(nf->parent, na);
  EXPECT_EQ(kvxudfsr_cache_get_node_by_name(mp, na, "f"), nf);
  kvxudfsr_cache_unlock_node(nf);
  EXPECT_EQ(kvxudfsr_cache_nchildren_uniqueid(na), 1u);
  // A parity node whose name carries no stream identifier: refused before
  // any change.
  kvxudfsr_cache_node* parity = nullptr;
  int discarded = 0;
  char pname[] = "f-parity";
  ASSERT_EQ(kvxudfsr_cache_create_udf_node(na, pname, strlen(pname), 0, 0, 0644, &parity, 1, &discarded), 0);
  kvxudfsr_cache_unlock_node(parity);
  nf->parity_node = parity;
  parity->parity_owner = nf;
  EXPECT_EQ(kvxudfsr_cache_move_node(na, nb, nf, "g", 1), -1);
  EXPECT_EQ(kvxudfsr_cache_rename_node(na, nf, "g", 1, 1), -1);
  EXPECT_EQ(nf->parent, na);
  EXPECT_STREQ(nf->vfs_name, "f");
  EXPECT_STREQ(parity->vfs_name, "f-parity");
  EXPECT_EQ(kvxudfsr_cache_get_node_by_name(mp, na, "f"), nf);
  kvxudfsr_cache_unlock_node(nf);
  EXPECT_EQ(kvxudfsr_cache_get_node_by_name(mp, nb, "g"), nullptr);
  // With its identifier the parity node follows the file's new name.
  nf->parity_node = nullptr;
  parity->parity_owner = nullptr;
  kvxudfsr_cache_node* stream = nullptr;
  char sname[] = "f#*ECC_Parity_V100_N=516_K=512";
  ASSERT_EQ(kvxudfsr_cache_create_udf_node(na, sname, strlen(sname), 0, 0, 0644, &stream, 1, &discarded), 0);
  kvxudfsr_cache_unlock_node(stream);
  nf->parity_node = stream;
  stream->parity_owner = nf;
  ASSERT_EQ(kvxudfsr_cache_rename_node(na, nf, "g", 1, 1), 0);
  EXPECT_STREQ(stream->vfs_name, "g#*ECC_Parity_V100_N=516_K=512");
  ASSERT_EQ(kvxudfsr_cache_move_node(na, nb, nf, "h", 1), 0);
  EXPECT_EQ(stream->parent, nb);
  EXPECT_STREQ(stream->vfs_name, "h#*ECC_Parity_V100_N=516_K=512");
  EXPECT_EQ(kvxudfsr_cache_get_node_by_name(mp, nb, "h#*ECC_Parity_V100_N=516_K=512"), stream);
  kvxudfsr_cache_unlock_node(stream);
  nf->parity_node = nullptr;
  stream->parity_owner = nullptr;
}

TEST_F(RenameTest, CacheRenameRules) {
  vnode_t file = nullptr;
  ASSERT_EQ(create(root_vp, "name", &file), 0);
  kvxudfsr_cache_node* n = node_of(file);
  const uint64_t uid = n->unique_id;
  // The same name byte for byte changes nothing; another letter case is a
  // real rename.
  EXPECT_EQ(kvxudfsr_cache_rename_node(root(), n, "name", 4, 1), 0);
  EXPECT_EQ(kvxudfsr_cache_rename_node(root(), n, "NAME", 4, 1), 0);
  EXPECT_STREQ(n->vfs_name, "NAME");
  EXPECT_EQ(n->unique_id, uid);
  EXPECT_EQ(kvxudfsr_cache_rename_node(root(), n, "a/b", 3, 1), EINVAL);
  EXPECT_STREQ(n->vfs_name, "NAME");
  // Depth of a moved folder: its subtree counts. d1 holds ten levels.
  ASSERT_NE(chain(10), nullptr);
  kvxudfsr_cache_node* d1 = node_of(child(root_vp, "d1"));
  vnode_t far = root_vp;
  for (int i = 0; i < 53; ++i) {
    vnode_t next = nullptr;
    ASSERT_EQ(mkdir(far, "e" + std::to_string(i), &next), 0);
    far = next;
  }
  vnode_t deeper = nullptr;
  ASSERT_EQ(mkdir(far, "e53", &deeper), 0);
  // 54 ancestors and ten levels are too deep; 53 and ten fit.
  EXPECT_EQ(kvxudfsr_cache_move_node(root(), node_of(deeper), d1, "d1", 2), ENAMETOOLONG);
  EXPECT_EQ(d1->parent, root());
  const uint32_t root_links = root()->udf_data->link_count;
  EXPECT_EQ(kvxudfsr_cache_move_node(root(), node_of(far), d1, "d1", 2), 0);
  EXPECT_EQ(d1->parent, node_of(far));
  EXPECT_EQ(root()->udf_data->link_count, root_links - 1);
  EXPECT_TRUE(d1->cache_dirty);
}

}  // namespace
}  // namespace vnops_test
