// The user-agent requests about the agent's local cache of file heads and
// the volume-wide ones (write policy, buffer flush, volume size, stop), and
// the node cache's attribute refresh through the agent.
#include <jexkern/kern_support.h>

#include <cerrno>
#include <cstring>

#include "kvxudfsr/node_cache.h"
#include "log.h"
#include "node_internal.h"
#include "zorm_client_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::zorm;

extern "C" {

// A result of 0 means that the exchange worked, not that data came: the agent's verdict on the
// cache is in `*cache_err`. Callers need both before they use `buffer`.
int kvxudfsr_zorm_cache_read(Node* node, uint64_t unique_id, uint64_t offset, uint32_t length, void* buffer,
                             uint32_t* count, int* cache_err) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  Exchange x(mp, KVX_ZORM_REQ_READ_CACHE, sizeof(kvx_zorm_cache_read_req_t), __func__);
  if (x.status() != 0) return x.status();
  kvx_zorm_cache_read_req_t rq{unique_id, offset, length};
  std::memcpy(x.payload(), &rq, sizeof rq);
  // The node's lock is given up for the wait, so state read from the node before the call may have
  // changed when it returns.
  Node* unlock[] = {node};
  int err = x.run(node, unlock, 1);
  // Two kinds of failure are told apart: the first is that of sending and waiting, the second is
  // the error the agent put into its answer.
  if (err != 0 || (err = x.answer_error()) != 0) return err;
  const uint8_t* a = x.answer_payload(offsetof(kvx_zorm_cache_read_ans_t, data));
  if (a == nullptr) return EPROTO;
  kvx_zorm_cache_read_ans_t head;
  std::memcpy(&head, a, sizeof head);
  if (cache_err) *cache_err = static_cast<int>(head.status);
  // `*count` and `buffer` keep their old contents on this path.
  if (head.status != 0) return 0;  // not cached or the cache failed: no data
  // The length comes from the answer, so it is held against the size of the caller's buffer before
  // the copy. An answer of 600 bytes to a request for 512 ends in ENOBUFS.
  if (head.read_length > length) {
    KVX_LOG(kErr, kModFs, "%s\n", "ans_cache_read->read_length <= length");
    return ENOBUFS;
  }
  // The first size check covered only the fixed part, as the data length was not known until that
  // part was read. This one covers the data too.
  if ((a = x.answer_payload(sizeof head + head.read_length)) == nullptr) return EPROTO;
  if (head.read_length) std::memcpy(buffer, a + sizeof head, head.read_length);
  if (count) *count = head.read_length;
  return 0;
}

int kvxudfsr_zorm_cache_write(Node* node, uint64_t unique_id, uint64_t offset, uint32_t length, const void* data,
                              uint32_t* count, int* cache_err) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  // The data travels inside the request, so the payload is the fixed part plus `length` bytes.
  Exchange x(mp, KVX_ZORM_REQ_WRITE_CACHE,
             static_cast<uint32_t>(offsetof(kvx_zorm_cache_write_req_t, data)) + length, __func__);
  if (x.status() != 0) return x.status();
  kvx_zorm_cache_read_req_t rq{unique_id, offset, length};  // same fixed part as the write
  std::memcpy(x.payload(), &rq, sizeof rq);
  // memcpy must not get a null pointer even for 0 bytes, so an empty write skips the copy.
  if (length) std::memcpy(x.payload() + offsetof(kvx_zorm_cache_write_req_t, data), data, length);
  Node* unlock[] = {node};
  int err = x.run(node, unlock, 1);
  if (err != 0 || (err = x.answer_error()) != 0) return err;
  const uint8_t* a = x.answer_payload(sizeof(kvx_zorm_cache_write_ans_t));
  if (a == nullptr) return EPROTO;
  kvx_zorm_cache_write_ans_t ans;
  std::memcpy(&ans, a, sizeof ans);
  if (cache_err) *cache_err = static_cast<int>(ans.status);
  // The agent's own count, which is passed on without being compared with `length`; the caller has
  // to do that.
  if (count) *count = ans.written;
  return 0;
}

int kvxudfsr_zorm_cache_delete(Node* dir, Node* node, uint64_t unique_id, int* cache_err) {
  struct kvxudfsr_mount* mp = mount_of(node);
  if (mp == nullptr) return EINVAL;
  Exchange x(mp, KVX_ZORM_REQ_DELETE_CACHE, sizeof(kvx_zorm_cache_delete_req_t), __func__);
  if (x.status() != 0) return x.status();
  std::memcpy(x.payload(), &unique_id, 8);
  // Innermost first, as Exchange::run wants it: the node, then its directory. `dir` may be null,
  // since nulls are skipped.
  Node* unlock[] = {node, dir};
  int err = x.run(node, unlock, 2);
  if (err != 0 || (err = x.answer_error()) != 0) return err;
  const uint8_t* a = x.answer_payload(sizeof(kvx_zorm_cache_status_ans_t));
  if (a == nullptr) return EPROTO;
  uint32_t status = 0;
  std::memcpy(&status, a, 4);
  if (cache_err) *cache_err = static_cast<int>(status);
  return 0;
}

