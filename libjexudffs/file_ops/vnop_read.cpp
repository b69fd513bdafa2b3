// Read of an open file: files served by the user agent through its handle,
// the head of a disc file from the agent's local cache, everything else from
// the discs through the cluster read. A failed read marks the file for the
// recovery-required list and is reported to the driver.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kvxudfsr/datapath.h"
#include "kvxudfsr/mountinfo.h"
#include "kvxudfsr/vfsops.h"
#include "kvxudfsr/vnop_frame.h"
#include "kvxudfsr/vnop_io.h"
#include "kvxudfsr/zorm_client.h"
#include "log.h"
#include "node_internal.h"
#include "vnop_b_internal.h"
#include "wqd_client.h"

// The driver's cluster read, linked in where the driver is.
#pragma weak cluster_read

using namespace kvxudfsr;
using namespace kvxudfsr::vnop;

extern "C" {
// Non-zero makes read_from_disc try the agent's copy of the file head first and lets a miss fill
// that copy; zero sends the read straight to the discs.
__attribute__((visibility("default"))) uint32_t g_kvxudfsr_cache_mode = 1;
}

namespace {

// A request is served from the agent's cache only if it ends within this many bytes of the start
// of the file.
constexpr uint64_t kHead = KVXUDFSR_FILE_HEAD_SIZE;
// Bytes of a file entry ahead of its extended attributes; adding l_ea and l_ad gives the size of
// the whole entry.
constexpr uint32_t kEfeFixed = 216;
constexpr int kIoCacheRead = 0x1000;

// How a failed read is to be reported.
struct Outcome {
  int err = 0;
  bool refusal = false;        // limited access or the disc-change guard: no report
  // Set before the transfer starts, so it is also known for a read that failed; account_failure
  // then does not hold an EFAULT against the file.
  bool extent_wise = false;    // read extent by extent
};

// Has to pass before read_from_disc, whose helpers use udf_data without a check of their own. An
// EOPNOTSUPP from here is not flagged as a refusal, so on a UDF or proxy node it is accounted like
// a failed disc read.
int efe_readable(struct kvxudfsr_mount* mp, Node* node) {
  const struct kvxudfsr_udf_data* d = node->udf_data;
  if (d == nullptr) return EOPNOTSUPP;
  if ((d->efe.icbtag.flags & 7) == 3) return EOPNOTSUPP;  // data embedded in the entry
  // The entry with its attributes and allocation descriptors has to fit in one logical block: with
  // 2048-byte blocks, l_ea and l_ad may add up to 1832 at most.
  if (kEfeFixed + d->efe.l_ea + d->efe.l_ad > mp->logical_block_size) return EOPNOTSUPP;
  if (!d->ad_chain_intact) return EOPNOTSUPP;
  return 0;
}

// Borrows an open agent handle of the node, collects the data in one buffer and moves it to the
// uio in one step. Once the slot is taken, failures are kept in err instead of being returned at
// once, because the slot must be given back at the end.
int read_through_agent(Node* node, uio_t uio) {
  if (node->type != KVXUDFSR_NODE_TYPE_VIRTUAL && node->type != KVXUDFSR_NODE_TYPE_MASTER) return 0;
  if (node->zorm_data == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrcnp->zorm_data");
    return EINVAL;
  }
  // A node opened for both reading and writing uses mode 3, otherwise 1. The handle must be
  // returned with the mode it was taken with, so the value is worked out once.
  const int mode = (node->open_mode & (kFRead | kFWrite)) == (kFRead | kFWrite) ? 3 : 1;
  uint64_t handle = 0;
  const int slot = kvxudfsr_zorm_wait_for_existing_handle(node, mode, &handle);
  if (slot == ZORM_NO_VALID_HANDLE) {
    KVX_LOG(kErr, kModFs, "%s\n", "handle_idx != INVALID_ZORM_HANDLE_IDX");
    return EBADF;
  }
  // A valid slot indexes the three handles of zorm_data; another value is passed up as the error,
  // with no slot to give back.
  if (slot < 0 || slot > 2) return slot;
  const struct kvxudfsr_zorm_data* z = node->zorm_data;
  KVX_LOG(kInfo, kModFs, "handle=0x%08x (0x%08x/%d,0x%08x/%d,0x%08x/%d)\n", static_cast<unsigned>(handle),
          static_cast<unsigned>(z->handle[0]), z->ref_count[0], static_cast<unsigned>(z->handle[1]), z->ref_count[1],
          static_cast<unsigned>(z->handle[2]), z->ref_count[2]);
  int err = 0;
  uint64_t file_size = 0;
  // The size of a master is asked of the agent, while a virtual node relies on the size in the
  // node cache.
  if (node->type == KVXUDFSR_NODE_TYPE_MASTER) {
    kvx_stat_t st{};
    err = kvxudfsr_zorm_get_file_attr(node, &st);
    if (err != 0) KVX_LOG(kErr, kModFs, "[%s]kvxudfsr_zorm_get_file_attr err:%d \n", name_of(node), err);
    file_size = static_cast<uint64_t>(st.size);
  } else {
    file_size = kvxudfsr_cache_get_file_size(node);
  }
  const uint64_t offset = static_cast<uint64_t>(uio_offset(uio));
  uint64_t length = static_cast<uint64_t>(uio_resid(uio));
  if (err == 0 && offset > file_size) {
    KVX_LOG(kErr, kModFs, "offset beyond the end of the file (file_size=%lld offset=%lld resid=%lld)\n",
            static_cast<long long>(file_size), static_cast<long long>(offset), static_cast<long long>(length));
    length = 0;
  }
  if (err == 0 && offset + length > file_size) length = file_size - offset;
  if (err == 0 && length > 0) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[length]);
    if (!buf) {
      err = ENOMEM;
    } else {
      uint64_t got = 0;
      while (got < length) {
        // One call asks for no more than the cap. A short answer is not the end: the next pass
        // continues at offset + got, and only an answer of zero bytes or an error stops the loop
        // early.
        const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(length - got, KVX_ZORM_READ_CAP));
        uint32_t n = 0;
        err = kvxudfsr_zorm_read(node, handle, offset + got, ask, buf.get() + got, &n);
        if (err != 0) {
          KVX_LOG(kWarn, kModFs, "kvxudfsr_zorm_read returns Status=%d uiomove=%d\n", err, 0);
          break;
        }
        if (n == 0) break;
        if (n < ask) KVX_LOG(kDebg, kModFs, "read_len=%u\n", n);
        got += n;
      }
      // Also reached after an agent error, so bytes that arrived before it are still moved and the
      // uio advances, although the error is what the caller gets.
      const int moved = uiomove(buf.get(), static_cast<int>(got), uio);
      if (moved != 0) KVX_LOG(kWarn, kModFs, "uiomove non-zero return=%d\n", moved);
    }
  }
  const int ret = kvxudfsr_zorm_return_existing_handle(node, slot, mode);
  // An error of the transfer takes precedence over one from giving the handle back.
  return err != 0 ? err : ret;
}

