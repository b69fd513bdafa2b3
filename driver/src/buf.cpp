// Block buffers: one private heap object per read or write, no cache. Every
// read goes to the drive, every write goes to the drive at once.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client_if.h"
#include "drv_log.h"

using namespace jex::driver;

namespace {

constexpr std::uint8_t kMetadataControl = 0x40;

}  // namespace

// The caller owns the returned buffer and ends it with buf_bwrite, buf_bdwrite or buf_brelse.
// calloc clears the structure, so flags and error start at 0.
buf_t client_if::buf_getblk(struct vnode* vp, std::int64_t blkno, int size, int, int, int operation) {
  auto* bp = static_cast<wqd_buf*>(std::calloc(1, sizeof(wqd_buf)));
  if (bp == nullptr) {
    DRV_ERR("malloc failed.\n");
    return nullptr;
  }
  // size must be positive: a negative int would turn into a huge size_t. The exported function
  // refuses such sizes first.
  bp->data = static_cast<std::uint8_t*>(std::calloc(1, static_cast<std::size_t>(size)));
  if (bp->data == nullptr) {
    DRV_ERR("malloc failed.\n");
    std::free(bp);
    return nullptr;
  }
  bp->vnode = vp;
  bp->blkno = blkno;
  bp->count = static_cast<std::uint32_t>(size);
  bp->size = static_cast<std::uint32_t>(size);
  DRV_INFO("read lsn=%lu(0x%lx)\n", static_cast<unsigned long>(blkno), static_cast<unsigned long>(blkno));
  // With any other operation the caller gets zeroed data and the drive is not touched. A failed
  // read frees both allocations; its code goes only to the log, and the caller sees null.
  if (operation == WQD_BUF_OP_READ) {
    const int err = m_storage_scsi->wqd_read10(bp);
    if (err != 0) {
      DRV_ERR("READ failed. err(%d)\n", err);
      std::free(bp->data);
      std::free(bp);
      return nullptr;
    }
  }
  DRV_DEBG("bp=%p\n", static_cast<void*>(bp));
  return bp;
}

// buf_getblk signals failure only by null, so a failed drive read and a failed allocation both
// come back as ENOMEM. *bpp is then null and there is nothing to release.
int client_if::buf_meta_bread(struct vnode* vp, std::int64_t blkno, int size, void*, buf_t* bpp) {
  *bpp = buf_getblk(vp, blkno, size, 0, 0, WQD_BUF_OP_READ);
  return *bpp != nullptr ? 0 : ENOMEM;
}

// Takes over bp: it is released on every path, failed writes included, so the caller must neither
// touch it nor release it again.
int client_if::buf_bwrite(buf_t bp) {
  // This has to succeed before the block is sent; on failure the write is skipped and the fail
  // counter stays as it is.
  int err = m_storage_scsi->write_authentication_extension(false);
  if (err != 0) {
    DRV_ERR("write_authentication_extension failed. err[%d]\n", err);
  } else {
    DRV_INFO("write lsn=%lu(0x%lx)\n", static_cast<unsigned long>(bp->blkno), static_cast<unsigned long>(bp->blkno));
    err = m_storage_scsi->wqd_write10_for_buf(bp, kMetadataControl);
    if (err != 0) {
      DRV_ERR("WRITE_10 failed. err[%d]\n", err);
      m_storage_scsi->increment_write_fail_cnt();
    }
  }
  // err was saved in a local, so nothing below reads the freed buffer.
  buf_brelse(bp);
  DRV_DEBG("Result(%d)", err);
  return err;
}

void client_if::buf_brelse(buf_t bp) {
  // The data goes first, because its address is stored in the structure freed next.
  std::free(bp->data);
  std::free(bp);
}

// ---------------------------------------------------------------------------
// Exported functions: argument checks, then the client's method.

#define CLIENT_PTR static_cast<void*>(pclient_if)

namespace {

// A buffer of a mounted client; logs the refusal otherwise.
bool usable(buf_t bp) {
  // Even plain getters require the client, so buffers must be released before clientif_delete:
  // afterwards buf_brelse refuses them too.
  if (bp != nullptr && pclient_if != nullptr) return true;
  DRV_ERR("Invalid argument. bp=%p, pclient_if=%p\n", static_cast<void*>(bp), CLIENT_PTR);
  return false;
}

}  // namespace

