// How the paths of two nodes relate, and the order in which the nodes of a
// move are locked (folders in path order, ancestors first).
#include <jexkern/kern_support.h>
#include <jexkern/kern_vnode.h>

#include <cerrno>
#include <cstring>

#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/process.h"
#include "kvxudfsr/vfsops.h"
#include "log.h"
#include "udf_ondisc.h"

using namespace kvxudfsr;

namespace {

constexpr int kRootPathSize = 4097;

// The loop skips the common start of both strings, and the two characters where it stops decide. A
// path that has ended is an ancestor only if the other goes on with '/': "/v/ab" against "/v/ab/c"
// gives A_ANCESTOR_OF_B, while "/v/ab" against "/v/abc" stops at 'c' and is unrelated.
uint32_t compare_paths(const char* a, const char* b) {
  while (*a != '\0' && *b != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == '\0') {
    if (*b == '\0') return KVXUDFSR_REL_EQUAL;
    if (*b == '/') return KVXUDFSR_REL_A_ANCESTOR_OF_B;
  } else if (*b == '\0' && *a == '/') {
    return KVXUDFSR_REL_B_ANCESTOR_OF_A;
  }
  return KVXUDFSR_REL_UNRELATED;
}

bool is_folder(const struct kvxudfsr_cache_node* n) { return (n->file_char & UDF_FILE_CHAR_DIR) != 0; }

struct vnode* vnode_of(const struct kvxudfsr_cache_node* n) { return n != nullptr ? n->vp : nullptr; }

// Path order: a folder before everything below it, otherwise by name ('/'
// sorts below every name byte, so a path's components are compared in turn).
int path_rank(unsigned char ch) { return ch == '\0' ? 0 : ch == '/' ? 1 : ch + 1; }

// A strict order: equal paths both stop at the terminator with rank 0, so neither is before the
// other. For "/v/a/b" and "/v/a!" the loop stops at '/' and '!', and rank 1 against 34 puts
// "/v/a/b" first. Plain byte order (33 below 47) would put "/v/a!" between the folder and its
// contents.
bool path_before(const char* x, const char* y) {
  while (*x != '\0' && *x == *y) {
    ++x;
    ++y;
  }
  return path_rank(static_cast<unsigned char>(*x)) < path_rank(static_cast<unsigned char>(*y));
}

// The path of a node's vnode in a buffer of the given size.
struct NodePath {
  struct kvxudfsr_cache_node* node = nullptr;
  char* path = nullptr;
  uint32_t size = 0;
  NodePath() = default;
  // The destructor frees path, so a copy would free the same buffer twice.
  NodePath(const NodePath&) = delete;
  NodePath& operator=(const NodePath&) = delete;
  ~NodePath() {
    if (path != nullptr) OSFree(path, size, g_kvxudfsr_malloc_tag);
  }
  // Call it once per object, since a second call would overwrite the pointer to the first buffer.
  // When vn_getpath fails, the buffer stays with the object and goes with the destructor.
  int get(struct kvxudfsr_cache_node* n, uint32_t length) {
    node = n;
    size = length;
    path = static_cast<char*>(OSMalloc(size, g_kvxudfsr_malloc_tag));
    if (path == nullptr) {
      KVX_LOG(kErr, kModJexc, "%s\n", "path");
      return ENOMEM;
    }
    // vn_getpath may change the length it is given; size must keep the allocated value for OSFree.
    int len = static_cast<int>(size);
    const int err = vn_getpath(vnode_of(n), path, &len);
    if (err != 0) KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
};

}  // namespace

extern "C" {

// On failure *out_relationship is left unwritten, so the caller may read it only after a 0 result.
// The lengths are the buffer sizes for the two paths.
int32_t kvxudfsr_relationship(struct vnode* vnode_a, struct vnode* vnode_b, uint32_t* out_relationship,
                              uint32_t length_a, uint32_t length_b) {
  if (out_relationship == nullptr || length_a == 0 || length_b == 0) {
    KVX_LOG(kErr, kModJexc, "%s\n", "relationship && length_a && length_b");
    return EINVAL;
  }
  auto* path_a = static_cast<char*>(OSMalloc(length_a, g_kvxudfsr_malloc_tag));
  if (path_a == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "path_a");
    return ENOMEM;
  }
  auto* path_b = static_cast<char*>(OSMalloc(length_b, g_kvxudfsr_malloc_tag));
  if (path_b == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "path_b");
    OSFree(path_a, length_a, g_kvxudfsr_malloc_tag);
    return ENOMEM;
  }
  int len_a = static_cast<int>(length_a), len_b = static_cast<int>(length_b);
  int err = vn_getpath(vnode_a, path_a, &len_a);
  if (err == 0) err = vn_getpath(vnode_b, path_b, &len_b);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
  } else {
    *out_relationship = compare_paths(path_a, path_b);
  }
  // Freed with the allocated lengths, not with len_a and len_b, which vn_getpath may have changed.
  OSFree(path_a, length_a, g_kvxudfsr_malloc_tag);
  OSFree(path_b, length_b, g_kvxudfsr_malloc_tag);
  KVX_LOG(kInfo, kModFs, "relationship=%d err=%d", err == 0 ? static_cast<int>(*out_relationship) : -1, err);
  return err;
}

