// Process identity and access checks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jexkern/kern_support.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core_env.h"
#include "kvxudfsr/process.h"
#include "volume_fixture.h"

using core_test::processes;
using core_test::use_process_standin;

namespace {

// --- The agents' own threads -----------------------------------------------------

class AgentThreads : public ::testing::Test {
 protected:
  // Registrations are kept outside the fixture object and would reach the next test. They are
  // removed here so that this also happens when an assertion ends a test early.
  void TearDown() override {
    kvxudfsr_process_unregister_agent_thread(KVXUDFSR_AGENT_USER, current_thread());
    kvxudfsr_process_unregister_agent_thread(KVXUDFSR_AGENT_CACHE, current_thread());
  }
};

// The host names every process "Application": only the thread identity
// tells that a request comes from the user agent itself.
TEST_F(AgentThreads, UserAgentsOwnThreadIsRecognised) {
  const int self = getpid();
  EXPECT_EQ(kvxudfsr_user_layer_block(nullptr, self), 0);
  ASSERT_EQ(kvxudfsr_process_register_agent_thread(KVXUDFSR_AGENT_USER, current_thread()), 0);
  EXPECT_EQ(kvxudfsr_user_layer_block(nullptr, self), 1);
  EXPECT_TRUE(kvxudfsr_current_thread_is_agent(KVXUDFSR_AGENT_USER));
  // Kind 0 names no particular agent, and a thread registered as the user agent satisfies it.
  EXPECT_TRUE(kvxudfsr_current_thread_is_agent(0));
  EXPECT_FALSE(kvxudfsr_current_thread_is_agent(KVXUDFSR_AGENT_CACHE));
  // A FUSE worker thread of the same process is not the agent.
  int other = -1;
  // The new thread passes the same process id, so only its thread identity can change the answer.
  // Joining it before the check makes the result in other complete.
  std::thread([&] { other = kvxudfsr_user_layer_block(nullptr, self); }).join();
  EXPECT_EQ(other, 0);
  kvxudfsr_process_unregister_agent_thread(KVXUDFSR_AGENT_USER, current_thread());
  EXPECT_EQ(kvxudfsr_user_layer_block(nullptr, self), 0);
}

TEST_F(AgentThreads, CacheAgentThreadIsNotTheUserAgent) {
  ASSERT_EQ(kvxudfsr_process_register_agent_thread(KVXUDFSR_AGENT_CACHE, current_thread()), 0);
  EXPECT_EQ(kvxudfsr_user_layer_block(nullptr, getpid()), 0);
  EXPECT_TRUE(kvxudfsr_is_agent_thread(KVXUDFSR_AGENT_CACHE, current_thread()));
}

TEST_F(AgentThreads, RegistrationChecksItsArgumentsAndItsRoom) {
  EXPECT_EQ(kvxudfsr_process_register_agent_thread(KVXUDFSR_AGENT_USER, 0), EINVAL);
  EXPECT_EQ(kvxudfsr_process_register_agent_thread(7, 100), EINVAL);
  EXPECT_EQ(kvxudfsr_process_register_agent_thread(KVXUDFSR_AGENT_USER, 100), 0);
  EXPECT_EQ(kvxudfsr_process_register_agent_thread(KVXUDFSR_AGENT_USER, 100), 0);  // once is kept
  // The ids are made-up numbers that belong to no thread started here. They begin at 1000 to stay
  // clear of the 100 registered above.
  uint32_t tid = 1000;
  int err = 0;
  int added = 0;
  while ((err = kvxudfsr_process_register_agent_thread(KVXUDFSR_AGENT_USER, tid)) == 0) {
    ++tid;
    ++added;
  }
  EXPECT_EQ(err, ENOSPC);
  // Id 100 already holds one place, and registering it twice took no second one, so one fewer than
  // the maximum can be added.
  EXPECT_EQ(added, KVXUDFSR_AGENT_THREADS_MAX - 1);
  // The table has to be emptied again, as TearDown removes just the current thread. The loop stops
  // before tid, the id that was refused.
  for (uint32_t t = 1000; t < tid; ++t) kvxudfsr_process_unregister_agent_thread(KVXUDFSR_AGENT_USER, t);
  kvxudfsr_process_unregister_agent_thread(KVXUDFSR_AGENT_USER, 100);
  EXPECT_FALSE(kvxudfsr_is_agent_thread(0, 100));
}

// --- Name rules behind the provider ---------------------------------------------------

struct NameCase {
  const char* check;
  const char* name;
  int expected;
};

// Turns the text of a case into the matching call. An unknown name, such as "ua", falls through to
// the user layer check.
int run_check(const std::string& check, int pid) {
  if (check == "read") return kvxudfsr_process_can_read_udf(nullptr, pid);
  if (check == "av") return kvxudfsr_process_anti_virus_check(nullptr, pid);
  if (check == "block") return kvxudfsr_process_block(nullptr, pid);
  return kvxudfsr_user_layer_block(nullptr, pid);
}

class NameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRules, ListsAreComparedWithoutRegardToCase) {
  use_process_standin();
  processes().names[4242] = GetParam().name;
  EXPECT_EQ(run_check(GetParam().check, 4242), GetParam().expected);
}