// The head of the file from the agent's local cache: true when the read was
// served (*err its outcome); *status the cache status otherwise.
bool read_head_cache(Node* node, uio_t uio, uint64_t file_size, int* status, int* err) {
  const uint64_t offset = static_cast<uint64_t>(uio_offset(uio));
  const uint64_t length = static_cast<uint64_t>(uio_resid(uio));
  *status = -1;
  // Files that are open for writing (they have an open_entry), nodes with a parity_owner and
  // non-UDF nodes bypass the cache; *status stays -1 for them, which also rules out a fill.
  if (node->type != KVXUDFSR_NODE_TYPE_UDF || node->open_entry != nullptr || node->parity_owner != nullptr) return false;
  // The request must lie entirely inside the head. One that crosses its end goes to the discs as a
  // whole and is not split.
  if (offset > kHead || offset + length > kHead) return false;
  const uint32_t head = static_cast<uint32_t>(std::min<uint64_t>(file_size, kHead));
  // The whole head is fetched from offset 0 whatever part was asked for; an empty file still gets
  // a one-byte buffer.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[head ? head : 1]);
  if (!buf) return false;
  KVX_LOG(kInfo, kModFs, "kvxudfsr_zorm_cache_read offset:%d len:%d\n", 0, static_cast<int>(head));
  uint32_t got = 0;
  int cache_err = 0;
  // Two results come back: e says the call itself failed and leaves *status at -1, while cache_err
  // is the state of the cache, which the caller compares with KVX_ZORM_CACHE_NOT_CACHED to decide
  // on a fill.
  const int e = kvxudfsr_zorm_cache_read(node, node->udf_data->efe.unique_id, 0, head, buf.get(), &got, &cache_err);
  if (e != 0) {
    KVX_LOG(kErr, kModFs, "kvxudfsr_zorm_cache_read err(%d) but use cluster_read \n", e);
    return false;
  }
  KVX_LOG(kInfo, kModFs, "kvxudfsr_zorm_cache_read success status:%d cache read len:%d\n", cache_err,
          static_cast<int>(got));
  *status = cache_err;
  if (cache_err != 0) return false;
  // The request is cut to what the cache delivered. With got = 10000, a read of 8192 bytes at 4096
  // ends at 10000 and moves 5904; one that starts at or after 10000 moves nothing and still counts
  // as served.
  const uint64_t end = std::min<uint64_t>(offset + length, got);
  *err = end > offset ? uiomove(buf.get() + offset, static_cast<int>(end - offset), uio) : 0;
  return true;
}

