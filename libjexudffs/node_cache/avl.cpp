// The two child indexes of a folder: an AVL tree by unique id and an AVL
// tree by name (ASCII case ignored). Both rebalance from an explicit search
// path threaded through the nodes instead of parent pointers or recursion;
// next to each tree a list holds every child given to it, duplicates
// included.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;
using Path = struct kvxudfsr_avl_path;

// Keeps a folder's children in two AVL trees that share one set of templates; the two traits
// structs supply the key comparison and the node fields of each tree. A descent pushes the nodes
// it passes onto a path together with the direction taken, the change is made at the end of the
// path, and rebalance pops the nodes again from the bottom up. The links live inside the nodes, so
// a node can be on one path per tree at a time, and calls that use a path need the tree to
// themselves. Insert and delete hand back a root that the caller must store.
struct UidTree {
  using Key = uint64_t;
  static Node*& left(Node* n) { return n->avl_left; }
  static Node*& right(Node* n) { return n->avl_right; }
  static int32_t& height(Node* n) { return n->avl_height; }
  static uint8_t& dir(Node* n) { return n->avl_dir; }
  static int compare(Key k, const Node* n) { return k < n->unique_id ? -1 : (k > n->unique_id ? 1 : 0); }
  static void append(Path* p, Node* n) { TAILQ_INSERT_TAIL(p, n, uid_search_link); }
  static void remove(Path* p, Node* n) { TAILQ_REMOVE(p, n, uid_search_link); }
  static Node* next(Node* n) { return TAILQ_NEXT(n, uid_search_link); }
};

// The same set of accessors for the name tree, on separate fields, so one node can stand in both
// trees. A node without a key compares as an empty name.
struct NameTree {
  using Key = const char*;
  static Node*& left(Node* n) { return n->name_left; }
  static Node*& right(Node* n) { return n->name_right; }
  static int32_t& height(Node* n) { return n->name_height; }
  static uint8_t& dir(Node* n) { return n->name_dir; }
  static int compare(Key k, const Node* n) { return strcasecmp(k, n->name_key ? n->name_key : ""); }
  static void append(Path* p, Node* n) { TAILQ_INSERT_TAIL(p, n, name_search_link); }
  static void remove(Path* p, Node* n) { TAILQ_REMOVE(p, n, name_search_link); }
  static Node* next(Node* n) { return TAILQ_NEXT(n, name_search_link); }
};

// An empty subtree has height 0 and a leaf height 1.
template <class T>
int32_t height_of(Node* n) {
  return n ? T::height(n) : 0;
}

// Works from the stored heights of the two children, so those must be correct first; that is why
// updates run from the bottom up.
template <class T>
int32_t computed_height(Node* n) {
  const int32_t l = height_of<T>(T::left(n)), r = height_of<T>(T::right(n));
  return 1 + (l > r ? l : r);
}

// Left height minus right height: positive leans left, negative leans right, and a value beyond 1
// either way calls for a rotation.
template <class T>
int32_t balance_of(Node* n) {
  return n ? height_of<T>(T::left(n)) - height_of<T>(T::right(n)) : 0;
}

// The direction is kept in the node itself, 0 for left and 1 for right, and stays there when the
// node is moved from one path to another.
template <class T>
void push(Path* p, Node* n, uint8_t d) {
  T::dir(n) = d;
  T::append(p, n);
}

template <class T>
Node* pop(Path* p) {
  Node* n = TAILQ_LAST(p, kvxudfsr_avl_path);
  if (n) T::remove(p, n);
  return n;
}

// A path usually lives on the caller's stack and its first node's link points into it, so the
// nodes must be taken off before the path goes out of scope.
template <class T>
void clear(Path* p) {
  while (pop<T>(p)) {
  }
}

// Needs a left child. That child becomes the top, and its right subtree, whose keys lie between
// the two, moves over to x. The caller must hang the returned node where x was.
template <class T>
Node* rotate_right(Node* x) {
  Node* l = T::left(x);
  T::left(x) = T::right(l);
  T::right(l) = x;
  // x now stands below l, so its height has to be computed first.
  T::height(x) = computed_height<T>(x);
  T::height(l) = computed_height<T>(l);
  return l;
}

