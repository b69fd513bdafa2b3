// Statfs and pathconf: the volume's statistics for statvfs, and the fixed
// limits table.
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/vfsops.h"
#include "vnop_attr_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnops;

namespace {

// Names are limited to 127 UTF-16 units (the name check of the node cache).
constexpr uint32_t kNameMax = 127;

// The volume type is tested before the medium, so a type code of 16 or more answers 240000 even on
// medium 242. The result is a fixed ceiling for f_files and is not reduced by what the volume
// already holds.
uint64_t max_files(const struct kvxudfsr_mount* mp) {
  if (mp->volume_type_code >= 16) return 240000;
  if (mp->medium_type == 242) return 800000;
  if (mp->medium_type == 241) return 480000;
  return 60000;
}

}  // namespace

extern "C" int kvxudfsr_vnop_statfs(struct vnop_statfs_args* ap) {
  kvxudfsr_vnop_trace_enter("vnop_statfs", ap->a_vp, ap->a_context);
  int entry_err = 0;
  // The node comes back locked and stays so until the unlock at the end, so code added in between
  // must not return early.
  Node* n = locked_active_node(ap->a_vp, &entry_err);
  if (!n) return entry_err;
  struct kvxudfsr_mount* mp = n->kvxudfsrmp;
  int err = 0;
  uint32_t total = mp->vol_total_size;
  uint32_t free_blocks = mp->vol_free_size;
  // The stored sizes serve only while this flag is clear. Once it is set they are dropped and both
  // figures are queried afresh; a failed query still fills the structure, but its error is
  // returned.
  if (__atomic_load_n(&mp->vol_size_changed, __ATOMIC_ACQUIRE)) {
    total = free_blocks = 0;
    err = kvxudfsr_get_volume_size_info(mp, ap->a_context, &total, &free_blocks, nullptr, nullptr, 0);
    if (err) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  }
  uint32_t free_objects = 0;
  kvxudfsr_cache_get_free_object_count(mp, 0, &free_objects);
  // A read-only volume takes nothing more, whatever its discs still hold.
  const bool read_only = kvxudfsr_mntinfo_is_readonly(mp) != 0;
  if (read_only) free_blocks = 0;
  struct statvfs* st = ap->a_statfs;
  if (st) {
    *st = {};
    st->f_bsize = st->f_frsize = mp->logical_block_size;
    st->f_blocks = total;
    st->f_bfree = st->f_bavail = free_blocks;
    st->f_files = max_files(mp);
    // A new object needs both a free object and a free block, so the smaller figure counts: 5000
    // objects with 300 blocks reports 300. On a read-only volume free_blocks is already 0, which
    // makes this 0 too.
    st->f_ffree = st->f_favail = std::min(free_objects, free_blocks);
    st->f_fsid = 0;
    st->f_flag = read_only ? ST_RDONLY : 0;
    st->f_namemax = kNameMax;
  }
  kvxudfsr_cache_unlock_node(n);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

// Answers come from constants without looking at the vnode, so they are the same on every volume.
// An unknown selector gets EINVAL and leaves a_retval untouched.
extern "C" int kvxudfsr_vnop_pathconf(struct vnop_pathconf_args* ap) {
  int64_t value = 0;
  switch (ap->a_name) {
    case 0:
      value = 65535;
      break;
    case 3:
      value = 1024;
      break;
    case 4:
      value = 4096;
      break;
    case 6:
    case 12:
      value = 1;
      break;
    case 7:
    case 11:
      value = 0;
      break;
    default:
      KVX_LOG(kErr, kModFs, "ap->a_name is invalid.(%d)\n", ap->a_name);
      return EINVAL;
  }
  if (ap->a_retval) *ap->a_retval = static_cast<int32_t>(value);
  return 0;
}