// Splits the read at extent boundaries. Each call is given the end of the current extent, capped
// at the file size, as its file size, and takes its start and remaining length from the uio as the
// previous call left it. With extents of 10 MB and 5 MB, 4 MB read at 8 MB become 2 MB up to 10 MB
// and 2 MB from there.
int read_extent_wise(Node* node, vnode_t vp, uio_t uio, uint64_t file_size, int ioflag, struct vfs_context* ctx,
                     bool fill_cache) {
  std::vector<uint64_t> lengths;
  struct kvxudfsr_extent_entry* e;
  // The lengths are copied first, so the extent list is not walked while transfers run. The low 30
  // bits are the length; the upper two hold the extent type.
  TAILQ_FOREACH(e, &node->udf_data->extent_list.entries, link) lengths.push_back(e->extent.len & 0x3FFFFFFFu);
  const uint64_t start = static_cast<uint64_t>(uio_offset(uio));
  uint64_t end = 0;
  bool first = true;
  for (uint64_t len : lengths) {
    end += len;
    // Extents that end at or before the start are only added up, to keep `end` a file offset.
    if (end <= start) continue;
    if (uio_resid(uio) <= 0) break;
    const int64_t at = uio_offset(uio);
    const int err = kvxudfsr_cluster_read(vp, uio, node, static_cast<off_t>(std::min(end, file_size)), at,
                                          uio_resid(uio), ioflag, ctx, fill_cache && first ? 1 : 0);
    // Only the first transfer may fill the cache, even when the read spans several extents.
    first = false;
    if (err != 0) {
      KVX_LOG(kErr, kModFs, "cluster_read err:%d\n", err);
      return err;
    }
  }
  return 0;
}

Outcome read_from_disc(struct kvxudfsr_mount* mp, Node* node, vnode_t vp, uio_t uio, int ioflag,
                       struct vfs_context* ctx) {
  Outcome o;
  // While a disc change is guarded the read is turned away before the cache or a disc is tried.
  // Marking it as a refusal keeps the file from being flagged as damaged.
  if (mp->disc_change_delay_guard || mp->disc_change_guard) {
    o.err = EINVAL;
    o.refusal = true;
    return o;
  }
  const uint64_t file_size = kvxudfsr_cache_get_file_size(node);
  int status = -1;
  if (g_kvxudfsr_cache_mode) {
    KVX_LOG(kInfo, kModFs, "[%s]offset:%lld read_size:%lld \n", name_of(node), static_cast<long long>(uio_offset(uio)),
            static_cast<long long>(uio_resid(uio)));
    // A true return ends the read here, even if moving the data to the caller failed; o.err then
    // holds that failure.
    if (read_head_cache(node, uio, file_size, &status, &o.err)) return o;
  }
  ioflag |= kIoCacheRead;
  // Only a definite "not cached" answer leads to a fill. A failed cache call, or a request outside
  // the head, leaves status at -1 and the data are just read.
  const bool fill = g_kvxudfsr_cache_mode && status == KVX_ZORM_CACHE_NOT_CACHED && node->parity_owner == nullptr;
  if (node->multi_partition) {
    o.extent_wise = true;
    o.err = read_extent_wise(node, vp, uio, file_size, ioflag, ctx, fill);
    return o;
  }
  o.err = kvxudfsr_cluster_read(vp, uio, node, static_cast<off_t>(file_size), uio_offset(uio), uio_resid(uio), ioflag,
                                ctx, fill ? 1 : 0);
  if (o.err != 0)
    KVX_LOG(kErr, kModFs,
            fill                      ? "cluster_read for cache 64kb write err:%d\n"
            : g_kvxudfsr_cache_mode   ? "cluster_read for not cache 64kb err:%d\n"
                                      : "cluster_read err:%d\n",
            o.err);
  return o;
}

