// File data between a caller's uio and the discs: the core's block mapping
// says where each run of the file lies, READ(10)/WRITE(10) move it. Nothing
// is cached or written behind.
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client_if.h"
#include "drv_log.h"
#include "jexkern/kern_uio.h"
#include "jexkern/kern_vnode.h"

// The mount program exports these; a process without them (a tool linking the
// driver for its ioctl set only) gets 95 from the cluster calls.
#pragma weak uiomove
#pragma weak vnode_blockmap

using namespace jex::driver;

namespace {

// Reads are rounded up to kSector. A write that ends short of its mapped run is rounded up to
// kCluster.
constexpr std::int64_t kSector = 2048;
constexpr std::int64_t kCluster = 65536;

// Works for v >= 0 and a positive unit, and leaves exact multiples alone: round_up(5000, 2048) is
// 7047 / 2048 = 3 units, so 6144, while 4096 stays 4096.
std::int64_t round_up(std::int64_t v, std::int64_t unit) { return (v + unit - 1) / unit * unit; }

// Owns the request block and the bounce buffer for one cluster call, so the many early returns in
// cluster_read and cluster_write need no cleanup. bp is null when calloc fails, so callers test it
// before use.
struct BufHolder {
  wqd_buf* bp = static_cast<wqd_buf*>(std::calloc(1, sizeof(wqd_buf)));
  std::uint8_t* bounce = nullptr;
  std::int64_t bounce_size = 0;
  ~BufHolder() {
    std::free(bounce);
    std::free(bp);
  }
  // Makes room for at least size bytes. The old contents are lost, because the old block is freed
  // before the new one is allocated. On failure bounce is null and bounce_size is 0, which keeps
  // the destructor valid and lets a later call try again.
  bool grow(std::int64_t size) {
    if (bounce_size >= size) return true;
    std::free(bounce);
    bounce = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    bounce_size = bounce != nullptr ? size : 0;
    return bounce != nullptr;
  }
};

// The two symbols are weak, so an undefined one has a null address here. Both must be present, and
// both callers test this before they touch either function.
bool kernel_interface_present() { return &uiomove != nullptr && &vnode_blockmap != nullptr; }

// Copies between the buffer and the uio's vectors from byte `position` of
// the vectors on, at most the buffer's size; the bytes copied.
int copy_iov(buf_t bp, const struct uio* uio, std::int64_t position, bool into_buffer) {
  // skip is what remains of position while whole vectors are passed over. With two vectors of 4096
  // bytes and position 5000, the first is passed, skip becomes 904, and copying starts 904 bytes
  // into the second, giving at most 3192 bytes. The uio itself is not advanced, so the caller
  // keeps track of the position.
  std::int64_t skip = position, copied = 0;
  for (std::int64_t i = 0; i < uio->iovcnt && copied < bp->size; ++i) {
    const iovec& v = uio->iov[i];
    const auto len = static_cast<std::int64_t>(v.iov_len);
    if (skip >= len) {
      skip -= len;
      continue;
    }
    // Limited both by the rest of this vector and by the room left in the buffer, so neither side
    // is overrun when they end at different places.
    const std::int64_t n = std::min<std::int64_t>(len - skip, bp->size - copied);
    std::uint8_t* const vec = static_cast<std::uint8_t*>(v.iov_base) + skip;
    if (into_buffer)
      std::memcpy(bp->data + copied, vec, static_cast<std::size_t>(n));
    else
      std::memcpy(vec, bp->data + copied, static_cast<std::size_t>(n));
    copied += n;
    // Only the first vector that is copied can start in its middle; the following ones are used
    // from their first byte.
    skip = 0;
  }
  return static_cast<int>(copied);
}

}  // namespace