template <class T>
Node* rotate_left(Node* x) {
  Node* r = T::right(x);
  T::right(x) = T::left(r);
  T::left(r) = x;
  T::height(x) = computed_height<T>(x);
  T::height(r) = computed_height<T>(r);
  return r;
}

// Hangs `child` where the path's last node points by its direction byte, or
// makes it the root.
template <class T>
void hang(Path* p, Node*& root, Node* child) {
  Node* parent = TAILQ_LAST(p, kvxudfsr_avl_path);
  if (!parent)
    root = child;
  else if (T::dir(parent) == 1)
    T::right(parent) = child;
  else
    T::left(parent) = child;
}

// Walks up from the deepest changed node. Adding 1, 2, 3 in turn gives node 1 a balance of -2; its
// right child 2 does not lean left, so one left rotation puts 2 on top, and with the path empty it
// becomes the root.
template <class T>
Node* rebalance(Node* root, Path* p) {
  while (Node* x = pop<T>(p)) {
    const int32_t h = computed_height<T>(x);
    const int32_t b = balance_of<T>(x);
    if (b >= -1 && b <= 1) {
      // The subtree is as high as it was before the change, so no ancestor can have lost its
      // balance. The rest of the path is cleared after the loop.
      if (h == T::height(x)) break;  // nothing above changes
      T::height(x) = h;
      continue;
    }
    Node* top;
    if (b > 1) {
      // The inner case takes two rotations: with 3 on top, 1 to its left and 2 to the right of 1,
      // turning 1 left first gives a straight line, and turning 3 right then brings 2 to the top.
      if (balance_of<T>(T::left(x)) < 0) T::left(x) = rotate_left<T>(T::left(x));
      top = rotate_right<T>(x);
    } else {
      if (balance_of<T>(T::right(x)) > 0) T::right(x) = rotate_right<T>(T::right(x));
      top = rotate_left<T>(x);
    }
    // x has been popped, so the last node on the path is now its parent and receives the new top.
    hang<T>(p, root, top);
  }
  clear<T>(p);
  return root;
}

// Descends to `key`, recording the path (the found node included) when a
// path is given. The found node, or null; `last` gets the last node passed.
template <class T>
Node* find(Node* root, typename T::Key key, Path* p, Node** last) {
  Node* n = root;
  Node* prev = nullptr;
  while (n) {
    const int c = T::compare(key, n);
    // A match is recorded with direction 1. Without a path the search writes nothing to the nodes.
    if (p) push<T>(p, n, c < 0 ? 0 : 1);
    prev = n;
    if (c == 0) break;
    n = c < 0 ? T::left(n) : T::right(n);
  }
  if (last) *last = prev;
  return n;
}

// Inserts `node` as a leaf; false when an equal key is in the tree.
template <class T>
bool insert(Node*& root, Node* node, typename T::Key key, Node** existing) {
  // The child links are reset before the search, so the node must not be in the tree already; its
  // subtrees would be lost. It also means that a rejected duplicate is left without children.
  T::left(node) = T::right(node) = nullptr;
  T::height(node) = 1;
  if (!root) {
    root = node;
    return true;
  }
  Path p = TAILQ_HEAD_INITIALIZER(p);
  TAILQ_INIT(&p);
  Node* last = nullptr;
  Node* found = find<T>(root, key, &p, &last);
  if (found) {
    clear<T>(&p);
    *existing = found;
    return false;
  }
  // The search ended at an empty place below last, and its direction byte tells on which side.
  if (T::dir(last) == 1)
    T::right(last) = node;
  else
    T::left(last) = node;
  root = rebalance<T>(root, &p);
  return true;
}

