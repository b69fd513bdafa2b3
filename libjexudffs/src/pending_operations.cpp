// NOT BUILT YET: the vnode operations the tables name but that later
// work provides. Each placeholder is weak and answers ENOTSUP, so the tables
// are complete and the host can bind every slot; a real handler replaces its
// placeholder by being linked in. Remove each one when its handler exists.
#include <cerrno>

#include "kvxudfsr/vfsops.h"

#define PENDING extern "C" __attribute__((weak))

#define PENDING_VNOP(op) \
  PENDING int kvxudfsr_vnop_##op(struct vnop_##op##_args*) { return ENOTSUP; }
