// Process identity and access checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jexkern/kern_support.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core_env.h"
#include "jex/testing/forked_child.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/process.h"
#include "volume_fixture.h"

using core_test::processes;
using core_test::use_process_standin;

namespace {

// --- The agents' own threads -----------------------------------------------------

class AgentThreads : public ::testing::Test {
 protected:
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
  EXPECT_TRUE(kvxudfsr_current_thread_is_agent(0));
  EXPECT_FALSE(kvxudfsr_current_thread_is_agent(KVXUDFSR_AGENT_CACHE));
  // A FUSE worker thread of the same process is not the agent.
  int other = -1;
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
  uint32_t tid = 1000;
  int err = 0;
  int added = 0;
  while ((err = kvxudfsr_process_register_agent_thread(KVXUDFSR_AGENT_USER, tid)) == 0) {
    ++tid;
    ++added;
  }
  EXPECT_EQ(err, ENOSPC);
  EXPECT_EQ(added, KVXUDFSR_AGENT_THREADS_MAX - 1);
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
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(jex::testing::reapChild(child), 0);
  EXPECT_EQ(kvxudfsr_is_process_existing(child), 0);
}

// The start time in a line of /proc/<pid>/stat, 0 when it is not one.
uint64_t start_time_in(const char* line) {
  // The name in parentheses may hold spaces; the fields count from its end.
  const char* p = std::strrchr(line, ')');
  unsigned long long start = 0;
  if (p == nullptr ||
      std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &start) != 1)
    return 0;
  return start;
}

// The start time as /proc tells it, read afresh.
uint64_t start_time_from_proc(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char line[1024] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return got ? start_time_in(line) : 0;
}

// What a forked child tells of itself: the start time the core answers,
// and its /proc/self/stat line as read there.
struct ChildStart {
  uint64_t answered = 0;
  char stat[1024] = {};
};

// Our own start time is kept after the first read; a forked child, a
// process of its own, answers with its own start and tells it apart from
// the parent's. Besides the call under test (which takes no lock of ours)
// the child makes system calls only, on a name made before the fork; the
// parent reads what it sent once it has ended.
TEST(ProcessStartTime, OwnIsKeptAndAChildHasItsOwn) {
  const uint64_t own = start_time_from_proc(getpid());
  ASSERT_NE(own, 0u);
  EXPECT_EQ(kvxudfsr_process_start_time(getpid()), own);
  EXPECT_EQ(kvxudfsr_process_start_time(getpid()), own);
  EXPECT_EQ(kvxudfsr_same_process(getpid(), own), 1);
  EXPECT_EQ(kvxudfsr_process_start_time(0), 0u);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  static ChildStart sent;  // not on the child's stack: the record is large
  const char* self_stat = "/proc/self/stat";
  const int to_parent = fds[1];
  const int status = jex::testing::runInChild([self_stat, to_parent] {
    sent.answered = kvxudfsr_process_start_time(getpid());
    const int fd = open(self_stat, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, sent.stat, sizeof sent.stat - 1) <= 0) return 2;
    return write(to_parent, &sent, sizeof sent) == static_cast<ssize_t>(sizeof sent) ? 0 : 1;
  });
  close(fds[1]);
  ChildStart got;
  EXPECT_EQ(read(fds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(fds[0]);
  ASSERT_EQ(status, 0);
  got.stat[sizeof got.stat - 1] = '\0';
  const uint64_t from_proc = start_time_in(got.stat);
  EXPECT_NE(from_proc, 0u) << got.stat;
  EXPECT_EQ(got.answered, from_proc);
  EXPECT_EQ(kvxudfsr_process_start_time(getpid()), own);
}

class Privileged : public core_test::VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    use_process_standin();
    processes().alive[500] = true;
    processes().uids[500] = 0;
    processes().alive[501] = true;
    processes().uids[501] = 1000;
  }
};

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

TEST_F(Privileged, NonRootOwnerGetsNoPrivilegedRights) {
  mp->privileged_pid = 501;
  mp->privileged_mode = 1;
  EXPECT_EQ(kvxudfsr_is_privileged_process(mp, 501), 1);
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 501), 0);
  processes().uids.erase(501);  // user unknown: refused too
  EXPECT_EQ(kvxudfsr_check_privileged_access(mp, 501), 0);
}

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
  EXPECT_EQ(kvxudfsr_caller_may_modify(602), 0);
  // This process itself, through the host's answer.
  EXPECT_EQ(kvxudfsr_caller_may_modify(getpid()), geteuid() == 0 ? 1 : 0);
}

// --- Permission mapping ---------------------------------------------------------------