// Removes the tree node with `key`; it is returned (null when absent).
template <class T>
Node* remove(Node*& root, typename T::Key key) {
  Path p = TAILQ_HEAD_INITIALIZER(p);
  TAILQ_INIT(&p);
  Node* x = find<T>(root, key, &p, nullptr);
  if (!x) {
    clear<T>(&p);
    return nullptr;
  }
  // With x off the path, the last node is its parent, which is where the replacement will be hung.
  pop<T>(&p);  // x itself
  // With two children, x is replaced by its successor s, the leftmost node of the right subtree.
  // Deleting 20 with children 10 and 40, where 40 has 30 and 50, lifts 30 into its place. The
  // nodes passed on the way to s are collected in p2.
  if (T::left(x) && T::right(x)) {
    Path p2 = TAILQ_HEAD_INITIALIZER(p2);
    TAILQ_INIT(&p2);
    Node* s = T::right(x);
    while (T::left(s)) {
      push<T>(&p2, s, 0);
      s = T::left(s);
    }
    Node* s_parent = TAILQ_LAST(&p2, kvxudfsr_avl_path);
    // When s is the right child of x itself it keeps its own right subtree; otherwise that subtree
    // fills the place s leaves.
    if (s_parent) {
      T::left(s_parent) = T::right(s);
      T::right(s) = T::right(x);
    }
    T::left(s) = T::left(x);
    // s takes over the height x had, because rebalance stops when a height is unchanged and must
    // compare with what stood at this place before.
    T::height(s) = T::height(x);
    hang<T>(&p, root, s);
    push<T>(&p, s, 1);
    // The order from the top down is kept, so rebalancing starts at the old parent of s, goes up
    // to s and on to the ancestors of x. In the example the path ends with 30, 40.
    while (Node* n = TAILQ_FIRST(&p2)) {
      T::remove(&p2, n);
      T::append(&p, n);
    }
  } else {
    // With one child or none, the child, possibly null, moves up.
    Node* c = T::left(x) ? T::left(x) : T::right(x);
    hang<T>(&p, root, c);
  }
  T::left(x) = T::right(x) = nullptr;
  root = rebalance<T>(root, &p);
  return x;
}

}  // namespace