// Each pass maps the run at uio->offset, reads it in whole sectors into the bounce buffer and
// hands the wanted bytes on with uiomove. The loop does not change uio->offset itself: it relies
// on uiomove to advance it, otherwise the next pass would map the same place again. The flags
// argument is ignored.
int client_if::cluster_read(struct vnode* vp, struct uio* uio, std::int64_t filesize, int, struct vfs_context* ctx) {
  if (vp == nullptr || uio == nullptr) {
    DRV_ERR("invalid param. err(%d)\n", EINVAL);
    return EINVAL;
  }
  if (!kernel_interface_present()) return EOPNOTSUPP;
  // A read at or past the end of the file is a success that moves nothing.
  if (uio->offset >= filesize) return 0;

  // The request is cut at the end of the file: with resid 10000, offset 8000 and filesize 12000,
  // amount is 4000.
  const std::int64_t amount = std::min<std::int64_t>(uio->resid, filesize - uio->offset);
  BufHolder h;
  if (h.bp == nullptr) {
    DRV_ERR("malloc failed.\n");
    return ENOMEM;
  }
  int result = 0;
  std::int64_t done = 0;
  while (done < amount) {
    blockmap_result map{};
    int err = vnode_blockmap(vp, uio->offset, static_cast<std::size_t>(amount - done),
                             JEXKERN_BLOCKMAP_CLUSTER_READ, &map, ctx);
    if (err != 0) {
      DRV_ERR("vnode_blockmap failed. err(%d)\n", err);
      return err;
    }
    // A run without a disc address ends the call with 0; nothing is read or moved for it.
    if (map.bpn == -1) {
      DRV_INFO("vnode_blockmap >> invalid lsn is 0x%lx blocks\n", static_cast<unsigned long>(map.run));
      return 0;
    }
    // A run of no length would leave done unchanged and the loop would not end.
    if (map.run <= 0) return 0;
    // A run longer than what is still wanted is read only as far as needed,
    // so the bounce buffer never outgrows the request.
    const std::int64_t run = std::min(map.run, amount - done);
    // The drive is read in whole sectors: a run of 5000 bytes reads 6144. The extra 1144 bytes
    // stay in the bounce buffer, because uiomove below is given the byte count of the run and not
    // this size.
    const std::int64_t size = round_up(run, kSector);
    if (!h.grow(size)) {
      DRV_ERR("malloc failed.\n");
      return ENOMEM;
    }
    // The buffer is reused between passes, so it is cleared to keep bytes of an earlier run from
    // showing through where the drive returns less than asked.
    std::memset(h.bounce, 0, static_cast<std::size_t>(size));
    h.bp->vnode = vp;
    h.bp->blkno = map.bpn;
    h.bp->count = h.bp->size = static_cast<std::uint32_t>(size);
    h.bp->error = h.bp->flags = 0;
    h.bp->data = h.bounce;
    err = m_storage_scsi->wqd_read10(h.bp);
    if (err != 0) {
      DRV_ERR("READ failed. err(%d)\n", err);
      return err;
    }
    const std::int64_t n = std::min(run, filesize - uio->offset);
    result = uiomove(h.bounce, static_cast<int>(n), uio);
    if (result != 0) DRV_ERR("uiomove failed. err(%d)\n", result);
    done += run;
  }
  return result;
}