// The checks and the transfer with the node locked.
Outcome read_locked(struct kvxudfsr_mount* mp, Node* node, struct vnop_read_args* ap, bool* done) {
  // *done tells kvxudfsr_vnop_read to return the result as it stands, without passing it to
  // account_failure.
  Outcome o;
  uio_t uio = ap->a_uio;
  if (!kvxudfsr_pass_limited_access_mode(mp, pid_of(ap->a_context))) {
    KVX_LOG(kInfo, kModFs, "[vnop_read] not operation for limited access mode\n");
    kvxudfsr_vnop_print_errlog(node->parent, EBUSY, node->vfs_name, "The volume is used exclusively. File:",
                               ap->a_context);
    o.err = EBUSY;
    o.refusal = true;
    return o;
  }
  KVX_LOG(kDebg, kModFs, "[vnop_read] [%s] type:%d \n", name_of(node), static_cast<int>(node->type));
  if (is_folder(node)) {
    KVX_LOG(kErr, kModFs, "%s\n", "!( kvxudfsrcnp->file_char & UDF_FILE_CHAR_DIR )");
    o.err = EISDIR;
    *done = true;
    return o;
  }
  if (node->symlink_target) {
    KVX_LOG(kErr, kModFs, "%s\n", "!( kvxudfsrcnp->symlink_target )");
    o.err = EPERM;
    return o;
  }
  // Must come before the range checks, which convert the offset to unsigned and would take a
  // negative one for a huge position.
  if (uio_offset(uio) < 0) {
    KVX_LOG(kErr, kModFs, "%s\n", "uio_offset( uio ) >= 0");
    o.err = EINVAL;
    return o;
  }
  // An empty request succeeds here, before the recovery range and the file entry are looked at.
  if (uio_resid(uio) <= 0) {
    *done = true;
    return o;
  }
  // The range awaiting recovery is kept in blocks and compared as half-open byte ranges. With
  // 2048-byte blocks, start 10 and count 2 give 20480 to 24576: a read ending exactly at 20480
  // passes, one byte more fails the entire request with EIO.
  if (node->recover_count != 0) {
    const uint64_t bs = mp->logical_block_size;
    const uint64_t bad_start = node->recover_start * bs;
    const uint64_t bad_end = (static_cast<uint64_t>(node->recover_start) + node->recover_count) * bs;
    const uint64_t start = static_cast<uint64_t>(uio_offset(uio));
    const uint64_t end = start + static_cast<uint64_t>(uio_resid(uio));
    if (start < bad_end && end > bad_start) {
      KVX_LOG(kErr, kModFs, "%s: WQD-4666 uio_offset=%lld uio_resid=%lld recover %lld %lld\n", name_of(node),
              static_cast<long long>(start), static_cast<long long>(end - start), static_cast<long long>(bad_start),
              static_cast<long long>(bad_end - bad_start));
      o.err = EIO;
      return o;
    }
  }
  // Without the cache-agent flag on the mount, these nodes take the disc path below like the
  // others.
  const bool agent_kind = node->type != KVXUDFSR_NODE_TYPE_UDF && node->type != KVXUDFSR_NODE_TYPE_PROXY;
  if ((kvxudfsr_ext_flags_of(mp) & KVXUDFSR_EXT_CACHE_AGENT) && agent_kind) {
    o.err = read_through_agent(node, uio);
    return o;
  }
  if (const int e = efe_readable(mp, node)) {
    o.err = e;
    return o;
  }
  return read_from_disc(mp, node, ap->a_vp, uio, ap->a_ioflag, ap->a_context);
}

// What is reported of a failed read, and whether the file goes on the
// recovery-required list.
void account_failure(struct kvxudfsr_mount* mp, Node* node, const Outcome& o, uint32_t slot_before,
                     struct vfs_context* ctx) {
  if (node->type != KVXUDFSR_NODE_TYPE_UDF && node->type != KVXUDFSR_NODE_TYPE_PROXY) return;
  if (node->symlink_target) return;
  // Set provisionally; the branches below take it back where the failure says nothing about the
  // file.
  node->read_error = 1;
  // Without a mount there is nobody to report to, so the mark stays and nothing is sent.
  if (mp == nullptr) return;
  bool efault_kept = false;
  if (o.err == EFAULT) {
    // An EFAULT counts against the file only if the same disc slot is current as before the read
    // and the read was not split by extents.
    if (__atomic_load_n(&mp->current_slot, __ATOMIC_ACQUIRE) == slot_before && !o.extent_wise) {
      char name[128] = {};
      proc_selfname(name, sizeof name);
      // Compares the first nine letters regardless of case, so a process called "QuickLookHelper"
      // matches too.
      if (strncasecmp(name, "quicklook", 9) == 0) {
        KVX_LOG(kInfo, kModFs, "igrore EFAULT by quicklook process %s\n", name);
        node->read_error = 0;
      } else {
        KVX_LOG(kInfo, kModFs, "## EFAULT by pname [%s] pid=%d\n", name, pid_of(ctx));
        efault_kept = true;
      }
    } else {
      node->read_error = 0;
    }
  }
  // The guard is looked at again because it may have been raised after read_from_disc tested it.
  if (o.refusal || mp->disc_change_guard) {
    node->read_error = 0;
    return;
  }
  if (node->read_error) {
    kvxudfsr_report_error(mp, 2, ctx);
  } else if (!efault_kept && o.err != EFAULT) {
    node->read_error = 0;
  }
}

}  // namespace