// Pairs show where the lists differ: fseventsd may read but is not a virus scanner, and KAV may
// read but is not blocked. The kavx case shows that a name must match in full, not by its
// beginning.
INSTANTIATE_TEST_SUITE_P(
    Lists, NameRules,
    ::testing::Values(NameCase{"read", "fseventsd", 1}, NameCase{"read", "KAV", 1}, NameCase{"read", "kavx", 0},
                      NameCase{"av", "fseventsd", 0}, NameCase{"av", "iCoreService", 1},
                      NameCase{"block", "vshieldscanner", 1}, NameCase{"block", "kav", 0},
                      NameCase{"ua", "JEXUserAgent", 1}, NameCase{"ua", "jexuseragent", 1},
                      NameCase{"ua", "Application", 0}));

TEST(NameRulesHost, HostNamesMatchNoList) {
  for (const char* check : {"read", "av", "block", "ua"}) EXPECT_EQ(run_check(check, getpid()), 0) << check;
  char name[128];
  kvxudfsr_process_name(getpid(), name, sizeof name);
  EXPECT_STREQ(name, "Application");
}

// --- Existence and privileged access -------------------------------------------------

TEST(ProcessExistence, LiveAndReapedProcesses) {
  EXPECT_EQ(kvxudfsr_is_process_existing(getpid()), 1);
  const pid_t child = fork();
  // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
  // output buffers it inherited from the test program.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // The child must be reaped first. Until then it remains as a zombie that still holds its process
  // id.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(kvxudfsr_is_process_existing(child), 0);
}

// Sets up two live processes, 500 owned by root and 501 by user 1000, so a test can vary one
// condition of privileged access at a time.
class Privileged : public core_test::VolumeFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first because it prepares the mount record that the tests change
    // through mp.
    VolumeFixture::SetUp();
    use_process_standin();
    processes().alive[500] = true;
    processes().uids[500] = 0;
    processes().alive[501] = true;
    processes().uids[501] = 1000;
  }
};

// Adds the conditions one by one: registration alone is not enough, and neither is the mode for
// another process. The last check shows that refusing process 501 does not end the mode for its
// owner.
TEST_F(Privileged, OnlyTheRegisteredRootProcessInPrivilegedMode) {
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 500), 0);  // none registered
  mp->privileged_pid = 500;
  EXPECT_EQ(kvxudfsr_is_privileged_process(mp, 500), 1);
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 500), 0);  // mode not entered
  mp->privileged_mode = 1;
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 500), 1);
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 501), 0);
  EXPECT_EQ(mp->privileged_mode, 1);
}