TEST(Permissions, UdfAndUnixMapBothWays) {
  EXPECT_EQ(kvxudfsr_perm_udf2unix(0x7FFF), 0777);
  EXPECT_EQ(kvxudfsr_perm_unix2udf(0777), 0x7FFFu);
  EXPECT_EQ(kvxudfsr_perm_unix2udf(0644), 0x7884u);
  EXPECT_EQ(kvxudfsr_perm_udf2unix(0x7884), 0644);
  EXPECT_EQ(kvxudfsr_perm_unix2udf(01644), 0x7884u);  // bits above the nine are ignored
  EXPECT_EQ(kvxudfsr_perm_unix2udf(0), 0u);
  EXPECT_EQ(kvxudfsr_perm_udf2unix(0x18 | 0x18 << 5 | 0x18 << 10), 0);  // attribute and delete bits drop
  for (int mode = 0; mode <= 0777; ++mode) EXPECT_EQ(kvxudfsr_perm_udf2unix(kvxudfsr_perm_unix2udf(mode)), mode);
}

// --- Paths of two nodes and the lock order of a move --------------------------------------

class Family : public core_test::VolumeFixture {
 protected:
  // A node bound to a vnode entered under its parent's path.
  kvxudfsr_cache_node* bound(kvxudfsr_cache_node* parent, const std::string& name, bool folder) {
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
    EXPECT_EQ(vnode_create(VNCREATE_FLAVOR, sizeof p, &p, &n->vp), 0);
    return n;
  }
  // Names unique in this process: the entry tree outlives each test.
  std::string unique(const std::string& base) {
    static int counter = 0;
    return base + std::to_string(++counter);
  }
  uint32_t relation(kvxudfsr_cache_node* a, kvxudfsr_cache_node* b) {
    uint32_t rel = 99;
    EXPECT_EQ(kvxudfsr_relationship(a->vp, b->vp, &rel, 4097, 4097), 0);
    return rel;
  }
};

TEST_F(Family, PathRelationships) {
  const std::string a = unique("a");
  auto* dir = bound(root, a, true);
  auto* sibling = bound(root, a + "b", true);
  auto* file = bound(dir, "f", false);
  EXPECT_EQ(relation(dir, sibling), KVXUDFSR_REL_UNRELATED);
  EXPECT_EQ(relation(sibling, dir), KVXUDFSR_REL_UNRELATED);
  EXPECT_EQ(relation(dir, file), KVXUDFSR_REL_A_ANCESTOR_OF_B);
  EXPECT_EQ(relation(file, dir), KVXUDFSR_REL_B_ANCESTOR_OF_A);
  EXPECT_EQ(relation(dir, dir), KVXUDFSR_REL_EQUAL);
  // A buffer too small is the path query's error; the result stays.
  uint32_t rel = 77;
  EXPECT_EQ(kvxudfsr_relationship(file->vp, dir->vp, &rel, 2, 4097), ENOMEM);
  EXPECT_EQ(rel, 77u);
}

TEST_F(Family, MoveLockOrder) {
  const std::string base = unique("m");
  auto* d1 = bound(root, base, true);
  auto* d2 = bound(root, base + "x", true);
  auto* sub = bound(d1, "sub", true);
  auto* file = bound(d1, "file", false);
  auto* file2 = bound(d2, "file", false);
  kvxudfsr_cache_node *oldest = nullptr, *second = nullptr, *youngest = nullptr;
  // Between unrelated folders the folders come in path order whichever way
  // the file goes, so that opposite moves cannot wait for each other.
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(d1, d2, file, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, d1);
  EXPECT_EQ(second, d2);
  EXPECT_EQ(youngest, file);
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(d2, d1, file2, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, d1);
  EXPECT_EQ(second, d2);
  EXPECT_EQ(youngest, file2);
  // The destination below the source folder: the source is the oldest; and
  // the other way round the destination is.
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(d1, sub, file, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, d1);
  EXPECT_EQ(second, sub);
  EXPECT_EQ(youngest, file);
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(sub, d1, file, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, d1);
  EXPECT_EQ(second, sub);
  // Within one folder there is no oldest.
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(d1, d1, file, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, nullptr);
  EXPECT_EQ(second, d1);
  EXPECT_EQ(youngest, file);
  // A moved folder takes its place in path order too: here it holds the
  // source folder, so it comes before the source.
  ASSERT_EQ(kvxudfsr_cache_get_family_tree(sub, d2, d1, &oldest, &second, &youngest, root), 0);
  EXPECT_EQ(oldest, d1);
  EXPECT_EQ(second, sub);
  EXPECT_EQ(youngest, d2);
}

