// Block mapping: a file offset to a run of device sectors on the right disc
// of the cartridge. The driver's cluster read and cluster write ask it for
// every run they transfer.
#include <cerrno>

#include "kvxudfsr/devsupio.h"
#include "kvxudfsr/extent.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnop_io.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

namespace {

// Extent types as stored in the top two bits of the length word. The two remaining values, 2 and
// 3, never yield a sector here.
constexpr uint32_t kTypeRecorded = 0;
constexpr uint32_t kTypeAllocated = 1;
// Used only when the mount gives no optimal transfer size.
constexpr uint32_t kUnit = 65536;

// Each output may be null and is then skipped. The page offset is always 0.
void store(struct vnop_blockmap_args* ap, int64_t bpn, int64_t run) {
  if (ap->a_bpn) *ap->a_bpn = bpn;
  if (ap->a_run) *ap->a_run = run;
  if (ap->a_poff) *static_cast<int*>(ap->a_poff) = 0;
}

}  // namespace

// Finds the extent that holds the offset, brings in its disc if needed, and turns the position
// into a sector and a byte count. Success does not mean the offset is mapped: a run of 0 means
// there is no extent to use, and a sector of -1 with a positive run means a stretch without
// readable data. When the node is missing or the disc change fails, the outputs are left
// untouched.
extern "C" int kvxudfsr_vnop_blockmap(struct vnop_blockmap_args* ap) {
  if (ap == nullptr || ap->a_vp == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "vp");
    return EINVAL;
  }
  if (ap->a_bpn == nullptr) {
    store(ap, 0, 0);
    return 0;
  }
  Node* node = kvxudfsr_cache_get_node(ap->a_vp, 0);
  if (node == nullptr) {
    KVX_LOG(kErr, kModJexc, "%s\n", "kvxudfsrcnp");
    return ENOENT;
  }
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  if (mp == nullptr) return EINVAL;
  KVX_LOG(kDebg, kModFs, "[vnop_blockmap] [%s] type:%d\n", name_of(node), static_cast<int>(node->type));
  // Only plain files and proxies are mapped through their extents. Other types, a master among
  // them, get an empty run and no error.
  if ((node->type != KVXUDFSR_NODE_TYPE_UDF && node->type != KVXUDFSR_NODE_TYPE_PROXY) || node->udf_data == nullptr) {
    KVX_LOG(kErr, kModFs, "[vnop_blockmap] unsupport operation [%s] type:%d \n", name_of(node),
            static_cast<int>(node->type));
    store(ap, 0, 0);
    return 0;
  }
  const uint32_t flags = static_cast<uint32_t>(ap->a_flags);
  const bool for_write = (flags & KVXUDFSR_BLOCKMAP_FOR_WRITE) != 0;
  // Receives the offset's distance in bytes from the start of the extent found.
  uint64_t within = 0;
  struct kvxudfsr_extent_entry* e =
      kvxudfsr_offset2extent(&node->udf_data->extent_list, static_cast<uint64_t>(ap->a_foffset), &within);
  if (e == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "eep");
    store(ap, 0, 0);
    return 0;
  }
  const struct long_ad& x = e->extent;
  bool changed = false;
  // Part numbers count from 1 and slots from 0, so part 3 lies in slot 2. Part 0 names no
  // particular disc and is read from whichever is loaded.
  if (x.loc.part_num != 0 && x.loc.part_num - 1u != mp->current_slot) {
    // Only the disc-lock holder may change the disc under a transfer.
    if (__atomic_load_n(&mp->disc_lock_owner, __ATOMIC_SEQ_CST) != current_thread()) {
      store(ap, 0, 0);
      return EINVAL;
    }
    const int err = kvxudfsr_disc_change(mp, x.loc.part_num - 1u, 0, ap->a_context, 0);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "disc change failed on blockmap err = %d\n", err);
      // The cause is only logged; the caller sees EIO whatever the disc change returned.
      return EIO;
    }
    changed = true;
  }
  const uint32_t ss = mp->logical_sector_size ? mp->logical_sector_size : 2048;
  // A length word of 0x40001000 splits into type 1 and 4096 bytes.
  const uint32_t type = x.len >> 30;
  const uint64_t length = x.len & 0x3FFFFFFFu;
  int64_t bpn = -1;
  // Space that is allocated but not yet recorded has a sector only for a write, as a read would
  // find no file data there. If the extent starts at sector 4106, byte 5000 within it lies in
  // sector 4106 + 2 = 4108.
  if (type == kTypeRecorded || (type == kTypeAllocated && for_write)) {
    // The sector that holds the offset.
    bpn = static_cast<int64_t>(kvxudfsr_lbn2lsn(mp, KVXUDFSR_PART_PHYSICAL, x.loc.lb_num, nullptr)) +
          static_cast<int64_t>(within / ss);
  } else if (!(flags & KVXUDFSR_BLOCKMAP_UNRECORDED_OK)) {
    // The flag only silences this message. With or without it the sector stays -1 and the call
    // goes on to return 0.
    KVX_LOG(kErr, kModFs,
            "node=%s flags=0x%x foffset=%lld offset_in_ext=%llu part=%u lbn=%u len=0x%x type=%u\n", name_of(node),
            flags, static_cast<long long>(ap->a_foffset), static_cast<unsigned long long>(within),
            static_cast<unsigned>(x.loc.part_num), static_cast<unsigned>(x.loc.lb_num), static_cast<unsigned>(x.len),
            static_cast<unsigned>(type));
  }
  // The rest of the extent, rounded up to whole sectors: 5000 bytes with 2048 behind the offset
  // leave 2952, which become 4096.
  int64_t run = static_cast<int64_t>((length - within + ss - 1) / ss * ss);
  if (for_write && bpn >= 0) {
    const uint64_t first = static_cast<uint64_t>(bpn) * ss;
    const uint64_t last = first + static_cast<uint64_t>(run) - 1;
    // Compares the 64 KiB units of the first and last byte. Sector 4110 starts 28672 bytes into
    // its unit, so a 65536-byte run crosses over and, with an optimal size of 65536, is cut to
    // 36864 bytes, or 18 sectors.
    if ((first >> 16) != (last >> 16)) {
      // A write stays within one 64 KiB unit of the drive's transfer.
      const uint32_t optimal = mp->optimal_transfer_size ? mp->optimal_transfer_size : kUnit;
      run = static_cast<int64_t>(optimal) - static_cast<int64_t>(first & 0xFFFFu);
      KVX_LOG(kErr, kModFs, "Contiguous length is shrank because of across Clusters.(%d)", static_cast<int>(run));
    }
  }
  // The request's size is applied last, so the run never exceeds it, and it need not be a whole
  // number of sectors.
  if (run > static_cast<int64_t>(ap->a_size)) run = static_cast<int64_t>(ap->a_size);
  if (changed && (flags & JEXKERN_BLOCKMAP_CLUSTER_WRITE))
    KVX_LOG(kErr, kModFs,
            "[%s] %p call client_if::cluster_write change slot %d a_flags=%d, a_size %llx bpn=%p a_foffset=%llx "
            "offset_in_ext=%llx part_num %x lb_num %x extent.len %x lsn %llx extent_flags=%d contiguous_len=%llx \n",
            name_of(node), static_cast<void*>(ap->a_vp), static_cast<int>(x.loc.part_num - 1u),
            static_cast<int>(flags), static_cast<unsigned long long>(ap->a_size), static_cast<void*>(ap->a_bpn),
            static_cast<unsigned long long>(ap->a_foffset), static_cast<unsigned long long>(within),
            static_cast<unsigned>(x.loc.part_num), static_cast<unsigned>(x.loc.lb_num), static_cast<unsigned>(x.len),
            static_cast<unsigned long long>(bpn), static_cast<int>(type), static_cast<unsigned long long>(run));
  store(ap, bpn, run);
  KVX_LOG(kInfo, kModFs, "err=%d ap updates (if non-null) bpn=%lld run=%d poff=0", 0, static_cast<long long>(bpn),
          static_cast<int>(run));
  return 0;
}
