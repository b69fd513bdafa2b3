// Placeholders of the services the tree construction calls that are built
// elsewhere (the parity record of a file). Each is weak and goes when the
// real one exists.
#include <cerrno>
#include <cstdint>

struct kvxudfsr_mount;
struct kvxudfsr_cache_node;
struct kvxudfsr_parity_info;
struct vfs_context;

#define PENDING extern "C" __attribute__((weak))

PENDING int kvxudfsr_cache_parity_info_creating_from_parity(struct kvxudfsr_mount*, struct kvxudfsr_cache_node*,
                                                            struct kvxudfsr_cache_node**, struct kvxudfsr_parity_info**,
                                                            int) {
  return EOPNOTSUPP;
}
