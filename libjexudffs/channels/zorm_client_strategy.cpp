// Block I/O of a virtual or master node: the buffer's sectors are read or
// written through the user agent's handle of the file.
#include <jexkern/kern_support.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvxudfsr/node_cache.h"
#include "log.h"
#include "node_internal.h"
#include "wqd_buf.h"
#include "zorm_client_internal.h"

// The driver's buffer calls are bound by name in the mount process.
#pragma weak buf_map
#pragma weak buf_unmap
#pragma weak buf_biodone

using namespace kvxudfsr;
using namespace kvxudfsr::zorm;

namespace {

// Bit of `bp->flags` that selects the direction: set means a read into the buffer, clear means a
// write from it.
constexpr int32_t kBufRead = 0x1;

int read_into(Node* node, uint64_t handle, uint64_t offset, uint8_t* data, uint32_t length) {
  // The agent may deliver less than asked for, so the request is repeated for the rest. With a
  // length of 4096, an answer of 1000 bytes and then one of 0, the last 3096 bytes are zeroed.
  while (length > 0) {
    uint32_t got = 0;
    const int err = kvxudfsr_zorm_read(node, handle, offset, length, data, &got);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "err=%d\n", err);
      return err;
    }
    if (got == 0) {
      // Beyond the end of the file: the rest reads as zeros.
      std::memset(data, 0, length);
      return 0;
    }
    data += got;
    offset += got;
    length -= got;
  }
  return 0;
}

int write_from(Node* node, uint64_t handle, uint64_t offset, const uint8_t* data, uint32_t length) {
  KVX_LOG(kDebg, kModFs, "offset=%lld size=%d\n", static_cast<long long>(offset), static_cast<int>(length));
  const uint64_t file_size = kvxudfsr_cache_get_file_size(node);
  // A buffer may reach past the end of the file; only the part inside is sent, so the write does
  // not go beyond the known size. With a size of 5000, an offset of 4096 and a length of 2048, 904
  // bytes remain.
  if (offset + length > file_size) {
    // Tested before the subtraction below, which would wrap around for an offset beyond the end.
    if (offset > file_size) {
      KVX_LOG(kErr, kModFs, "%s\n", "offset <= file_size");
      return EINVAL;
    }
    length = static_cast<uint32_t>(file_size - offset);
    KVX_LOG(kDebg, kModFs, "file_size=%lld offset=%lld size=%d\n", static_cast<long long>(file_size),
            static_cast<long long>(offset), static_cast<int>(length));
  }
  uint32_t written = 0;
  const int err = kvxudfsr_zorm_write(node, handle, offset, length, data, &written);
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

}  // namespace

extern "C" int kvxudfsr_zorm_strategy(Node* node, struct wqd_buf* bp) {
  if (node == nullptr || bp == nullptr) return EINVAL;
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  if (mp == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    return EINVAL;
  }
  uintptr_t addr = 0;
  // An unbound weak function has a null address, hence the test before each of these calls.
  // Without buf_map there is no data address to work on.
  int err = buf_map ? buf_map(bp, &addr) : EOPNOTSUPP;
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
    bp->count = 0;
    return err;
  }
  if ((err = check_served(node)) != 0) {
    if (buf_unmap) buf_unmap(bp);
    return err;
  }
  // Widened before the multiplication so that the byte offset is computed in 64 bits: block 10
  // with blocks of 2048 bytes gives 20480.
  const uint64_t offset = static_cast<uint64_t>(bp->blkno) * mp->logical_block_size;
  const uint32_t length = bp->count;
  const int mode = (bp->flags & kBufRead) ? 1 : 2;
  if (traced())
    KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d buf_flags=0x%08x\n", volume_name(mp), current_thread(), __func__,
            __LINE__, static_cast<unsigned>(bp->flags));
  uint64_t handle = 0;
  int opened = 0;
  err = kvxudfsr_zorm_get_handle(node, mode, &handle, &opened);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "err=%d\n", err);
  } else {
    auto* data = reinterpret_cast<uint8_t*>(addr);
    err = mode == 1 ? read_into(node, handle, offset, data, length) : write_from(node, handle, offset, data, length);
    // The reference goes back even after a failed transfer. Its own error counts only when the
    // transfer succeeded, so the first error is the one reported.
    const int ret = kvxudfsr_zorm_return_handle(node, mode);
    if (err == 0) err = ret;
  }
  if (buf_unmap) buf_unmap(bp);
  // The error must be in the buffer before buf_biodone, which hands the buffer back to its owner;
  // `bp` is not touched after that call.
  bp->error = err;
  if (buf_biodone) buf_biodone(bp);
  KVX_LOG(kInfo, kModFs, "ZORMTXRX err=%d", err);
  return err;
}
