// Readers for salvage (they never change the mount's state) and the
// directory stack.
#include "kvxudfsr/salvage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "log.h"
#include "writers_internal.h"

using namespace kvxudfsr;

extern "C" int kvxudfsr_read_extended_file_entry_for_salvage(struct kvxudfsr_mount* mp, const uint8_t* block,
                                                             uint32_t avail, uint16_t default_part,
                                                             struct extended_file_entry* efe,
                                                             struct kvxudfsr_extent_list* list, int* not_allocated,
                                                             struct vfs_context* ctx, int skip_attr_checks) {
  return read_efe(mp, block, avail, default_part, efe, list, not_allocated, skip_attr_checks, true);
}

extern "C" int kvxudfsr_read_allocation_extent_descriptor_for_salvage(struct kvxudfsr_mount* mp, const uint8_t* aed,
                                                                      uint32_t max_len_ad, uint32_t avail,
                                                                      uint16_t default_part, uint16_t icb_flags,
                                                                      struct kvxudfsr_extent_list* list,
                                                                      int* not_allocated, struct vfs_context* ctx) {
  return read_aed(mp, aed, max_len_ad, avail, default_part, icb_flags, list, not_allocated, true);
}

extern "C" int kvxudfsr_read_extent_list_for_salvage(struct kvxudfsr_mount* mp, const uint8_t* block, uint32_t avail,
                                                     uint16_t default_part, const struct extended_file_entry* efe,
                                                     struct kvxudfsr_extent_list* list, int* not_allocated,
                                                     struct vfs_context* ctx, void* unused) {
  if (not_allocated) *not_allocated = 0;
  if (!list) return 0;
  kvxudfsr_extent_list_remove_all(list);
  if ((efe->icbtag.flags & UDF_ICBTAG_AD_MASK) == UDF_ICBTAG_AD_IN_ICB) return 0;
  if (!block || uint64_t{UDF_EFE_FIXED_LEN} + efe->l_ea + efe->l_ad > avail) {
    KVX_LOG(kErr, kModFs, "l_ad is invalid. size=%d l_ad=%d\n", avail, efe->l_ad);
    return EINVAL;
  }
  return read_ad_vector(block + UDF_EFE_FIXED_LEN + efe->l_ea, efe->l_ad, default_part, efe->icbtag.flags, list,
                        not_allocated);
}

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
  if (!node || !node->kvxudfsrmp) {
    stack->error = EINVAL;
    return 1;
  }
  const uint32_t limit = kvxudfsr_dirstack_limit(node->kvxudfsrmp, selector);
  if (stack->count >= stack->capacity) {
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
