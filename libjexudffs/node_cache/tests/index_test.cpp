// The unique-id and name trees of a folder: balance, order, duplicates,
// deletion, the search for the next key, and add_child with inactive
// namesakes.
#include <algorithm>
#include <cerrno>
#include <random>
#include <set>

#include "node_fixture.h"

using node_test::Volume;

namespace {

// Height and order of a unique-id tree; -1 when it is not an AVL tree.
int check_uid_tree(kvxudfsr_cache_node* n, uint64_t lo, uint64_t hi, size_t* count) {
  if (!n) return 0;
  if (n->unique_id < lo || n->unique_id > hi) return -1;
  const int l = check_uid_tree(n->avl_left, lo, n->unique_id ? n->unique_id - 1 : 0, count);
  const int r = check_uid_tree(n->avl_right, n->unique_id + 1, hi, count);
  if (l < 0 || r < 0 || l - r > 1 || r - l > 1 || n->avl_height != 1 + std::max(l, r)) return -1;
  ++*count;
  return 1 + std::max(l, r);
}

int check_name_tree(kvxudfsr_cache_node* n, size_t* count) {
  if (!n) return 0;
  const int l = check_name_tree(n->name_left, count), r = check_name_tree(n->name_right, count);
  if (l < 0 || r < 0 || l - r > 1 || r - l > 1 || n->name_height != 1 + std::max(l, r)) return -1;
  if (n->name_left && strcasecmp(n->name_left->name_key, n->name_key) >= 0) return -1;
  if (n->name_right && strcasecmp(n->name_right->name_key, n->name_key) <= 0) return -1;
  ++*count;
  return 1 + std::max(l, r);
}

// Bare children of a folder for the tree operations.
struct Folder {
  Volume v;
  kvxudfsr_cache_node* dir = v.make(v.root(), "dir", true);
  std::vector<kvxudfsr_cache_node*> kids;
  kvxudfsr_cache_node* kid(const std::string& name) {
    auto* n = kvxudfsr_cache_alloc_node(v.mp(), dir, const_cast<char*>(name.c_str()), 0, 0, 0, KVXUDFSR_NODE_TYPE_UDF);
    kids.push_back(n);
    return n;
  }
  ~Folder() {
    for (auto* n : kids) kvxudfsr_cache_free_node(n);
    dir->avl_root = nullptr;
    TAILQ_INIT(&dir->avl_all_list);
  }
};

TEST(UniqueIdTree, AscendingInsertGivesAPerfectTree) {
  Folder f;
  kvxudfsr_cache_node* root = nullptr;
  for (uint64_t k = 1; k <= 7; ++k) root = kvxudfsr_avl_insert(f.dir, root, f.kid("n" + std::to_string(k)), k, 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->unique_id, 4u);
  EXPECT_EQ(root->avl_height, 3);
  f.dir->avl_root = root;
}

TEST(UniqueIdTree, RandomInsertsAndDeletesStayBalancedAndOrdered) {
  Folder f;
  std::mt19937 rng(7);
  std::vector<uint64_t> keys(2000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = 16 + i * 3;
  std::shuffle(keys.begin(), keys.end(), rng);
  kvxudfsr_cache_node* root = nullptr;
  for (uint64_t k : keys) root = kvxudfsr_avl_insert(f.dir, root, f.kid("x"), k, 1);
  std::set<uint64_t> present(keys.begin(), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < 1200; ++i) {
    root = kvxudfsr_avl_delete(f.dir, root, keys[i]);
    present.erase(keys[i]);
    if (i % 100 == 0) {
      size_t count = 0;
      ASSERT_GE(check_uid_tree(root, 0, UINT64_MAX, &count), 0) << "after " << i;
      ASSERT_EQ(count, present.size());
    }
  }
  // The all-list holds what is left, ascending.
  std::vector<uint64_t> listed;
  for (auto* n = TAILQ_FIRST(&f.dir->avl_all_list); n; n = TAILQ_NEXT(n, alist)) listed.push_back(n->unique_id);
  EXPECT_EQ(listed, std::vector<uint64_t>(present.begin(), present.end()));
  for (uint64_t k : present) EXPECT_EQ(kvxudfsr_avl_check_search(root, k), 1);
  f.dir->avl_root = root;
}

TEST(UniqueIdTree, DuplicatesAndTheNextSwitch) {
  Folder f;
  kvxudfsr_cache_node* root = nullptr;
  for (uint64_t k : {20, 30, 40}) root = kvxudfsr_avl_insert(f.dir, root, f.kid("k"), k, 1);
  kvxudfsr_cache_node* dup = f.kid("dup");
  root = kvxudfsr_avl_insert(f.dir, root, dup, 30, 1);
  size_t count = 0;
  check_uid_tree(root, 0, UINT64_MAX, &count);
  EXPECT_EQ(count, 3u);  // the duplicate is on the list only
  EXPECT_EQ(TAILQ_NEXT(TAILQ_FIRST(&f.dir->avl_all_list), alist), dup);  // the newest first among equals
  // Next switch: the all-list successor of the last node passed below the root.
  kvxudfsr_cache_node* hit = kvxudfsr_avl_search(root, 25, 1, nullptr);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit, dup);
  EXPECT_EQ(kvxudfsr_avl_search(root, 35, 1, nullptr), nullptr);  // ended at 40, which has no successor
  EXPECT_EQ(kvxudfsr_avl_search(root, 45, 1, nullptr), nullptr);  // greater than every key
  EXPECT_EQ(kvxudfsr_avl_search(root, 35, 0, nullptr), nullptr);
  // Deleting an absent key changes nothing.
  EXPECT_EQ(kvxudfsr_avl_delete(f.dir, root, 99), root);
  EXPECT_EQ(kvxudfsr_avl_delete(f.dir, nullptr, 20), nullptr);
  f.dir->avl_root = root;
}

TEST(NameTree, CaseInsensitiveSearchInsertAndDelete) {
  Volume v;
  kvxudfsr_cache_node* dir = v.make(v.root(), "dir", true);
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("File" + std::to_string(i * 7919 % 1000));
  for (const auto& n : names) ASSERT_NE(v.make(dir, n), nullptr);
  size_t count = 0;
  ASSERT_GE(check_name_tree(dir->name_avl_root, &count), 0);
  EXPECT_EQ(count, names.size());
  {
    pthread_mutex_lock(&v.mp()->name_index_mutex);
    kvxudfsr_cache_node* hit = kvxudfsr_name_avl_search(dir->name_avl_root, "FILE77", nullptr);
    pthread_mutex_unlock(&v.mp()->name_index_mutex);
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->vfs_name, "File77");
  }
  // A node whose name another node holds in the tree is not deleted.
  auto* other = kvxudfsr_cache_alloc_node(v.mp(), dir, const_cast<char*>("file77"), 0, 0, 0, KVXUDFSR_NODE_TYPE_UDF);
  kvxudfsr_cache_node* root = dir->name_avl_root;
  EXPECT_EQ(kvxudfsr_name_avl_delete(dir, root, other, "file77", &root), ENOENT);
  EXPECT_EQ(root, dir->name_avl_root);
  EXPECT_EQ(kvxudfsr_name_avl_delete(dir, root, other, "nothere", &root), ENOENT);
  kvxudfsr_cache_node* none = nullptr;
  EXPECT_EQ(kvxudfsr_name_avl_delete(dir, nullptr, other, "x", &none), EINVAL);
  kvxudfsr_cache_free_node(other);
  // A direct insert of a namesake leaves the tree alone and lists the node.
  auto* twin = kvxudfsr_cache_alloc_node(v.mp(), dir, const_cast<char*>("FILE77"), 0, 0, 0, KVXUDFSR_NODE_TYPE_UDF);
  root = kvxudfsr_name_avl_insert(dir, dir->name_avl_root, twin, twin->vfs_name, 1);
  EXPECT_EQ(root, dir->name_avl_root);
  EXPECT_EQ(TAILQ_LAST(&dir->name_alist, kvxudfsr_node_list_head), twin);
  kvxudfsr_avl_pop_name_alist(dir, twin);
  kvxudfsr_cache_free_node(twin);
}

