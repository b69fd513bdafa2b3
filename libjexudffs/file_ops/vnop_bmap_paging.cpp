// Page-in and page-out for a kernel-style host; the mount program binds
// neither and its paging calls do nothing.
#include <algorithm>
#include <cerrno>

#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/timestamp.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"
#include "wqd_buf.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {

// Moves file pages between a host's page list and the disc. Page-in hands the whole request to
// cluster_pagein. Page-out walks a UDF file's extent list piece by piece and picks a way for each
// piece: give the pages up, write one block directly, or call cluster_pageout. A node without such
// a list goes to cluster_pageout in one call. The node lock guards the extent list during the walk
// but is let go around the cluster calls, and a page-out that succeeds updates the volume's
// modification time.
constexpr uint32_t kPage = 4096;
constexpr int kUplAbortFree = 8;

}  // namespace

extern "C" {

int kvxudfsr_vnop_pagein(struct vnop_pagein_args* ap) {
  if (ap == nullptr) return EINVAL;
  int err = 0;
  Node* node = locked_node(ap->a_vp, &err);
  if (node == nullptr) return err;
  // The size is read under the node lock, which is dropped before cluster_pagein runs, so the call
  // works with the size as it was at this moment.
  const off_t size = static_cast<off_t>(kvxudfsr_cache_get_file_size(node));
  KVX_LOG(kDebg, kModFs, "[vnop_pagein] [%s] type:%d\n", name_of(node), static_cast<int>(node->type));
  kvxudfsr_cache_unlock_node(node);
  err = cluster_pagein(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset, static_cast<int>(ap->a_size), size,
                       ap->a_flags);
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

int kvxudfsr_vnop_pageout(struct vnop_pageout_args* ap) {
  if (ap == nullptr) return EINVAL;
  int err = 0;
  Node* node = locked_node(ap->a_vp, &err);
  if (node == nullptr) return err;
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  if (mp == nullptr) {
    kvxudfsr_cache_unlock_node(node);
    return EINVAL;
  }
  const uint64_t file_size = kvxudfsr_cache_get_file_size(node);
  KVX_LOG(kDebg, kModFs, "[vnop_pageout] [%s] type:%d\n", name_of(node), static_cast<int>(node->type));
  // Only a UDF node with udf_data has an extent list to walk; a proxy or master node, for example,
  // takes this shorter way.
  if (node->type != KVXUDFSR_NODE_TYPE_UDF || node->udf_data == nullptr) {
    kvxudfsr_cache_unlock_node(node);
    err = cluster_pageout(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset, static_cast<int>(ap->a_size),
                          static_cast<off_t>(file_size), ap->a_flags);
    kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
    if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
    else kvxudfsr_update_vol_last_modification_time(mp);
    kvxudfsr_cache_unlock_node(node);
    return err;
  }
  // A mount without a block size counts as 2048, which also keeps the divisions by bs below from
  // dividing by zero.
  const uint32_t bs = mp->logical_block_size ? mp->logical_block_size : 2048;
  uint64_t remaining = ap->a_size;
  uint64_t f_offset = static_cast<uint64_t>(ap->a_f_offset);
  upl_offset_t pl_offset = ap->a_pl_offset;
  while (remaining > 0 && err == 0) {
    // Pages at or past the end of the file are given up and err stays 0. With a file of 10000
    // bytes in one extent and a request for 8192 bytes at 8192, the first pass takes 1808 bytes
    // rounded to 4096; the next starts at 12288 and aborts the other 4096.
    if (f_offset >= file_size) {
      KVX_LOG(kWarn, kModFs, "Unexpected file offset, ubc_upl_abort_range(upl_offset=%d size=%d)\n",
              static_cast<int>(pl_offset), static_cast<int>(remaining));
      ubc_upl_abort_range(ap->a_pl, pl_offset, static_cast<upl_size_t>(remaining), kUplAbortFree);
      break;
    }
    uint64_t start = 0, within = 0;
    struct kvxudfsr_extent_entry* e =
        kvxudfsr_offset_in_extent(&node->udf_data->extent_list, f_offset, nullptr, &start, &within);
    if (e == nullptr) {
      KVX_LOG(kErr, kModFs, "%s\n", "eep");
      err = EINVAL;
      break;
    }
    // The low 30 bits of an extent length are bytes and the top two bits its type. A piece ends at
    // the end of its extent or of the request, whichever comes first.
    uint64_t part = std::min<uint64_t>((e->extent.len & 0x3FFFFFFFu) - within, remaining);
    // Type 2 is space neither allocated nor recorded, so there is no block to write to.
    if ((e->extent.len >> 30) == 2) {
      ubc_upl_abort_range(ap->a_pl, pl_offset, static_cast<upl_size_t>(part), kUplAbortFree);
    } else if (pl_offset & (kPage - 1)) {
      if (pl_offset % bs) {
        KVX_LOG(kErr, kModFs, "%s\n", "!( upl_offset % kvxudfsrmp->logical_block_size )");
        err = EINVAL;
        break;
      }
      vm_offset_t addr = 0;
      const int kret = ubc_upl_map(ap->a_pl, &addr);
      if (kret != 0) {
        KVX_LOG(kErr, kModFs, "ubc_upl_map() fails. kret=%d\n", kret);
        err = EINVAL;
        break;
      }
      // Written where the offset lies in the extent, and only what was written is passed.
      part = std::min<uint64_t>(part, bs);
      // The block is counted from the start of the extent: within 6144 and bs 2048 give lb_num +
      // 3.
      err = kvxudfsr_write_logical_blocks(mp, KVXUDFSR_PART_PHYSICAL,
                                          e->extent.loc.lb_num + static_cast<uint32_t>(within / bs),
                                          reinterpret_cast<const void*>(addr + pl_offset), static_cast<uint32_t>(part),
                                          ap->a_context);
      // The mapping ends whether or not the write succeeded; an error then stops the loop at its
      // condition.
      ubc_upl_unmap(ap->a_pl);
      ubc_upl_abort_range(ap->a_pl, pl_offset, static_cast<upl_size_t>(part), kUplAbortFree);
      if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
    } else {
      // The cluster call gets whole pages: a part of 5000 bytes becomes 8192.
      const uint64_t rounded = (part + kPage - 1) / kPage * kPage;
      if (rounded != part)
        KVX_LOG(kWarn, kModFs, "rounding up io_size to PAGE_SIZE (file_size=%lld)\n", static_cast<long long>(file_size));
      // Every level of the lock is given up, as the cluster code may need the node itself; the
      // number is kept so that the caller's depth comes back afterwards.
      const uint32_t levels = release_node_lock(node);
      err = cluster_pageout(ap->a_vp, ap->a_pl, pl_offset, static_cast<off_t>(f_offset), static_cast<int>(rounded),
                            static_cast<off_t>(file_size), ap->a_flags);
      retake_node_lock(node, levels);
      if (err != 0) {
        KVX_LOG(kNoti, kModJexc, "Status=%d,Name=%s,upl=%d,uploffset=%d,fileoffset=%d,r_size=%d,f_size=%d\n", err,
                name_of(node), 0, static_cast<int>(pl_offset), static_cast<int>(f_offset), static_cast<int>(rounded),
                static_cast<int>(file_size));
        KVX_LOG(kErr, kModFs, "err=%d\n", err);
        break;
      }
      // The extent list is changed only after a successful write, in whole blocks: the start is
      // rounded down and the length up.
      const uint64_t rec = (rounded + bs - 1) / bs * bs;
      kvxudfsr_extent_list_set_flags(&node->udf_data->extent_list, e, start, f_offset / bs * bs, rec, bs, 0);
      part = rounded;
    }
    // Rounding can make part larger than remaining; without this exit the unsigned subtraction
    // would wrap and the loop would run on.
    if (part >= remaining) break;
    remaining -= part;
    f_offset += part;
    pl_offset += static_cast<upl_offset_t>(part);
  }
  if (err == 0) kvxudfsr_update_vol_last_modification_time(mp);
  kvxudfsr_cache_unlock_node(node);
  return err;
}

}  // extern "C"