extern "C" {

// --- Unique-id tree ---------------------------------------------------------------

void kvxudfsr_avl_add_alllist(Node* dir, Node* node, uint64_t key) {
  // Keeps the list in ascending order of unique id, searching from the tail, which is quick when
  // ids grow. An equal id goes in front of those already there: adding 5 to 3, 5, 9 puts the new
  // node right after 3.
  Node* e = TAILQ_LAST(&dir->avl_all_list, kvxudfsr_node_list_head);
  while (e && e->unique_id >= key) e = TAILQ_PREV(e, kvxudfsr_node_list_head, alist);
  if (e)
    TAILQ_INSERT_AFTER(&dir->avl_all_list, e, node, alist);
  else
    TAILQ_INSERT_HEAD(&dir->avl_all_list, node, alist);
}

void kvxudfsr_avl_pop_alllist(Node* dir, Node* node, uint64_t) {
  // A null tqe_prev means the node is not on the list, so a second call does nothing; this is why
  // the links are cleared after the removal.
  if (!node->alist.tqe_prev) return;
  TAILQ_REMOVE(&dir->avl_all_list, node, alist);
  node->alist.tqe_prev = nullptr;
  node->alist.tqe_next = nullptr;
}

void kvxudfsr_avl_add_nlist(Path* path, Node* node, uint8_t dir) { push<UidTree>(path, node, dir); }
Node* kvxudfsr_avl_pop_nlist(Path* path) { return pop<UidTree>(path); }

// Computed from the children, not read from the node's stored height.
int kvxudfsr_avl_get_height(Node* node) { return node ? computed_height<UidTree>(node) : 0; }
int kvxudfsr_avl_get_balance(Node* node) { return balance_of<UidTree>(node); }
int kvxudfsr_avl_check_balance(Node* node) { return balance_of<UidTree>(node); }
Node* kvxudfsr_avl_rotate_right(Node* node) { return rotate_right<UidTree>(node); }
Node* kvxudfsr_avl_rotate_left(Node* node) { return rotate_left<UidTree>(node); }
// Empties the path it is given and returns the root, which may have changed.
Node* kvxudfsr_avl_balance(Node* root, Path* path) { return rebalance<UidTree>(root, path); }

// A node whose id is already taken stays out of the tree but still goes on the all-list, so a
// search by id finds the first holder. Code that deletes by id must therefore check that the
// tree's node is the one it means.
Node* kvxudfsr_avl_insert(Node* dir, Node* root, Node* node, uint64_t key, int reset) {
  node->unique_id = key;
  // This is the index of the node's own children, not the tree it is being put into. A folder that
  // already has children must be added without reset, or its index is lost.
  if (reset) node->avl_root = nullptr;
  Node* existing = nullptr;
  if (!insert<UidTree>(root, node, key, &existing)) {
    KVX_LOG(kWarn, kModFs, "Insert node is Duplicate. name=%s unique_id:%08llX\n", name_of(existing),
            static_cast<unsigned long long>(key));
  }
  kvxudfsr_avl_add_alllist(dir, node, key);
  return root;
}

// Removes whichever node holds the key in the tree and takes that same node off the all-list. If
// the key is absent, the root comes back unchanged.
Node* kvxudfsr_avl_delete(Node* dir, Node* root, uint64_t key) {
  if (!root) {
    KVX_LOG(kErr, kModFs, "root node is null.\n");
    return nullptr;
  }
  Node* x = remove<UidTree>(root, key);
  if (!x) {
    KVX_LOG(kErr, kModFs, "target Unique ID is not found. unique_id=%lld\n", static_cast<long long>(key));
    return root;
  }
  kvxudfsr_avl_pop_alllist(dir, x, key);
  return root;
}

Node* kvxudfsr_avl_search(Node* root, uint64_t key, int next, Path* path) {
  if (!root) {
    KVX_LOG(kInfo, kModFs, "root is null. not found \n");
    return nullptr;
  }
  Node* last = nullptr;
  // Nodes put on a caller's path stay there after the return; the caller has to pop them before
  // using the path links again.
  Node* found = find<UidTree>(root, key, path, &last);
  if (found || !next) return found;
  // Absent: the all-list successor of the last node passed below the root.
  if (last == root) return nullptr;
  return TAILQ_NEXT(last, alist);
}

// The path receives the nodes above the smallest one but not the smallest itself, unlike a search
// by key, which records the match too.
Node* kvxudfsr_avl_search_min(Node* root, Path* path) {
  Node* n = root;
  while (n && n->avl_left) {
    if (path) push<UidTree>(path, n, 0);
    n = n->avl_left;
  }
  return n;
}

int kvxudfsr_avl_check_search(Node* root, uint64_t key) {
  return find<UidTree>(root, key, nullptr, nullptr) ? 1 : 0;
}

void kvxudfsr_avl_display_tree(Node* node, int depth) {
  if (!node) return;
  // Left subtree, node, right subtree: the log shows ascending keys, indented by two dashes per
  // level, so depth 3 gives six.
  kvxudfsr_avl_display_tree(node->avl_left, depth + 1);
  const bool leaf = !node->avl_left && !node->avl_right;
  KVX_LOG(kNoti, kModFs, leaf ? "%.*s%08llX%s leaf[%s]\n" : "%.*s%08llX%s [%s]\n", 2 * depth,
          "------------------------------------------------------------------------------------------------"
          "--------------------------------",
          static_cast<unsigned long long>(node->unique_id), "", name_of(node));
  kvxudfsr_avl_display_tree(node->avl_right, depth + 1);
}

void kvxudfsr_avl_display_balance(Node* dir) {
  // Goes by the list, so duplicates that are not in the tree appear as well, with balance 0.
  for (Node* n = TAILQ_FIRST(&dir->avl_all_list); n; n = TAILQ_NEXT(n, alist))
    KVX_LOG(kNoti, kModFs, "balance=%d name:%llX\n", balance_of<UidTree>(n), static_cast<unsigned long long>(n->unique_id));
}

// --- Name tree ----------------------------------------------------------------------

void kvxudfsr_avl_add_name_alist(Node* dir, Node* node) { TAILQ_INSERT_TAIL(&dir->name_alist, node, name_alist_link); }

void kvxudfsr_avl_pop_name_alist(Node* dir, Node* node) {
  if (!node->name_alist_link.tqe_prev) return;
  TAILQ_REMOVE(&dir->name_alist, node, name_alist_link);
  node->name_alist_link.tqe_prev = nullptr;
  node->name_alist_link.tqe_next = nullptr;
}

void kvxudfsr_avl_add_name_nlist(Path* path, Node* node, uint8_t dir) { push<NameTree>(path, node, dir); }
Node* kvxudfsr_avl_pop_name_nlist(Path* path) { return pop<NameTree>(path); }

int kvxudfsr_name_avl_get_height(Node* node) { return node ? computed_height<NameTree>(node) : 0; }
int kvxudfsr_name_avl_get_balance(Node* node) { return balance_of<NameTree>(node); }
Node* kvxudfsr_name_avl_rotate_right(Node* node) { return rotate_right<NameTree>(node); }
Node* kvxudfsr_name_avl_rotate_left(Node* node) { return rotate_left<NameTree>(node); }
Node* kvxudfsr_name_avl_balance(Node* root, Path* path) { return rebalance<NameTree>(root, path); }

Node* kvxudfsr_name_avl_insert(Node* dir, Node* root, Node* node, const char* name, int reset) {
  // The pointer is stored, not the text. The string must stay alive and unchanged while the node
  // is in the tree, or comparisons would no longer fit its position.
  node->name_key = name;
  if (reset) node->name_avl_root = nullptr;
  Node* existing = nullptr;
  if (!insert<NameTree>(root, node, name, &existing))
    KVX_LOG(kWarn, kModFs, "Insert node is AVL root. name=%s insert_name:%s\n", name_of(existing), name);
  kvxudfsr_avl_add_name_alist(dir, node);
  return root;
}

// Unlike the delete by id, this one takes the node as well and refuses with ENOENT when another
// node holds the name. The list and the tree are changed only after that check, and new_root, if
// given, is set in all outcomes.
int kvxudfsr_name_avl_delete(Node* dir, Node* root, Node* node, const char* name, Node** new_root) {
  if (!root) {
    KVX_LOG(kErr, kModFs, "root node is null.\n");
    if (new_root) *new_root = nullptr;
    return EINVAL;
  }
  Node* found = find<NameTree>(root, name, nullptr, nullptr);
  if (!found) {
    KVX_LOG(kErr, kModFs, "target name is not found. name:%s\n", name);
    if (new_root) *new_root = root;
    return ENOENT;
  }
  if (found != node) {
    KVX_LOG(kErr, kModFs, "target node is not found. target:%p search:%p\n", static_cast<void*>(node),
            static_cast<void*>(found));
    if (new_root) *new_root = root;
    return ENOENT;
  }
  kvxudfsr_avl_pop_name_alist(dir, node);
  remove<NameTree>(root, name);
  if (new_root) *new_root = root;
  return 0;
}

Node* kvxudfsr_name_avl_search(Node* root, const char* name, Path* path) {
  if (!root || !name) return nullptr;
  return find<NameTree>(root, name, path, nullptr);
}

Node* kvxudfsr_name_avl_search_min(Node* root, Path* path) {
  Node* n = root;
  while (n && n->name_left) {
    if (path) push<NameTree>(path, n, 0);
    n = n->name_left;
  }
  return n;
}

// Answers whether a name is taken: an inactive node still in the tree does not count, so its name
// can be used again. The check by unique id makes no such exception.
int kvxudfsr_name_avl_check_search(Node* root, const char* name) {
  Node* n = kvxudfsr_name_avl_search(root, name, nullptr);
  if (!n) return 0;
  if (is_inactive(n)) {
    if (cache_trace(3))
      KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d non-unique filename but inactive (%s, %s)\n", current_thread(),
              __func__, __LINE__, name_of(n), name);
    return 0;
  }
  return 1;
}

void kvxudfsr_name_avl_display_tree(Node* node, int depth) {
  if (!node) return;
  kvxudfsr_name_avl_display_tree(node->name_left, depth + 1);
  const bool leaf = !node->name_left && !node->name_right;
  KVX_LOG(kNoti, kModFs, leaf ? "%.*s%s leaf\n" : "%.*s%s\n", 2 * depth,
          "------------------------------------------------------------------------------------------------"
          "--------------------------------",
          name_of(node));
  kvxudfsr_name_avl_display_tree(node->name_right, depth + 1);
}

void kvxudfsr_name_avl_display_balance(Node* dir) {
  for (Node* n = TAILQ_FIRST(&dir->name_alist); n; n = TAILQ_NEXT(n, name_alist_link))
    KVX_LOG(kNoti, kModFs, "balance=%d name:%s\n", balance_of<NameTree>(n), name_of(n));
}

}  // extern "C"