TEST(AddChild, InactiveNamesakeMovesToTheInactiveList) {
  Volume v;
  kvxudfsr_cache_node* old = v.make(v.root(), "Report.txt");
  ASSERT_EQ(kvxudfsr_cache_inactivate_node(old, 1), 0);
  EXPECT_EQ(kvxudfsr_cache_unique_filename(v.root()->name_avl_root, "report.TXT"), 1);
  kvxudfsr_cache_node* fresh = v.make(v.root(), "REPORT.txt");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(TAILQ_FIRST(&v.root()->inactive_list), old);
  kvxudfsr_cache_node* found = kvxudfsr_cache_get_node_by_name(v.mp(), v.root(), "report.txt");
  EXPECT_EQ(found, fresh);
  kvxudfsr_cache_unlock_node(found);
  // Both keep their unique-id places until the clean-up frees the old one.
  EXPECT_EQ(kvxudfsr_avl_check_search(v.root()->avl_root, old->unique_id), 1);
  const uint64_t old_id = old->unique_id;
  EXPECT_EQ(kvxudfsr_cache_clean_up_inactive_node(v.root()), 0);
  EXPECT_TRUE(TAILQ_EMPTY(&v.root()->inactive_list));
  EXPECT_EQ(kvxudfsr_avl_check_search(v.root()->avl_root, old_id), 0);
  EXPECT_EQ(kvxudfsr_cache_nchildren_uniqueid(v.root()), 1u);
}