// Gets the node locked from active_node, reads under that lock and unlocks exactly once on the
// common path. Failures are accounted only after the unlock.
extern "C" int kvxudfsr_vnop_read(struct vnop_read_args* ap) {
  if (ap == nullptr) return EINVAL;
  Node* node = active_node(ap->a_vp);
  if (node == nullptr) return ENOENT;
  struct kvxudfsr_mount* mp = node->kvxudfsrmp;
  Outcome o;
  bool done = false;
  uint32_t slot_before = 0;
  if (mp == nullptr) {
    KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
    o.err = EINVAL;
  } else {
    // Taken before the read, since the read itself may change discs; account_failure compares it
    // with the slot current afterwards.
    slot_before = __atomic_load_n(&mp->current_slot, __ATOMIC_ACQUIRE);
    o = read_locked(mp, node, ap, &done);
  }
  kvxudfsr_cache_unlock_node(node);
  if (done || o.err == 0 || o.err == ENOENT || o.err == EISDIR) return o.err;
  account_failure(mp, node, o, slot_before, ap->a_context);
  return o.err;
}

// Reads `length` bytes at 31 positions 1 MiB apart, the last at offset + 30 MiB, and combines them
// with XOR. The result is only logged, by its first 16 bytes; the caller gets just a status, and
// the first failing read ends the run.
extern "C" __attribute__((visibility("default"))) int recoverWQD4666(struct vnode* vp, off_t file_size, off_t offset,
                                                                    uint32_t length, int ioflag,
                                                                    struct vfs_context* ctx) {
  constexpr int kReads = 31;
  constexpr off_t kStep = 1 << 20;
  // The symbol is weak, so its address is null where the driver is not linked in.
  if (cluster_read == nullptr) return ENODEV;
  // The trailing parentheses zero the buffer, which the XOR needs as its starting value.
  std::unique_ptr<uint8_t[]> xored(new (std::nothrow) uint8_t[length ? length : 1]());
  if (!xored) {
    KVX_LOG(kErr, kModFs, "dateBuffer malloc error\n");
    return ENOMEM;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[length ? length : 1]());
  if (!buf) {
    KVX_LOG(kErr, kModFs, "buf malloc error\n");
    return ENOMEM;
  }
  for (int k = 0; k < kReads; ++k) {
    // A transfer uses up its uio, so each pass creates a new one over the same buffer.
    uio_t uio = uio_create(1, offset + k * kStep, UIO_SYSSPACE, UIO_READ);
    if (uio == nullptr) {
      KVX_LOG(kErr, kModFs, "no aio memory and general cluster_read\n");
      return ENOMEM;
    }
    uio_addiov(uio, buf.get(), length);
    const int err = cluster_read(vp, uio, file_size, ioflag, ctx);
    // Freed before err is tested, so the early return does not leak it.
    uio_free(uio);
    if (err != 0) {
      KVX_LOG(kErr, kModJexc, "WQD4666 overlapped date read error. err=%d\n", err);
      return err;
    }
    for (uint32_t i = 0; i < length; ++i) xored[i] ^= buf[i];
  }
  uint8_t head[16] = {};
  // With a length below 16 the remaining bytes are logged as zero.
  std::memcpy(head, xored.get(), std::min<uint32_t>(length, sizeof head));
  KVX_LOG(kInfo, kModFs,
          "RECOVER 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x "
          "0x%02x 0x%02x\n",
          head[0], head[1], head[2], head[3], head[4], head[5], head[6], head[7], head[8], head[9], head[10], head[11],
          head[12], head[13], head[14], head[15]);
  return 0;
}
