// File offsets to device blocks and back. Not bound by the mount program.
#include <cerrno>

#include "kvxudfsr/vfsops.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {

// The node of a conversion's vnode, locked; else null with *err set (EINVAL
// without a vnode, logged in the caller's name).
Node* conversion_node(struct vnode* vp, const char* op, int* err, const char* who = __builtin_FUNCTION(),
                      int line = __builtin_LINE()) {
  if (vp == nullptr) {
    KVX_LOG_AS(who, line, kErr, kModJexc, "%s\n", "vp");
    *err = EINVAL;
    return nullptr;
  }
  Node* node = locked_node(vp, err);
  if (node != nullptr)
    KVX_LOG_AS(who, line, kDebg, kModFs, "%s [%s] type:%d\n", op, name_of(node), static_cast<int>(node->type));
  return node;
}

}  // namespace

extern "C" {

int kvxudfsr_vnop_offtoblk(struct vnop_offtoblk_args* ap) {
  int err = 0;
  Node* node = conversion_node(ap ? ap->a_vp : nullptr, "[vnop_offtoblk]", &err);
  if (node == nullptr) return err;
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  if (mp == nullptr || mp->logical_sector_size == 0) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrmp");
    err = EINVAL;
  } else if (ap->a_lblkno) {
    *ap->a_lblkno = ap->a_offset / static_cast<int64_t>(mp->logical_sector_size);
  }
  kvxudfsr_cache_unlock_node(node);
  return err;
}

int kvxudfsr_vnop_blktooff(struct vnop_blktooff_args* ap) {
  int err = 0;
  Node* node = conversion_node(ap ? ap->a_vp : nullptr, "[vnop_blktooff]", &err);
  if (node == nullptr) return err;
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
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
