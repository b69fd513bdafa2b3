// The name a parity stream is recorded under: the part of its node's name
// after the "#", as its owner's stream directory lists it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/cache.h"
#include "kvxudfsr/node.h"

namespace {
constexpr size_t kSuffixSize = 48;
}

extern "C" int kvxudfsr_cache_get_parity_suffix_name(struct kvxudfsr_cache_node* node, char** name) {
  if (name) *name = nullptr;
  if (!node || !name || !node->parity_owner || !node->vfs_name) return EINVAL;
  // The first "#" that a "*" follows: a file's own name may hold "#" too.
  const char* hash = strstr(node->vfs_name, "#*");
  if (!hash) return EINVAL;
  char* out = static_cast<char*>(calloc(1, kSuffixSize));
  if (!out) return ENOMEM;
  strncpy(out, hash + 1, kSuffixSize - 1);
  *name = out;
  return 0;
}