// Writes as many bytes as the uio's first vector holds on entry. Each pass maps the current
// offset, takes one piece from the current vector, pads it if it ends before the mapped run does,
// advances the uio and sends one write command. The head, tail and flags arguments are ignored.
int client_if::cluster_write(struct vnode* vp, struct uio* uio, std::int64_t oldEOF, std::int64_t newEOF,
                             std::int64_t, std::int64_t, int, struct vfs_context* ctx) {
  if (vp == nullptr || uio == nullptr || oldEOF == 0 || newEOF == 0) {
    DRV_ERR("invalid param. err(%d)\n", EINVAL);
    return EINVAL;
  }
  if (!kernel_interface_present()) return EOPNOTSUPP;
  if (uio->iov == nullptr || uio->iovcnt <= 0) {
    DRV_ERR("invalid param. err(%d)\n", EINVAL);
    return EINVAL;
  }
  // Taken once, before the loop, because the loop shortens iov_len in place as pieces are
  // consumed.
  const std::int64_t amount = static_cast<std::int64_t>(uio->iov->iov_len);
  // A mismatch between the new end of file and the vector length is only logged; the write goes on
  // with the vector length.
  if (newEOF - uio->offset != amount)
    DRV_WARN("uio->iov->iov_len=%llx oldEOF=%llx newEOF=%llx uio->offset=%llx \n",
             static_cast<unsigned long long>(amount), static_cast<unsigned long long>(oldEOF),
             static_cast<unsigned long long>(newEOF), static_cast<unsigned long long>(uio->offset));
  BufHolder h;
  if (h.bp == nullptr) {
    DRV_ERR("struct buf_t alloc failed.\n");
    return ENOMEM;
  }

  std::int64_t written = 0;
  while (written < amount) {
    const std::int64_t wanted = amount - written;
    const std::int64_t woff = uio->offset;
    blockmap_result map{};
    int err = vnode_blockmap(vp, woff, static_cast<std::size_t>(wanted), static_cast<int>(JEXKERN_BLOCKMAP_CLUSTER_WRITE),
                             &map, ctx);
    DRV_DEBG("vnode_blockmap->result.run(SIZ)=%ld(0x%lx)\n", static_cast<long>(map.run),
             static_cast<unsigned long>(map.run));
    DRV_DEBG("vnode_blockmap->result.bpn(LSN)=%ld(0x%lx)\n", static_cast<long>(map.bpn),
             static_cast<unsigned long>(map.bpn));
    // Captured before the vectors are stepped and shortened below, so the log lines of this pass
    // show the state it started with.
    const unsigned long long iov_len = uio->iov != nullptr ? uio->iov->iov_len : 0;
    void* iov_base = uio->iov != nullptr ? uio->iov->iov_base : nullptr;
#define CW_DETAIL                                                                                             \
  iov_len, iov_base, static_cast<unsigned long long>(woff), static_cast<unsigned long long>(wanted),         \
      static_cast<unsigned long long>(written), static_cast<unsigned long long>(map.run),                     \
      static_cast<unsigned long long>(map.bpn)
    if (err != 0) {
      DRV_ERR("vnode_blockmap fail %d iov_len=%llx iov_base=%p writeoffset=%llx writesize=%llx writtenbytes=%llx "
              "node_blockmap->result.run(SIZ)=%llx result.bpn(LSN)=%llx \n",
              err, CW_DETAIL);
      return err;
    }
    // err is 0 at this point, so a missing disc address is reported as -1 to keep it from looking
    // like success.
    if (map.bpn == -1) {
      DRV_ERR("vnode_blockmap fail2 %d iov_len=%llx iov_base=%p writeoffset=%llx writesize=%llx writtenbytes=%llx "
              "node_blockmap->result.run(SIZ)=%llx result.bpn(LSN)=%llx \n",
              err, CW_DETAIL);
      return -1;
    }
    h.bp->vnode = vp;
    h.bp->blkno = map.bpn;
    h.bp->count = h.bp->size = static_cast<std::uint32_t>(map.run);
    h.bp->error = h.bp->flags = 0;
    DRV_DEBG("write lsn=%lu(0x%lx)\n", static_cast<unsigned long>(map.bpn), static_cast<unsigned long>(map.bpn));

    // A vector that earlier passes used up has length 0, and the caller may also pass empty ones.
    // Both are stepped over so the piece below comes from a vector with data.
    while (uio->iovcnt > 0 && uio->iov->iov_len == 0) {
      ++uio->iov;
      --uio->iovcnt;
    }
    if (uio->iovcnt <= 0 || uio->resid == 0 || map.run <= 0) {
      DRV_ERR("write data 0 iov_len=%llx iov_base=%p writeoffset=%llx writesize=%llx writtenbytes=%llx "
              "node_blockmap->result.run(SIZ)=%llx result.bpn(LSN)=%llx \n",
              CW_DETAIL);
      return 0;
    }
    const std::int64_t cur_len = static_cast<std::int64_t>(uio->iov->iov_len);
    auto* cur_base = static_cast<std::uint8_t*>(uio->iov->iov_base);
    // piece counts the caller's bytes used, size the bytes sent to the drive. If the run is
    // shorter than the vector both are the run; if they are equal both are the vector length. If
    // the run is longer, size is padded: 70000 bytes in a run of 131072 give piece 70000 and size
    // 131072, with 61072 zeros.
    std::int64_t piece = map.run;
    std::int64_t size = map.run;
    if (map.run >= cur_len) {
      piece = cur_len;
      size = cur_len;
      if (cur_len < map.run) {
        DRV_WARN("iov_len < result.run iov_len=%llx iov_base=%p writeoffset=%llx writesize=%llx "
                 "writtenbytes=%llx node_blockmap->result.run(SIZ)=%llx result.bpn(LSN)=%llx \n",
                 CW_DETAIL);
        size = round_up(cur_len, kCluster);
      }
    }
    h.bp->size = h.bp->count = static_cast<std::uint32_t>(size);
    if (size > piece) {
      // The drive is written in whole 64 KiB units; the caller's data ends
      // with the piece, so the unit is completed with zeros in a copy rather
      // than by reading past the caller's buffer.
      if (!h.grow(size)) {
        DRV_ERR("malloc failed.\n");
        return ENOMEM;
      }
      std::memcpy(h.bounce, cur_base, static_cast<std::size_t>(piece));
      std::memset(h.bounce + piece, 0, static_cast<std::size_t>(size - piece));
      h.bp->data = h.bounce;
    } else {
      // Without padding the drive is given the caller's memory directly, so that memory has to
      // stay valid until the write command has returned.
      h.bp->data = cur_base;
    }
    // The uio advances by piece and not by size, since padding is no data of the caller's. The
    // next pass maps from the new offset and continues in the same vector if bytes are left in it.
    uio->iov->iov_base = cur_base + piece;
    uio->iov->iov_len -= static_cast<std::size_t>(piece);
    uio->offset += piece;
    uio->resid -= piece;

    err = m_storage_scsi->wqd_write10_for_cluster(h.bp, 0);
    if (err != 0) {
      DRV_ERR("WRITE_10 failed. err(%d) iov_len=%llx iov_base=%p writeoffset=%llx writesize=%llx "
              "writtenbytes=%llx node_blockmap->result.run(SIZ)=%llx result.bpn(LSN)=%llx \n",
              err, CW_DETAIL);
      return err;
    }
#undef CW_DETAIL
    // Padding is counted here too. For an amount of 70000 sent as 131072, written passes amount,
    // and the check below ends the call with 0.
    written += size;
    if (written > amount) {
      DRV_ERR("writesize Invalid writesize %llx writtenbytes %llx \n", static_cast<unsigned long long>(amount),
              static_cast<unsigned long long>(written));
      return 0;
    }
  }
  DRV_TRACE(kLogDebg, "status(%d)", 0);
  return 0;
}

