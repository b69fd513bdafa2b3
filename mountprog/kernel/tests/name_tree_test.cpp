/*
 * Checks the path parser and the tree of cached names behind vnodes. The fixture builds a fresh
 * device root and volume root for each test, creates vnodes through vnode_create and reads them
 * back by path or by walk. The tree is global state guarded by devroot_mtx, which the tests take
 * around find_entry and vnode_recycle, while creating, renaming and walking are called without it.
 * Vnode pointers are borrowed from the tree, so they are good only while an entry keeps the vnode
 * alive. Some tests also look for messages in the log of the process.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jexkern/kernel_if.h"
#include "jexkern/name_tree.h"
#include "kif_env.h"

namespace {

TEST(PathParserTest, SplitsIntoComponentsAndTracksThePrefix) {
  struct Case {
    const char* path;
    // A leading slash gives an empty first component, which stands for the root. Doubled and
    // trailing slashes add none, so "/a//b/" splits just like "/a/b".
    std::vector<std::string> components;
    std::vector<std::string> prefixes;  // prefix while each component is current
  };
  const Case cases[] = {
      {"/a/b", {"", "a", "b"}, {"/", "/", "/a"}},
      {"/", {""}, {"/"}},
      {"", {}, {}},
      {"/a//b/", {"", "a", "b"}, {"/", "/", "/a"}},
      {"x/y", {"x", "y"}, {"/", "/x"}},
      {"/dir/My File (1).txt", {"", "dir", "My File (1).txt"}, {"/", "/", "/dir"}},
  };
  for (const Case& c : cases) {
    PathParser p(c.path);
    std::vector<std::string> comps, prefixes;
    // An empty path is at its end from the start, so end is tested before the first component is
    // read. When next() returns 0, end must be set too, which the check after the loop confirms.
    while (!p.end) {
      comps.push_back(p.component());
      prefixes.push_back(p.prefix());
      if (p.next() == 0) break;
    }
    EXPECT_TRUE(p.end) << c.path;
    EXPECT_EQ(comps, c.components) << c.path;
    EXPECT_EQ(prefixes, c.prefixes) << c.path;
    // Calling next() again at the end is allowed and keeps returning 0.
    EXPECT_EQ(p.next(), 0) << c.path;
  }
}

TEST(PathParserTest, InitFromARangeCopiesOnlyThatRange) {
  const char full[] = "/a/b/$$";
  PathParser p;
  // The end pointer is exclusive: full + 4 is the slash after "b", so the "$$" behind it must not
  // show up as a component.
  p.init(full, full + 4);  // "/a/b"
  std::vector<std::string> comps;
  for (; !p.end; p.next()) comps.push_back(p.component());
  EXPECT_EQ(comps, (std::vector<std::string>{"", "a", "b"}));
  EXPECT_STREQ(full, "/a/b/$$");  // the caller's text is not cut
}

// Gives each test its own tree and mount, installed as the global device root, so names from one
// test cannot clash with those of the next.
class NameTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = std::make_shared<vnode>();
    devroot = std::make_shared<Entry>("devvp", nullptr, dev);
    // The back pointer is raw while the entry holds the vnode by shared_ptr, so the two do not
    // keep each other alive.
    dev->v_entry = devroot.get();
    fuse_set_devroot(devroot);
    vnode_create_params params{};
    params.vnfs_mp = &mnt;
    params.vnfs_vtype = VDIR;
    // Marks this vnode as the root of the volume; vnode_isvroot answers true for it and false for
    // the files made below it.
    params.vnfs_markroot = 1;
    ASSERT_EQ(vnode_create(VNCREATE_FLAVOR, sizeof params, &params, &root), 0);
  }
  // Both references must go, the global one and the fixture's own, for the tree to be released.
  // Vnode pointers taken during the test are not to be used after this.
  void TearDown() override {
    fuse_set_devroot(nullptr);
    devroot.reset();
  }

  // Builds the name record as a lookup would: parent is the full path of the directory, name the
  // last component alone. Returns the raw error code, so tests of refusals call this and not
  // make().
  errno_t create(const std::string& parent, const std::string& name, int type, vnode_t* vpp) {
    // Copies, because the record takes pointers to writable characters.
    std::string pbuf = parent, nbuf = name;
    componentname cn{};
    cn.cn_nameiop = CREATE;
    cn.cn_flags = MAKEENTRY;
    cn.cn_pnbuf = pbuf.data();
    // The path length counts the terminator and the name length does not: "/d1" gives 4, "old"
    // gives 3.
    cn.cn_pnlen = static_cast<int32_t>(pbuf.size() + 1);
    cn.cn_nameptr = nbuf.data();
    cn.cn_namelen = static_cast<int32_t>(nbuf.size());
    vnode_create_params params{};
    params.vnfs_mp = &mnt;
    params.vnfs_vtype = type;
    params.vnfs_fsnode = &mnt;  // any non-null node
    params.vnfs_cnp = &cn;
    return vnode_create(VNCREATE_FLAVOR, sizeof params, &params, vpp);
  }
  // For creations that must succeed. A failure is recorded but does not stop the test, and the
  // caller then gets null. The tree owns the vnode returned.
  vnode_t make(const std::string& parent, const std::string& name, int type = VREG) {
    vnode_t vp = nullptr;
    EXPECT_EQ(create(parent, name, type, &vp), 0) << parent << " " << name;
    return vp;
  }
  static std::string path(vnode_t vp) {
    // Room for 4096 characters and the terminator. The deepest path in these tests, 400 levels,
    // has 10*7 + 90*8 + 300*9 = 3490.
    char buf[4097];
    int len = sizeof buf;
    if (vn_getpath(vp, buf, &len) != 0) return "<error>";
    return buf;
  }
  // The entry of a fully cached path, or null.
  std::shared_ptr<Entry> lookup(const char* p) {
    // find_entry walks the shared tree, so the lock is held around it. The shared_ptr it returns
    // keeps the entry alive after the unlock.
    pthread_mutex_lock(&devroot_mtx);
    PathParser parser(p);
    auto e = find_entry(devroot, parser);
    pthread_mutex_unlock(&devroot_mtx);
    // find_entry also returns an ancestor when only part of the path is cached. Only a parser that
    // has used up every component means a full match.
    return parser.end ? e : nullptr;
  }

  struct mount mnt {};
  std::shared_ptr<Entry> devroot;
  vnode_t root = nullptr;
};

TEST_F(NameTree, FindEntryStopsAtTheDeepestCachedEntry) {
  vnode_t a = make("/", "a", VDIR);
  PathParser p("/a/b/c");
  pthread_mutex_lock(&devroot_mtx);
  auto e = find_entry(devroot, p);
  pthread_mutex_unlock(&devroot_mtx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->vnode.get(), a);
  // The parser is left on the first component not found, so a caller can go on creating from
  // there: "b" is current and "/a" is the part already matched.
  EXPECT_FALSE(p.end);
  EXPECT_STREQ(p.component(), "b");
  EXPECT_EQ(p.prefix(), "/a");
  PathParser none;
  EXPECT_EQ(find_entry(nullptr, none), nullptr);
}

TEST_F(NameTree, LookupIgnoresCaseAndASecondNameDifferingInCaseIsRefused) {
  vnode_t alpha = make("/", "Alpha", VDIR);
  vnode_t beta = make("/Alpha", "Beta");
  for (const char* p : {"/Alpha", "/ALPHA", "/alpha"}) {
    auto e = lookup(p);
    ASSERT_TRUE(e) << p;
    EXPECT_EQ(e->vnode.get(), alpha) << p;
  }
  ASSERT_TRUE(lookup("/aLpHa/BETA"));
  EXPECT_EQ(lookup("/aLpHa/BETA")->vnode.get(), beta);

  // A non-null start value shows that a refused create sets the output to null.
  vnode_t second = reinterpret_cast<vnode_t>(0x1);
  // 17 is EEXIST. The clash is found without regard to case, just as the lookups above are.
  EXPECT_EQ(create("/", "aLPHA", VDIR, &second), 17);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(lookup("/alpha")->vnode.get(), alpha);
  // The spelling of the first create is kept; neither the lookups nor the refused create changed
  // it.
  EXPECT_EQ(path(alpha), "/Alpha");
  // Names that differ in more than case live side by side.
  vnode_t alphas = make("/", "Alphas");
  EXPECT_NE(alphas, alpha);
  EXPECT_EQ(path(alphas), "/Alphas");
}

TEST_F(NameTree, CreateRefusesMissingParentsAndBadRecords) {
  vnode_t vp = reinterpret_cast<vnode_t>(0x1);
  // 2 is ENOENT: missing parent directories are not created on the way.
  EXPECT_EQ(create("/nowhere", "f", VREG, &vp), 2);
  EXPECT_EQ(vp, nullptr);
  // 22 is EINVAL, expected for missing parameters, for a missing output pointer and for a name
  // record without buffers.
  EXPECT_EQ(vnode_create(0, 0, nullptr, &vp), 22);
  vnode_create_params params{};
  EXPECT_EQ(vnode_create(0, 0, &params, nullptr), 22);
  componentname cn{};  // no path, no name
  params.vnfs_cnp = &cn;
  EXPECT_EQ(vnode_create(0, 0, &params, &vp), 22);
}

TEST_F(NameTree, CreatedVnodesCarryTheirRecord) {
  vnode_t d = make("/", "d", VDIR);
  vnode_t f = make("/d", "f", VREG);
  vnode_t l = make("/d", "l", VLNK);
  EXPECT_TRUE(vnode_isvroot(root));
  EXPECT_TRUE(vnode_isdir(root));
  EXPECT_TRUE(vnode_isdir(d));
  EXPECT_TRUE(vnode_isreg(f));
  EXPECT_FALSE(vnode_isdir(f));
  EXPECT_TRUE(vnode_islnk(l));
  EXPECT_FALSE(vnode_isvroot(f));
  EXPECT_EQ(vnode_mount(f), &mnt);
  EXPECT_EQ(vnode_fsnode(f), &mnt);
  // Null is a valid question here: the type test answers 0 and the node getter null.
  EXPECT_EQ(vnode_isreg(nullptr), 0);
  EXPECT_EQ(vnode_fsnode(nullptr), nullptr);
}

// The length argument goes in as the buffer size and comes out as the bytes used, terminator
// included.
TEST_F(NameTree, GetpathNeedsRoomForTheTerminator) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  int len = sizeof buf;
  ASSERT_EQ(vn_getpath(root, buf, &len), 0);
  EXPECT_EQ(len, 2);
  // The whole buffer is compared, because the bytes behind the path must be zeroed too and none of
  // the '#' may remain.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("/\0\0\0\0\0\0\0", 8));

  vnode_t f = make("/", "abc");  // "/abc": 4 characters
  std::memset(buf, '#', sizeof buf);
  // Four bytes hold "/abc" but not its terminator, so the call fails with 12 (ENOMEM) and leaves
  // length and buffer as they were. Five bytes are just enough.
  len = 4;
  EXPECT_EQ(vn_getpath(f, buf, &len), 12);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(buf[0], '#');
  len = 5;
  ASSERT_EQ(vn_getpath(f, buf, &len), 0);
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(buf, "/abc");
  EXPECT_EQ(vn_getpath(nullptr, buf, &len), 22);
  EXPECT_EQ(vn_getpath(f, buf, nullptr), 22);
}

TEST_F(NameTree, PathsOfDeepTrees) {
  std::string parent = "/";
  std::string expect;
  vnode_t deepest = nullptr;
  std::vector<std::pair<vnode_t, std::string>> samples;
  for (int i = 0; i < 400; ++i) {
    std::string name = "level" + std::to_string(i);
    deepest = make(parent, name, VDIR);
    ASSERT_NE(deepest, nullptr) << i;
    expect += "/" + name;
    parent = expect;
    // Keeps levels 0, 97, 194, 291 and 388, to check that vnodes in the middle of the chain still
    // give their own path.
    if (i % 97 == 0) samples.emplace_back(deepest, expect);
  }
  EXPECT_EQ(path(deepest), expect);
  for (auto& [vp, p] : samples) EXPECT_EQ(path(vp), p);
  auto e = lookup(expect.c_str());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->vnode.get(), deepest);
  // Too long for the buffer: refused, not cut.
  char small[64];
  int len = sizeof small;
  EXPECT_EQ(vn_getpath(deepest, small, &len), 12);
}

TEST_F(NameTree, RecycleRemovesTheEntryAndItsSubtree) {
  make("/", "d", VDIR);
  make("/d", "x");
  vnode_t y = make("/d", "y", VDIR);
  make("/d/y", "z");
  // The shared_ptr from lookup dies with this statement, so the weak_ptr watches the entry without
  // keeping it. It expires once the tree lets go.
  std::weak_ptr<Entry> z_entry = lookup("/d/y/z");
  ASSERT_FALSE(z_entry.expired());

  // vnode_recycle is called with devroot_mtx already held; the lock is the caller's task.
  pthread_mutex_lock(&devroot_mtx);
  EXPECT_EQ(vnode_recycle(y), 0);
  pthread_mutex_unlock(&devroot_mtx);

  EXPECT_FALSE(lookup("/d/y"));
  EXPECT_TRUE(z_entry.expired());  // the subtree and its vnodes are gone
  EXPECT_TRUE(lookup("/d/x"));
  EXPECT_NE(kif_test::log_text().find("vnode_recycle : remove /d/y's node"), std::string::npos);
  // A later lookup of the path creates a fresh vnode.
  EXPECT_NE(make("/d", "y", VDIR), nullptr);
  EXPECT_EQ(vnode_recycle(nullptr), 22);
}

TEST_F(NameTree, RecycleOfAStaleVnodeLeavesTheTreeAlone) {
  make("/", "d", VDIR);
  vnode_t old_vp = make("/d", "f");
  // Holding the entry keeps old_vp valid after its removal. It also stops the new vnode below from
  // getting the same address, which would make the comparison meaningless.
  std::shared_ptr<Entry> held = lookup("/d/f");  // as an operation in flight would

  pthread_mutex_lock(&devroot_mtx);
  EXPECT_EQ(vnode_recycle(old_vp), 0);
  EXPECT_EQ(vnode_recycle(old_vp), 0);  // already removed
  pthread_mutex_unlock(&devroot_mtx);
  EXPECT_TRUE(vnode_isreg(old_vp));  // still alive while held

  vnode_t new_vp = make("/d", "f");
  ASSERT_NE(new_vp, old_vp);
  pthread_mutex_lock(&devroot_mtx);
  // Recycling has to compare the vnode and not just the name, or this call would remove new_vp,
  // which now sits at /d/f.
  EXPECT_EQ(vnode_recycle(old_vp), 0);  // the name now names another vnode
  pthread_mutex_unlock(&devroot_mtx);
  ASSERT_TRUE(lookup("/d/f"));
  EXPECT_EQ(lookup("/d/f")->vnode.get(), new_vp);

  std::string log = kif_test::log_text();
  EXPECT_NE(log.find("node is already removed"), std::string::npos);
  EXPECT_NE(log.find("node is already replaced"), std::string::npos);
}

TEST_F(NameTree, UpdateIdentityRenamesAndMoves) {
  struct Case {
    const char* what;
    const char* name;
    // 0 takes the whole string; 3 cuts "newXYZ" to "new".
    int namelen;
    int flags;
    // When false, a null parent is passed and the vnode stays in its directory.
    bool to_d2;
    std::string path;
  };
  // The flags decide which arguments count: the "move" row passes a name without
  // VNODE_UPDATE_NAME, and the old name must survive. "OLD" over "old" must not be taken for a
  // clash with the entry itself.
  const Case cases[] = {
      {"rename in place", "new", 0, VNODE_UPDATE_NAME, false, "/d1/new"},
      {"name cut by its length", "newXYZ", 3, VNODE_UPDATE_NAME, false, "/d1/new"},
      {"case only", "OLD", 0, VNODE_UPDATE_NAME, false, "/d1/OLD"},
      {"move", "ignored", 0, VNODE_UPDATE_PARENT, true, "/d2/old"},
      {"move and rename", "new", 0, VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME, true, "/d2/new"},
  };
  for (const Case& c : cases) {
    vnode_t d1 = make("/", "d1", VDIR);
    vnode_t d2 = make("/", "d2", VDIR);
    vnode_t vp = make("/d1", "old", VDIR);
    vnode_t child = make("/d1/old", "c");
    vnode_update_identity(vp, c.to_d2 ? d2 : nullptr, c.name, c.namelen, 0, c.flags);
    EXPECT_EQ(path(vp), c.path) << c.what;
    // The child is never touched, yet its path must follow the renamed directory.
    EXPECT_EQ(path(child), c.path + "/c") << c.what;
    auto e = lookup(c.path.c_str());
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->vnode.get(), vp) << c.what;
    pthread_mutex_lock(&devroot_mtx);
    // Removing both directories takes everything below them along, so the next case can create the
    // same names again.
    vnode_recycle(d1);
    vnode_recycle(d2);
    pthread_mutex_unlock(&devroot_mtx);
  }
}

TEST_F(NameTree, UpdateIdentityOntoAnExistingNameKeepsBoth) {
  make("/", "d", VDIR);
  vnode_t a = make("/d", "a");
  vnode_t b = make("/d", "b");
  // "B" clashes with "b" because names are compared without case. The refusal is seen in the
  // unchanged paths and in the log.
  vnode_update_identity(a, nullptr, "B", 0, 0, VNODE_UPDATE_NAME);
  EXPECT_EQ(path(a), "/d/a");
  EXPECT_EQ(path(b), "/d/b");
  EXPECT_EQ(lookup("/d/b")->vnode.get(), b);
  EXPECT_NE(kif_test::log_text().find("Oops! B exists!"), std::string::npos);
}

struct Visit {
  std::vector<vnode_t> order;
  // Starts true; a single callback that manages to take the lock clears it.
  bool lock_held = true;
  bool recycle_files = false;
};

int visit(vnode_t vp, void* arg) {
  auto* v = static_cast<Visit*>(arg);
  v->order.push_back(vp);
  // A trylock that returns 0 has taken the mutex, so the walk was not holding it and it must be
  // released again. The flag means something only while no other thread uses the tree.
  if (pthread_mutex_trylock(&devroot_mtx) == 0) {
    v->lock_held = false;
    pthread_mutex_unlock(&devroot_mtx);
  }
  // Needs no locking of its own, since the walk holds devroot_mtx during the callback.
  if (v->recycle_files && vnode_isreg(vp)) vnode_recycle(vp);
  return 0;
}

TEST_F(NameTree, IterateVisitsEveryVnodeOnceChildrenFirst) {
  make("/", "a", VDIR);
  make("/a", "f1");
  make("/a", "b", VDIR);
  make("/a/b", "f2");
  make("/a/b", "f3");
  make("/", "g");
  Visit v;
  ASSERT_EQ(vnode_iterate(&mnt, 0x100, visit, &v), 0);
  EXPECT_TRUE(v.lock_held);
  ASSERT_EQ(v.order.size(), 7u);  // the volume root and six below it; not devvp
  std::map<vnode_t, size_t> pos;
  // emplace reports false for a key already present, so a vnode visited twice fails here.
  for (size_t i = 0; i < v.order.size(); ++i) EXPECT_TRUE(pos.emplace(v.order[i], i).second);
  EXPECT_EQ(v.order.back(), root);
  for (const char* p : {"/a/f1", "/a/b", "/a/b/f2", "/a/b/f3", "/g", "/a"}) {
    auto e = lookup(p);
    ASSERT_TRUE(e) << p;
    auto parent = e->parent.lock();
    // Only children before their parent is required; the order among siblings is left open.
    EXPECT_LT(pos[e->vnode.get()], pos[parent->vnode.get()]) << p;
  }
  EXPECT_EQ(vnode_iterate(nullptr, 0, visit, &v), 22);
  EXPECT_EQ(vnode_iterate(&mnt, 0, nullptr, &v), 22);
}

TEST_F(NameTree, IterateSurvivesACallbackThatRecyclesWhatItGets) {
  make("/", "a", VDIR);
  for (int i = 0; i < 50; ++i) make("/a", "f" + std::to_string(i));
  make("/a", "b", VDIR);
  for (int i = 0; i < 50; ++i) make("/a/b", "g" + std::to_string(i));
  Visit v;
  v.recycle_files = true;
  ASSERT_EQ(vnode_iterate(&mnt, 0x100, visit, &v), 0);
  // The volume root, a, b and 2 * 50 files make 103, so recycling during the walk skips nothing.
  // The second walk finds just the 3 directories.
  EXPECT_EQ(v.order.size(), 103u);
  EXPECT_FALSE(lookup("/a/f0"));
  EXPECT_FALSE(lookup("/a/b/g49"));
  EXPECT_TRUE(lookup("/a/b"));
  Visit again;
  ASSERT_EQ(vnode_iterate(&mnt, 0x100, visit, &again), 0);
  EXPECT_EQ(again.order.size(), 3u);
}

// Walks follow each folder's list of children, which must stay the folder's
// map through creation, recycling (first, last and middle places), renames,
// moves and a move refused onto a name already there.
TEST_F(NameTree, WalksFollowEveryChangeOfTheTree) {
  vnode_t a = make("/", "a", VDIR);
  vnode_t b = make("/", "b", VDIR);
  std::map<std::string, vnode_t> alive;
  for (int i = 0; i < 20; ++i) alive["/a/f" + std::to_string(i)] = make("/a", "f" + std::to_string(i));
  alive["/b/f5"] = make("/b", "f5");
  // The pointer is dropped from the map as well, because the vnode may be gone after recycling.
  auto drop = [&](const std::string& p) {
    pthread_mutex_lock(&devroot_mtx);
    vnode_recycle(alive.at(p));
    pthread_mutex_unlock(&devroot_mtx);
    alive.erase(p);
  };
  // Changes only the expectation; the tree itself was changed by the call before it.
  auto moved = [&](const std::string& from, const std::string& to) {
    alive[to] = alive.at(from);
    alive.erase(from);
  };
  drop("/a/f0");
  drop("/a/f19");
  drop("/a/f7");
  vnode_update_identity(alive.at("/a/f3"), nullptr, "g3", 0, 0, VNODE_UPDATE_NAME);
  moved("/a/f3", "/a/g3");
  vnode_update_identity(alive.at("/a/f4"), b, "f4", 0, 0, VNODE_UPDATE_PARENT);
  moved("/a/f4", "/b/f4");
  // "F5" meets /b/f5, so no moved() follows and /a/f5 is expected to stay.
  vnode_update_identity(alive.at("/a/f5"), b, "F5", 0, 0, VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME);  // refused
  drop("/b/f4");

  for (const auto& [p, vp] : alive) EXPECT_EQ(path(vp), p);
  Visit v;
  ASSERT_EQ(vnode_iterate(&mnt, 0, visit, &v), 0);
  // A multiset, so that a vnode visited twice does not go unnoticed. 21 files less 4 dropped, plus
  // 3 directories, makes 20 visits.
  std::multiset<vnode_t> expected = {root, a, b};
  for (const auto& kv : alive) expected.insert(kv.second);
  EXPECT_EQ(std::multiset<vnode_t>(v.order.begin(), v.order.end()), expected);
  for (const char* dir : {"/", "/a", "/b"}) {
    auto e = lookup(dir);
    ASSERT_TRUE(e) << dir;
    const std::vector<Entry*>& list = e->children.list();
    // Each child stores its index in the list as slot. Equal sizes, together with every child of
    // the map found at its own slot, leave no room for a stale or doubled list entry.
    EXPECT_EQ(list.size(), e->children.size()) << dir;
    for (const auto& [name, child] : e->children) {
      ASSERT_LT(child->slot, list.size()) << dir << "/" << name;
      EXPECT_EQ(list[child->slot], child.get()) << dir << "/" << name;
    }
  }
}

TEST_F(NameTree, ConcurrentCreatorsAndWalkers) {
  constexpr int kThreads = 4, kFiles = 150;
  for (int t = 0; t < kThreads; ++t) make("/", "t" + std::to_string(t), VDIR);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills its own directory, so names never clash and only the tree and its lock are
    // shared.
    threads.emplace_back([this, t] {
      std::string dir = "/t" + std::to_string(t);
      for (int i = 0; i < kFiles; ++i) {
        vnode_t vp = make(dir, "file" + std::to_string(i));
        if (vp != nullptr) {
          EXPECT_EQ(path(vp), dir + "/file" + std::to_string(i));
        }
      }
    });
  }
  // These walks run against the creators, so their counts vary and are not checked. The exact
  // count is taken after the join: 1 + 4 + 4 * 150 = 605.
  for (int round = 0; round < 20; ++round) {
    Visit v;
    vnode_iterate(&mnt, 0, visit, &v);
  }
  for (auto& th : threads) th.join();
  Visit all;
  vnode_iterate(&mnt, 0, visit, &all);
  EXPECT_EQ(all.order.size(), static_cast<size_t>(1 + kThreads + kThreads * kFiles));
}

TEST_F(NameTree, RefLogsThePathAndChangesNothing) {
  vnode_t f = make("/", "keep");
  // The tree entry keeps a vnode alive, so a reference and its release must leave the name in
  // place.
  EXPECT_EQ(vnode_ref(f), 0);
  vnode_rele(f);
  EXPECT_EQ(vnode_ref(nullptr), 22);
  EXPECT_EQ(path(f), "/keep");
  EXPECT_NE(kif_test::log_text().find("vnode_ref :/keep"), std::string::npos);
}

}  // namespace