// Threads "move" files between folders, taking the nodes of each move in the
// order the family-tree query answers, while others lock parent before child
// and one takes the whole tree now and then. Every lock has a limit, so a
// deadlock ends in ETIMEDOUT instead of a hang.
TEST_F(Family, MovesInFamilyOrderRunBesideParentFirstAndWholeTreeLocks) {
  // Lockable nodes linked into their parents' lists, for the whole-tree lock.
  auto lockable = [](kvxudfsr_cache_node* n) {
    n->type = KVXUDFSR_NODE_TYPE_UDF;
    TAILQ_INIT(&n->name_alist);
    n->recorded_length = 1000;  // the counter the threads update
  };
  root->file_char = UDF_FILE_CHAR_DIR;
  lockable(root);
  auto make = [&](kvxudfsr_cache_node* parent, const std::string& name, bool folder) {
    kvxudfsr_cache_node* n = bound(parent, name, folder);
    lockable(n);
    kvxudfsr_avl_add_name_alist(parent, n);
    return n;
  };
  // a and b are unrelated; s lies below a, t below s, u below b.
  const std::string base = unique("c");
  auto* a = make(root, base, true);
  auto* s = make(a, "s", true);
  auto* t = make(s, "t", true);
  auto* b = make(root, base + "x", true);
  auto* u = make(b, "u", true);
  const std::vector<kvxudfsr_cache_node*> folders{a, s, t, b, u};
  std::vector<std::vector<kvxudfsr_cache_node*>> files;
  for (auto* f : folders) files.push_back({make(f, "f0", false), make(f, "f1", false)});

  constexpr int32_t kLimitMs = 3000;  // far beyond any honest wait
  constexpr int kMovers = 4, kTouchers = 2, kRounds = 500, kTreeRounds = 30;
  std::atomic<int> timeouts{0};  // once one lock timed out, every thread stops
  std::atomic<int> tree_locks{0};
  // Read, yield, write: an update made without the lock gets lost.
  auto bump = [](kvxudfsr_cache_node* n, int64_t by) {
    const uint64_t v = n->recorded_length;
    std::this_thread::yield();
    n->recorded_length = v + static_cast<uint64_t>(by);
  };
  // Locks in order, skipping null; on a timeout releases what it took.
  auto lock_all_of = [&](const std::vector<kvxudfsr_cache_node*>& order) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == nullptr) continue;
      const int err = kvxudfsr_cache_lock_node(order[i], kLimitMs);
      if (err == 0) continue;
      EXPECT_EQ(err, ETIMEDOUT);
      ADD_FAILURE() << "lock of " << order[i]->vfs_name << " gave " << err;
      for (size_t j = i; j-- > 0;)
        if (order[j] != nullptr) kvxudfsr_cache_unlock_node(order[j]);
      ++timeouts;
      return false;
    }
    return true;
  };
  auto unlock_all_of = [](const std::vector<kvxudfsr_cache_node*>& order) {
    for (size_t j = order.size(); j-- > 0;)
      if (order[j] != nullptr) kvxudfsr_cache_unlock_node(order[j]);
  };

  std::vector<std::map<kvxudfsr_cache_node*, int64_t>> expected(kMovers + kTouchers);
  std::vector<std::thread> threads;
  for (int m = 0; m < kMovers; ++m) {
    threads.emplace_back([&, m] {
      uint32_t seed = 7u + static_cast<uint32_t>(m) * 31u;
      for (int r = 0; r < kRounds && timeouts == 0; ++r) {
        seed = seed * 1103515245u + 12345u;
        const size_t from = (seed >> 8) % folders.size();
        const size_t to = (seed >> 16) % folders.size();
        kvxudfsr_cache_node* file = files[from][(seed >> 24) & 1u];
        kvxudfsr_cache_node *oldest = nullptr, *second = nullptr, *youngest = nullptr;
        ASSERT_EQ(kvxudfsr_cache_get_family_tree(folders[from], folders[to], file, &oldest, &second, &youngest,
                                                 root),
                  0);
        const std::vector<kvxudfsr_cache_node*> order{oldest, second, youngest};
        if (!lock_all_of(order)) return;
        bump(folders[from], -1);
        bump(folders[to], +1);
        bump(file, +1);
        unlock_all_of(order);
        --expected[m][folders[from]];
        ++expected[m][folders[to]];
        ++expected[m][file];
      }
    });
  }
  for (int k = 0; k < kTouchers; ++k) {
    threads.emplace_back([&, k] {
      for (int r = 0; r < kRounds && timeouts == 0; ++r) {
        const size_t at = static_cast<size_t>(r + k) % folders.size();
        kvxudfsr_cache_node* file = files[at][static_cast<size_t>(r) & 1u];
        // The folder's ancestors from the top, the folder, then the file.
        std::vector<kvxudfsr_cache_node*> order{file};
        for (auto* n = folders[at]; n != root; n = n->parent) order.insert(order.begin(), n);
        if (!lock_all_of(order)) return;
        bump(folders[at], +1);
        bump(file, +1);
        unlock_all_of(order);
        ++expected[kMovers + k][folders[at]];
        ++expected[kMovers + k][file];
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kTreeRounds && timeouts == 0; ++r) {
      if (kvxudfsr_cache_lock_all_nodes(mp, kLimitMs) == 0) {
        ++tree_locks;
        const uint64_t seen = files[2][0]->recorded_length + a->recorded_length + b->recorded_length;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        EXPECT_EQ(files[2][0]->recorded_length + a->recorded_length + b->recorded_length, seen);
        kvxudfsr_cache_unlock_all_nodes(mp);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_GT(tree_locks.load(), 0);
  std::map<kvxudfsr_cache_node*, int64_t> total;
  for (const auto& e : expected)
    for (const auto& [n, d] : e) total[n] += d;
  for (const auto& [n, d] : total)
    EXPECT_EQ(n->recorded_length, static_cast<uint64_t>(1000 + d)) << n->vfs_name;
  for (auto* n : folders) EXPECT_EQ(n->lock_owner, 0u) << n->vfs_name;
}

}  // namespace
