// Block buffers of the driver: the buffer interface the file system core
// reads and writes its on-disc structures through. There is no buffer cache:
// every buffer is a private heap object for one read or one write.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vnode;

typedef struct wqd_buf {
  struct vnode* vnode;  // vnode the buffer was obtained for
  int32_t error;        // set by the core; the driver only clears it
  int32_t flags;        // the core's flags word; never interpreted here
  int64_t blkno;        // first 2048-byte sector
  uint32_t count;       // byte count as the core sees it
  uint32_t size;        // transfer size, fixed when obtained
  uint8_t* data;        // `size` bytes owned by the buffer
} wqd_buf;

typedef wqd_buf* buf_t;

#ifdef __cplusplus
static_assert(sizeof(wqd_buf) == 40, "block buffer record is 40 bytes");
static_assert(offsetof(wqd_buf, blkno) == 16, "blkno at 16");
static_assert(offsetof(wqd_buf, size) == 28, "size at 28");
static_assert(offsetof(wqd_buf, data) == 32, "data at 32");
#endif

// Operation of buf_getblk that reads the data from the drive first.
#define WQD_BUF_OP_READ 16

buf_t buf_getblk(struct vnode* vp, int64_t blkno, int size, int slpflag, int slptimeo, int operation);
int buf_meta_bread(struct vnode* vp, int64_t blkno, int size, void* cred, buf_t* bpp);
int buf_bwrite(buf_t bp);
int buf_bdwrite(buf_t bp);
void buf_brelse(buf_t bp);
void buf_biodone(buf_t bp);
int64_t buf_blkno(buf_t bp);
uint32_t buf_count(buf_t bp);
void buf_setcount(buf_t bp, uint32_t count);
uintptr_t buf_dataptr(buf_t bp);
int buf_map(buf_t bp, uintptr_t* io_addr);
int buf_unmap(buf_t bp);
int32_t buf_flags(buf_t bp);
void buf_setflags(buf_t bp, int32_t flags);
void buf_seterror(buf_t bp, int32_t error);
struct vnode* buf_vnode(buf_t bp);
int buf_strategy(struct vnode* devvp, void* ap);
void buf_flushdirtyblks(struct vnode* vp, int wait, int flags, const char* msg);
void buf_iterate(struct vnode* vp, int (*callout)(buf_t, void*), int flags, void* arg);
int buf_invalidateblks(struct vnode* vp, int flags, int slpflag, int slptimeo);

#ifdef __cplusplus
}  // extern "C"
#endif
