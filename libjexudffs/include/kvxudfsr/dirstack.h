// The directory stack: walks of the node tree without recursion, bounded by
// the volume's object limit.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;

struct kvxudfsr_dirstack {
  struct kvxudfsr_cache_node** entries;  // bottom first
  uint32_t count;
  uint32_t capacity;
  uint32_t error;  // EINVAL bad node, EMFILE limit reached, ENOMEM no memory
};

// Step by which the stack grows.
#define KVXUDFSR_DIRSTACK_STEP 500u

int kvxudfsr_dirstack_init(struct kvxudfsr_dirstack* stack);
void kvxudfsr_dirstack_exit(struct kvxudfsr_dirstack* stack);
// The new count; the limit + 1 when refused (error set); 1 for a missing
// node or mount (error EINVAL).
uint32_t kvxudfsr_dirstack_insbuf(struct kvxudfsr_dirstack* stack, struct kvxudfsr_cache_node* node, int selector);
struct kvxudfsr_cache_node* kvxudfsr_dirstack_getbuf(struct kvxudfsr_dirstack* stack);
// The volume's object limit: 240000 for a non-zero selector (volume type 1),
// else by medium type: 800000 (242), 480000 (241), 60000.
uint32_t kvxudfsr_dirstack_limit(const struct kvxudfsr_mount* kvxudfsrmp, int selector);

#ifdef __cplusplus
}
#endif