// Fills bp->data from the vectors, starting position bytes into them. The result is a byte count
// and not an error code: bad arguments give 0, and so does a position past the last vector.
int client_if::copy_from_uio(buf_t bp, struct uio* uio, std::int64_t position) {
  if (bp == nullptr || uio == nullptr || position < 0) {
    DRV_ERR("invalid parameter. bp=%p, uio=%p, writtensize=%d\n", static_cast<void*>(bp), static_cast<void*>(uio),
            static_cast<int>(position));
    return 0;
  }
  return copy_iov(bp, uio, position, true);
}

// The reverse of copy_from_uio, with the same meaning of position and result: bp->data is read
// from its start and scattered over the vectors.
int client_if::copy_to_uio(buf_t bp, struct uio* uio, std::int64_t position) {
  if (bp == nullptr || uio == nullptr || position < 0) {
    DRV_ERR("invalid parameter. bp=%p, uio=%p\n", static_cast<void*>(bp), static_cast<void*>(uio));
    return 0;
  }
  return copy_iov(bp, uio, position, false);
}

// ---------------------------------------------------------------------------
// Exports. Bad arguments are failures (22): a caller must never take them
// for a completed transfer.

#define CLIENT_PTR static_cast<void*>(pclient_if)

extern "C" {

// Tests what the method itself does not: a negative file size, a missing context and a driver
// object that does not exist yet. The method then handles the uio.
__attribute__((visibility("default"))) int cluster_read(struct vnode* vp, struct uio* uio, off_t filesize,
                                                        int flags, struct vfs_context* context) {
  if (vp == nullptr || uio == nullptr || filesize < 0 || context == nullptr || pclient_if == nullptr) {
    DRV_ERR("Invalid argument. vp=%p, uio=%p, filesize=%d pclient_if=%p context=%p\n", static_cast<void*>(vp),
            static_cast<void*>(uio), static_cast<int>(filesize), CLIENT_PTR, static_cast<void*>(context));
    return EINVAL;
  }
  return pclient_if->cluster_read(vp, uio, filesize, flags, context);
}

__attribute__((visibility("default"))) int cluster_write(struct vnode* vp, struct uio* uio, off_t oldEOF,
                                                         off_t newEOF, off_t headOff, off_t tailOff, int flags,
                                                         struct vfs_context* context) {
  if (vp == nullptr || uio == nullptr || oldEOF < 0 || newEOF <= 0 || context == nullptr || pclient_if == nullptr) {
    DRV_ERR("Invalid argument. vp=%p, uio=%p, oldEOF=%d, newEOF=%d pclient_if=%p context=%p\n",
            static_cast<void*>(vp), static_cast<void*>(uio), static_cast<int>(oldEOF), static_cast<int>(newEOF),
            CLIENT_PTR, static_cast<void*>(context));
    return EINVAL;
  }
  return pclient_if->cluster_write(vp, uio, oldEOF, newEOF, headOff, tailOff, flags, context);
}

// cluster_write issues its commands before it returns, so there is nothing to flush here. The
// arguments are looked at only for the log, and the result is 0 either way.
__attribute__((visibility("default"))) int cluster_push(struct vnode* vp, int flags) {
  if (vp == nullptr || pclient_if == nullptr)
    DRV_ERR("Invalid argument. vp=%p, pclient_if=%p\n", static_cast<void*>(vp), CLIENT_PTR);
  return 0;
}

}  // extern "C"
