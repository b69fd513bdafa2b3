// The directory stack of the node tree's walks.
#include "kvxudfsr/dirstack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"

// Keeps a growable last-in, first-out array of node pointers, capped by a limit that follows from
// the selector or the medium type. Init comes first and exit releases the array, but the nodes
// themselves are never freed here. A push returns the new count; a failed one leaves its code in
// stack->error, which later pushes do not clear.
extern "C" uint32_t kvxudfsr_dirstack_limit(const struct kvxudfsr_mount* mp, int selector) {
  if (selector) return 240000;
  switch (mp ? mp->medium_type : 0) {
    case 242:
      return 800000;
    case 241:
      return 480000;
    default:
      return 60000;
  }
}

extern "C" int kvxudfsr_dirstack_init(struct kvxudfsr_dirstack* stack) {
  memset(stack, 0, sizeof *stack);
  stack->entries =
      static_cast<struct kvxudfsr_cache_node**>(calloc(KVXUDFSR_DIRSTACK_STEP, sizeof(struct kvxudfsr_cache_node*)));
  if (!stack->entries) return ENOMEM;
  stack->capacity = KVXUDFSR_DIRSTACK_STEP;
  return 0;
}

extern "C" void kvxudfsr_dirstack_exit(struct kvxudfsr_dirstack* stack) {
  free(stack->entries);
  stack->entries = nullptr;
  stack->count = stack->capacity = 0;
}

extern "C" uint32_t kvxudfsr_dirstack_insbuf(struct kvxudfsr_dirstack* stack, struct kvxudfsr_cache_node* node,
                                             int selector) {
  // The 1 returned here is also the result of a successful first push, so stack->error has to tell
  // the two apart.
  if (!node || !node->kvxudfsrmp) {
    stack->error = EINVAL;
    return 1;
  }
  const uint32_t limit = kvxudfsr_dirstack_limit(node->kvxudfsrmp, selector);
  if (stack->count >= stack->capacity) {
    // The limit is tested when the array is full: on a default medium with 60000 or more slots in
    // use, the push returns 60001.
    if (stack->capacity >= limit) {
      stack->error = EMFILE;
      return limit + 1;
    }
    auto* grown = static_cast<struct kvxudfsr_cache_node**>(
        calloc(stack->capacity + KVXUDFSR_DIRSTACK_STEP, sizeof(struct kvxudfsr_cache_node*)));
    if (!grown) {
      stack->error = ENOMEM;
      return limit + 1;
    }
    if (stack->count) memcpy(grown, stack->entries, stack->count * sizeof *grown);
    // The old array goes after the copy, so a failed allocation leaves the stack as it was.
    free(stack->entries);
    stack->entries = grown;
    stack->capacity += KVXUDFSR_DIRSTACK_STEP;
  }
  stack->entries[stack->count++] = node;
  return stack->count;
}

extern "C" struct kvxudfsr_cache_node* kvxudfsr_dirstack_getbuf(struct kvxudfsr_dirstack* stack) {
  if (!stack->count) return nullptr;
  return stack->entries[--stack->count];
}