extern "C" {

buf_t buf_getblk(struct vnode* vp, int64_t blkno, int size, int slpflag, int slptimeo, int operation) {
  if (vp == nullptr || size <= 0 || pclient_if == nullptr) {
    DRV_ERR("Invalid argument. vp=%p, size=%d, pclient_if=%p\n", static_cast<void*>(vp), size, CLIENT_PTR);
    return nullptr;
  }
  return pclient_if->buf_getblk(vp, blkno, size, slpflag, slptimeo, operation);
}

// A refused argument returns EINVAL and leaves *bpp unwritten, whereas a failed read sets it to
// null.
int buf_meta_bread(struct vnode* vp, int64_t blkno, int size, void* cred, buf_t* bpp) {
  if (vp == nullptr || size <= 0 || bpp == nullptr || pclient_if == nullptr) {
    DRV_ERR("Invalid argument. vp=%p, size=%d, bpp=%p, pclient_if=%p\n", static_cast<void*>(vp), size,
            static_cast<void*>(bpp), CLIENT_PTR);
    return EINVAL;
  }
  return pclient_if->buf_meta_bread(vp, blkno, size, cred, bpp);
}

int buf_bwrite(buf_t bp) {
  // A refusal returns before the method runs, so in that case nothing is released.
  if (!usable(bp)) return EINVAL;
  return pclient_if->buf_bwrite(bp);
}

// Nothing is deferred: this is the same immediate write as buf_bwrite, and it consumes bp as well.
int buf_bdwrite(buf_t bp) {
  if (!usable(bp)) return EINVAL;
  return pclient_if->buf_bwrite(bp);
}

void buf_brelse(buf_t bp) {
  if (!usable(bp)) return;
  pclient_if->buf_brelse(bp);
}

// The buffer is not released here; it still belongs to the caller.
void buf_biodone(buf_t bp) {
  if (bp == nullptr || pclient_if == nullptr)
    DRV_ERR("Invalid argument. bp=%p, pclient_if=%p\n", static_cast<void*>(bp), CLIENT_PTR);
}

int64_t buf_blkno(buf_t bp) {
  if (!usable(bp)) return 0;
  return bp->blkno;
}

uint32_t buf_count(buf_t bp) {
  if (!usable(bp)) return 0;
  return bp->count;
}

// Changes only the count field; the allocation and the size field keep the length given to
// buf_getblk.
void buf_setcount(buf_t bp, uint32_t count) {
  if (!usable(bp)) return;
  bp->count = count;
}

// The address points into the buffer and dies with it, on release or after a write.
uintptr_t buf_dataptr(buf_t bp) {
  if (!usable(bp)) return 0;
  return reinterpret_cast<uintptr_t>(bp->data);
}

// The data is ordinary heap memory, so mapping just hands out the address buf_dataptr returns, and
// buf_unmap has nothing to undo.
int buf_map(buf_t bp, uintptr_t* io_addr) {
  if (bp == nullptr || io_addr == nullptr || pclient_if == nullptr) {
    DRV_ERR("Invalid argument. bp=%p, io_addr=%p, pclient_if=%p\n", static_cast<void*>(bp),
            static_cast<void*>(io_addr), CLIENT_PTR);
    return EINVAL;
  }
  *io_addr = reinterpret_cast<uintptr_t>(bp->data);
  return 0;
}

int buf_unmap(buf_t bp) {
  if (!usable(bp)) return EINVAL;
  return 0;
}

int32_t buf_flags(buf_t bp) {
  if (!usable(bp)) return 0;
  return bp->flags;
}

// Replaces the whole word; to add one flag, combine it with the result of buf_flags first.
void buf_setflags(buf_t bp, int32_t flags) {
  if (!usable(bp)) return;
  bp->flags = flags;
}

void buf_seterror(buf_t bp, int32_t error) {
  if (!usable(bp)) return;
  bp->error = error;
}

struct vnode* buf_vnode(buf_t bp) {
  if (!usable(bp)) return nullptr;
  return bp->vnode;
}

int buf_strategy(struct vnode* devvp, void* ap) {
  if (devvp == nullptr || ap == nullptr || pclient_if == nullptr) {
    DRV_ERR("Invalid argument. devvp=%p, ap=%p, pclient_if=%p\n", static_cast<void*>(devvp), ap, CLIENT_PTR);
    return EINVAL;
  }
  return 0;
}

// Writes go out at once and no list of buffers is kept, so there is nothing to flush and only the
// arguments are checked.
void buf_flushdirtyblks(struct vnode* vp, int wait, int, const char* msg) {
  if (vp == nullptr || msg == nullptr || wait < 0 || pclient_if == nullptr)
    DRV_ERR("Invalid argument. vp=%p, wait=%d, msg=%p, pclient_if=%p\n", static_cast<void*>(vp), wait,
            static_cast<const void*>(msg), CLIENT_PTR);
}

// Without a list of buffers there is nothing to visit, so callout is never called.
void buf_iterate(struct vnode* vp, int (*callout)(buf_t, void*), int, void* arg) {
  if (vp == nullptr || callout == nullptr || arg == nullptr || pclient_if == nullptr)
    DRV_ERR("Invalid argument. vp=%p, callout=%p, arg=%p, pclient_if=%p\n", static_cast<void*>(vp),
            reinterpret_cast<void*>(callout), arg, CLIENT_PTR);
}

int buf_invalidateblks(struct vnode* vp, int, int, int) {
  if (vp == nullptr || pclient_if == nullptr)
    DRV_ERR("Invalid argument. vp=%p, pclient_if=%p\n", static_cast<void*>(vp), CLIENT_PTR);
  return 0;
}

}  // extern "C"