TEST(HashKey, XmlNamesAndCrc) {
  EXPECT_EQ(kvxudfsr_cache_get_hash_key("a.xml", 5), 0u);
  EXPECT_EQ(kvxudfsr_cache_get_hash_key("DATA.XmL", 8), 0u);
  EXPECT_NE(kvxudfsr_cache_get_hash_key(".XML", 4), 0u);
  // Letters fold before the CRC.
  EXPECT_EQ(kvxudfsr_cache_get_hash_key("ABC", 3), kvxudfsr_cache_get_hash_key("abc", 3));
  EXPECT_NE(kvxudfsr_cache_get_hash_key("abc", 3), kvxudfsr_cache_get_hash_key("abd", 3));
}

}  // namespace

// Nodes come from slabs: a fresh one and one given back and taken again must
// both start with every field the allocation does not set still zero.
TEST(NodePool, FreshAndReusedNodesStartZeroed) {
  Volume v;
  constexpr int kNodes = 600;  // more than one slab
  for (int round = 0; round < 2; ++round) {
    std::vector<kvxudfsr_cache_node*> nodes;
    for (int i = 0; i < kNodes; ++i) {
      char name[] = "n";
      auto* n = kvxudfsr_cache_alloc_node(v.mp(), v.root(), name, 0, 0, 0, 0);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->unique_id, 0u) << "round " << round << " node " << i;
      EXPECT_EQ(n->status, 0u) << "round " << round << " node " << i;
      EXPECT_EQ(n->avl_left, nullptr);
      EXPECT_EQ(n->parity_info, nullptr);
      const uint64_t inf_len = n->udf_data->efe.inf_len;  // a packed field: no reference to it
      EXPECT_EQ(inf_len, 0u);
      EXPECT_EQ(n->udf_data->raw_name, nullptr);
      // Leave marks for the next round to find if reuse were not cleared.
      n->unique_id = 0xDEADBEEFu + i;
      n->status = 7;
      n->udf_data->efe.inf_len = 12345;
      nodes.push_back(n);
    }
    for (auto* n : nodes) kvxudfsr_cache_free_node(n);
  }
}