int kvxudfsr_zorm_get_write_policy_info(struct kvxudfsr_mount* mp, kvx_zorm_write_policy_ans_t* out) {
  Exchange x(mp, KVX_ZORM_REQ_WRITE_POLICY, 0, __func__);
  if (x.status() != 0) return x.status();
  // The request concerns the whole volume, so no vnode goes along and no lock is released: a node
  // lock the caller holds stays held during the wait.
  int err = x.run(nullptr, nullptr, 0);
  if (err != 0 || (err = x.answer_error()) != 0) return err;
  const uint8_t* a = x.answer_payload(sizeof(kvx_zorm_write_policy_ans_t));
  if (a == nullptr) return EPROTO;
  // The answer is copied as it came, without a look at its fields; a null `out` just tests whether
  // the agent answers.
  if (out) std::memcpy(out, a, sizeof *out);
  return 0;
}

int kvxudfsr_zorm_flush_buffers(struct kvxudfsr_mount* mp, uint32_t flags) {
  Exchange x(mp, KVX_ZORM_REQ_FLUSH_BUFFERS, sizeof(kvx_zorm_flush_buffers_req_t), __func__);
  if (x.status() != 0) return x.status();
  std::memcpy(x.payload(), &flags, 4);
  const int err = x.run(nullptr, nullptr, 0);
  return err != 0 ? err : x.answer_error();
}

// Returns 0 in every case, failures included, and writes the three values only after a complete
// answer. Callers have to preset them to recognize a failure.
int kvxudfsr_zorm_get_volume_size_info(struct kvxudfsr_mount* mp, uint64_t* total_size, uint64_t* remaining_size,
                                       uint64_t* buffered_size) {
  // Picks the name of the first null argument for the log, or null when all three are given.
  const char* missing = !total_size ? "total_size" : !remaining_size ? "remaining_size" : !buffered_size ? "buffered_size"
                                                                                                        : nullptr;
  if (missing) {
    KVX_LOG(kErr, kModFs, "%s\n", missing);
    return 0;
  }
  Exchange x(mp, KVX_ZORM_REQ_VOLUME_SIZE_INFO, 0, __func__);
  if (x.status() != 0) return 0;
  int err = x.run(nullptr, nullptr, 0);
  if (err != 0 || (err = x.answer_error()) != 0) return 0;
  const uint8_t* a = x.answer_payload(sizeof(kvx_zorm_volume_size_ans_t));
  if (a == nullptr) return 0;
  kvx_zorm_volume_size_ans_t ans;
  std::memcpy(&ans, a, sizeof ans);
  *total_size = ans.total_size;
  *remaining_size = ans.remaining_size;
  *buffered_size = ans.buffered_size;
  return 0;
}

int kvxudfsr_zorm_unmount(struct kvxudfsr_mount* mp) {
  Exchange x(mp, KVX_ZORM_REQ_STOP, 0, __func__);
  if (x.status() != 0) return x.status();
  // No answer is awaited, so 0 says that the request was sent and not that the agent has stopped.
  return x.send_only();
}

// The node cache's refresh of a virtual node: 0, ENOENT, EAGAIN (the path
// changed meanwhile; ask again), EINPROGRESS or an error.
int kvxudfsr_cache_fetch_agent_attr(Node* node, struct kvxudfsr_zorm_stat* out) {
  // Zeroed, so that the copy below has defined values even when the request returns without
  // filling it.
  kvx_stat_t st{};
  const int err = kvxudfsr_zorm_get_file_attr(node, &st);
  // EAGAIN and EINPROGRESS still fill `out` and are then returned, so the caller must check the
  // result before it relies on the attributes.
  if (err != 0 && err != EAGAIN && err != EINPROGRESS) return err;
  if (out) {
    // Only the directory mark goes into `mode`; the mode bits of the answer go into `perm`.
    out->mode = st.type == KVX_STAT_TYPE_DIR ? 0x4u : 0u;
    out->perm = st.mode;
    out->uid = st.uid;
    out->gid = st.gid;
    out->size = static_cast<uint64_t>(st.size);
    out->flags = st.flags;
    out->objid = st.objid;
    // The order fixes the meaning of `times`: 0 access, 1 creation, 2 modification, 3 change.
    // Readers of the array depend on it.
    const kvx_stat_time_t* t[4] = {&st.atime, &st.crtime, &st.mtime, &st.ctime};
    for (int i = 0; i < 4; ++i) out->times[i] = {t[i]->sec, t[i]->nsec};
  }
  return err;
}

}  // extern "C"
