// Holder of the name tree's root entry; the FUSE half sets it at
// initialisation and clears it at destroy.
#include <mutex>

#include "jexkern/name_tree.h"

namespace {
std::mutex g_root_mtx;  // guards the holder itself, not the tree
std::shared_ptr<Entry> g_root;
}  // namespace

std::shared_ptr<Entry> fuse_get_devroot() {
  std::lock_guard<std::mutex> lock(g_root_mtx);
  return g_root;
}

void fuse_set_devroot(std::shared_ptr<Entry> root) {
  std::shared_ptr<Entry> old;
  {
    std::lock_guard<std::mutex> lock(g_root_mtx);
    old = std::move(g_root);
    g_root = std::move(root);
  }
  // `old` (and, if it was the last holder, the whole old tree) goes here,
  // outside the holder's lock.
}