// Sorts the two folders and the moved node into locking order. The outputs are positions in that
// order, so node_c need not be the youngest: with folders "/v/m" and "/v/z" and node_c the folder
// "/v/m/d", the result is node_a, node_c, node_b. If node_a and node_b have the same path, only
// two nodes remain and *out_oldest is null.
int32_t kvxudfsr_cache_get_family_tree(struct kvxudfsr_cache_node* node_a, struct kvxudfsr_cache_node* node_b,
                                       struct kvxudfsr_cache_node* node_c, struct kvxudfsr_cache_node** out_oldest,
                                       struct kvxudfsr_cache_node** out_second,
                                       struct kvxudfsr_cache_node** out_youngest,
                                       struct kvxudfsr_cache_node* root_node) {
  if (node_a == nullptr || node_b == nullptr || node_c == nullptr || out_oldest == nullptr || out_second == nullptr ||
      out_youngest == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "node_a && node_b && node_c");
    return EINVAL;
  }
  char root_path[kRootPathSize] = {};
  int root_len = kRootPathSize;
  int err = vn_getpath(vnode_of(root_node), root_path, &root_len);
  if (err != 0) {
    KVX_LOG(kErr, kModJexc, "err=%d\n", err);
    return err;
  }
  // Path buffers: the node path under the root plus the root's own path.
  auto size_of = [root_len](struct kvxudfsr_cache_node* n) {
    return kvxudfsr_cache_get_full_path_len(n) + static_cast<uint32_t>(root_len);
  };
  NodePath path_a, path_b, path_c;
  // The chain stops at the first error, and the destructors release whatever was allocated by
  // then. For a file path_c stays without a path, as its place does not depend on one.
  if ((err = path_a.get(node_a, size_of(node_a))) != 0 || (err = path_b.get(node_b, size_of(node_b))) != 0 ||
      (is_folder(node_c) && (err = path_c.get(node_c, size_of(node_c))) != 0))
    return err;
  // Every move must lock in one order, whatever its direction: the folders
  // in path order, a moved file (which has nothing below it) last.
  const NodePath* order[3] = {};
  int count = 0;
  auto place = [&order, &count](const NodePath* p) {
    // Insertion sort: later paths move up one slot until p fits. With "/v/x" placed, "/v/a" moves
    // it to slot 1 and takes slot 0.
    int at = count++;
    for (; at > 0 && path_before(p->path, order[at - 1]->path); --at) order[at] = order[at - 1];
    order[at] = p;
  };
  // One folder must not appear twice in the order, or the caller would be told to lock it twice.
  if (std::strcmp(path_a.path, path_b.path) != 0) place(&path_a);
  place(&path_b);
  if (is_folder(node_c)) {
    place(&path_c);
  } else {
    path_c.node = node_c;
    order[count++] = &path_c;
  }
  *out_oldest = count == 3 ? order[0]->node : nullptr;
  *out_second = order[count - 2]->node;
  *out_youngest = order[count - 1]->node;
  KVX_LOG(kInfo, kModFs, "err=%d oldest=%p second=%p youngest=%p", err, static_cast<void*>(*out_oldest),
          static_cast<void*>(*out_second), static_cast<void*>(*out_youngest));
  return 0;
}

}  // extern "C"
