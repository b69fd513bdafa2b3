// File offsets to device blocks and back. Not bound by the mount program.
#include <cerrno>

#include "kvxudfsr/vfsops.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

extern "C" {

// The division drops the remainder, so an offset inside a sector gives the block that holds it:
// with 2048-byte sectors, offset 5000 gives block 2.
int kvxudfsr_vnop_offtoblk(struct vnop_offtoblk_args* ap) {
  if (ap == nullptr || ap->a_vp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "vp");
    return EINVAL;
  }
  int err = 0;
  // On success the node comes back locked, so later failures set err and fall through to the
  // unlock instead of returning.
  Node* node = locked_node(ap->a_vp, &err);
  if (node == nullptr) return err;
  KVX_LOG(kDebg, kModFs, "[vnop_offtoblk] [%s] type:%d\n", name_of(node), static_cast<int>(node->type));
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  // The sector size is the divisor below, so zero is refused here.
  if (mp == nullptr || mp->logical_sector_size == 0) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else if (ap->a_lblkno) {
    *ap->a_lblkno = ap->a_offset / static_cast<int64_t>(mp->logical_sector_size);
  }
  kvxudfsr_cache_unlock_node(node);
  return err;
}

// Gives the offset where the block starts: with 2048-byte sectors, block 2 gives 4096, so
// converting 5000 to a block and back does not restore it.
int kvxudfsr_vnop_blktooff(struct vnop_blktooff_args* ap) {
  if (ap == nullptr || ap->a_vp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "vp");
    return EINVAL;
  }
  int err = 0;
  Node* node = locked_node(ap->a_vp, &err);
  if (node == nullptr) return err;
  KVX_LOG(kDebg, kModFs, "[vnop_blktooff] [%s] type:%d\n", name_of(node), static_cast<int>(node->type));
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  // A null a_offset is no error: nothing is stored and the result stays 0.
  if (mp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else if (ap->a_offset) {
    *ap->a_offset = static_cast<int64_t>(mp->logical_sector_size) * ap->a_lblkno;
  }
  kvxudfsr_cache_unlock_node(node);
  return err;
}

}  // extern "C"