// Being the registered process and having the rights are separate answers: 501 is recognised as
// registered, yet is refused because its user is not root.
TEST_F(Privileged, NonRootOwnerGetsNoPrivilegedRights) {
  mp->privileged_pid = 501;
  mp->privileged_mode = 1;
  EXPECT_EQ(kvxudfsr_is_privileged_process(mp, 501), 1);
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 501), 0);
  processes().uids.erase(501);  // user unknown: refused too
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 501), 0);
}

// The access check itself notices that the owner is gone and clears the mode, so the test needs no
// separate call to end it.
TEST_F(Privileged, ModeEndsWithItsOwner) {
  mp->privileged_pid = 500;
  mp->privileged_mode = 1;
  processes().alive[500] = false;
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 500), 0);
  EXPECT_EQ(mp->privileged_mode, 0);
}

TEST(CallerMayModify, RootOnly) {
  use_process_standin();
  processes().uids[600] = 0;
  processes().uids[601] = 33;
  EXPECT_EQ(kvxudfsr_caller_may_modify(600), 1);
  EXPECT_EQ(kvxudfsr_caller_may_modify(601), 0);
  // No user is recorded for 602, and an unknown user is refused just like one who is not root.
  EXPECT_EQ(kvxudfsr_caller_may_modify(602), 0);
  // This process itself, through the host's answer.
  EXPECT_EQ(kvxudfsr_caller_may_modify(getpid()), geteuid() == 0 ? 1 : 0);
}

// --- Permission mapping ---------------------------------------------------------------

TEST(Permissions, UdfAndUnixMapBothWays) {
  EXPECT_EQ(kvxudfsr_perm_udf2unix(0x7FFF), 0777);
  EXPECT_EQ(kvxudfsr_perm_unix2udf(0777), 0x7FFFu);
  // UDF keeps five bits per class, with others lowest and the owner at bit 10. Write permission
  // also sets the attribute and delete bits, so the owner's 6 becomes 0x1E and each 4 stays 4:
  // 0x1E << 10 | 4 << 5 | 4 = 0x7884.
  EXPECT_EQ(kvxudfsr_perm_unix2udf(0644), 0x7884u);
  EXPECT_EQ(kvxudfsr_perm_udf2unix(0x7884), 0644);
  EXPECT_EQ(kvxudfsr_perm_unix2udf(01644), 0x7884u);  // bits above the nine are ignored
  EXPECT_EQ(kvxudfsr_perm_unix2udf(0), 0u);
  EXPECT_EQ(kvxudfsr_perm_udf2unix(0x18 | 0x18 << 5 | 0x18 << 10), 0);  // attribute and delete bits drop
  // Runs through all 512 modes, since the bits added on the way to UDF must not leak into the mode
  // that comes back.
  for (int mode = 0; mode <= 0777; ++mode) EXPECT_EQ(kvxudfsr_perm_udf2unix(kvxudfsr_perm_unix2udf(mode)), mode);
}

// --- Paths of two nodes and the lock order of a move --------------------------------------

class Family : public core_test::VolumeFixture {
 protected:
  // A node bound to a vnode entered under its parent's path.
  kvxudfsr_cache_node* bound(kvxudfsr_cache_node* parent, const std::string& name, bool folder) {
    // The parent must already be bound, because the new vnode's path is built from the path of the
    // parent's vnode. Tests therefore create nodes from the root downwards.
    kvxudfsr_cache_node* n = node(parent, name, folder);
    char parent_path[4097] = {};
    int len = sizeof parent_path;
    EXPECT_EQ(vn_getpath(parent->vp, parent_path, &len), 0);
    componentname cn{};
    cn.cn_pnbuf = parent_path;
    cn.cn_pnlen = static_cast<int32_t>(std::strlen(parent_path));
    cn.cn_nameptr = n->vfs_name;
    cn.cn_namelen = static_cast<int32_t>(name.size());
    vnode_create_params p{};
    p.vnfs_vtype = folder ? VDIR : VREG;
    p.vnfs_str = "jexudf";
    p.vnfs_dvp = parent->vp;
    p.vnfs_fsnode = n;
    p.vnfs_cnp = &cn;
    p.vnfs_flags = 3;
    // The vnode is stored in the node, which makes the node usable as a parent for the next call.
    EXPECT_EQ(vnode_create(VNCREATE_FLAVOR, sizeof p, &p, &n->vp), 0);
    return n;
  }
  // Names unique in this process: the entry tree outlives each test.
  std::string unique(const std::string& base) {
    // The counter is shared by the tests of this fixture, so unique("a") and a later unique("m")
    // end in different numbers.
    static int counter = 0;
    return base + std::to_string(++counter);
  }
  uint32_t relation(kvxudfsr_cache_node* a, kvxudfsr_cache_node* b) {
    // The start value is a marker that none of the expected relations should equal, so a call that
    // leaves the result unset shows up in the comparison.
    uint32_t rel = 99;
    EXPECT_EQ(kvxudfsr_relationship(a->vp, b->vp, &rel, 4097, 4097), 0);
    return rel;
  }
};

TEST_F(Family, PathRelationships) {
  const std::string a = unique("a");
  auto* dir = bound(root, a, true);
  // The sibling's name begins with the whole name of dir, as in a1 and a1b. A plain prefix
  // comparison would take it for a descendant, so the comparison has to respect the end of a path
  // component.
  auto* sibling = bound(root, a + "b", true);
  auto* file = bound(dir, "f", false);
  EXPECT_EQ(relation(dir, sibling), KVXUDFSR_REL_UNRELATED);
  EXPECT_EQ(relation(sibling, dir), KVXUDFSR_REL_UNRELATED);
  EXPECT_EQ(relation(dir, file), KVXUDFSR_REL_A_ANCESTOR_OF_B);
  EXPECT_EQ(relation(file, dir), KVXUDFSR_REL_B_ANCESTOR_OF_A);
  EXPECT_EQ(relation(dir, dir), KVXUDFSR_REL_EQUAL);
  // A buffer too small is the path query's error; the result stays.
  uint32_t rel = 77;
  // Two bytes cannot hold the path of the file, while the second buffer is large enough, so the
  // error comes from the first query.
  EXPECT_EQ(kvxudfsr_relationship(file->vp, dir->vp, &rel, 2, 4097), ENOMEM);
  EXPECT_EQ(rel, 77u);
}

// The arguments are the source folder, the destination folder and the moved node. The results give
// the order for locking, in which an ancestor must come before its descendants whichever role it
// plays in the move.
TEST_F(Family, MoveLockOrder) {
  const std::string base = unique("m");
  auto* d1 = bound(root, base, true);
  // This name too begins with the name of d1, yet the two folders must count as unrelated.
  auto* d2 = bound(root, base + "x", true);
  auto* sub = bound(d1, "sub", true);
  auto* file = bound(d1, "file", false);
  kvxudfsr_cache_node *oldest = nullptr, *second = nullptr, *youngest = nullptr;
  // Moving a file between unrelated folders: destination first.
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(d1, d2, file, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, d2);
  EXPECT_EQ(second, d1);
  EXPECT_EQ(youngest, file);
  // The destination below the source folder: the source is the oldest.
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(d1, sub, file, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, d1);
  EXPECT_EQ(second, sub);
  // Within one folder there is no oldest.
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(d1, d1, file, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, nullptr);
  EXPECT_EQ(second, d1);
  EXPECT_EQ(youngest, file);
  // Moving a folder that holds the source folder: it comes before the source.
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(sub, d2, d1, &oldest, &second, &youngest, root), 0);
  // Here d1 is the node being moved and sub, inside it, is the source folder. The moved node
  // therefore takes the second place and the source becomes the youngest, the reverse of moving a
  // plain file.
  EXPECT_EQ(oldest, d2);
  EXPECT_EQ(second, d1);
  EXPECT_EQ(youngest, sub);
}

}  // namespace
