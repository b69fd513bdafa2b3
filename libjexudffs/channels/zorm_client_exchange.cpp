// The request cycle of the user-agent client: allocate, send, give up the
// node locks while waiting for the answer, take them back.
#include <jexkern/kern_support.h>

#include <cerrno>
#include <cstring>

#include "kvxudfsr/node_cache.h"
#include "kvxudfsr/trace.h"
#include "log.h"
#include "zorm_client_internal.h"

namespace kvxudfsr::zorm {

bool traced() { return kvxudfsr_trace_me(KVXUDFSR_TRACE_INFO, 3, KVXUDFSR_TRC_ZORM) != 0; }

const char* volume_name(const struct kvxudfsr_mount* mp) {
  return mp && mp->product_serial[0] ? mp->product_serial : "UNKNOWN";
}

// The requests about a node start here: a null node or one without a mount is logged, and they
// turn the null result into EINVAL.
struct kvxudfsr_mount* mount_of(Node* node) {
  if (node != nullptr && node->kvxudfsrmp != nullptr) return node->kvxudfsrmp;
  KVX_LOG(kErr, kModFs, "%s\n", "kvxudfsrmp");
  return nullptr;
}

int Exchange::answer_error() const {
  const int err = static_cast<int>(answer_err());
  if (err != 0) KVX_LOG(kErr, kModFs, "err=%d\n", err);
  return err;
}

// Gives up every level this thread holds and remembers how many: a node locked twice gives levels_
// = 2, and one that is free or owned by another thread gives 0. A null node is accepted and leaves
// nothing to retake.
void HeldLock::release(Node* node) {
  node_ = node;
  levels_ = 0;
  if (node == nullptr) return;
  const uint32_t me = current_thread();
  // The owner is loaded atomically because other threads may take the node as soon as the last
  // level is gone.
  while (__atomic_load_n(&node->lock_owner, __ATOMIC_SEQ_CST) == me) {
    kvxudfsr_cache_unlock_node(node);
    ++levels_;
  }
}

void HeldLock::retake() {
  // Counts down to 0, so a second call would do nothing. It waits without a limit, since the
  // caller relies on holding the lock again.
  for (; levels_ > 0; --levels_) kvxudfsr_cache_lock_node(node_, KVXUDFSR_NO_TIME_LIMIT);
}

Exchange::Exchange(struct kvxudfsr_mount* mp, uint32_t req_id, uint32_t payload_size, const char* func)
    : mp_(mp), func_(func) {
  if (mp == nullptr) {
    KVX_LOG_AS(func, __LINE__, kErr, kModFs, "%s\n", "kvxudfsrmp");
    // A constructor cannot return an error, so it is kept in status_. Callers must check it before
    // they write to the payload, which is not set in this case.
    status_ = EINVAL;
    return;
  }
  if (mp->zormdev == nullptr) {
    // No channel: the agent is gone as far as this mount is concerned.
    status_ = ENXIO;
    return;
  }
  req_ = kvxudfsr_zormdev_alloc_req(mp->zormdev, payload_size);
  if (req_ == nullptr) {
    KVX_LOG_AS(func, __LINE__, kErr, kModFs, "%s\n", "req");
    status_ = ENOMEM;
    return;
  }
  req_->hdr.req_id = req_id;
  payload_ = static_cast<uint8_t*>(kvxudfsr_chan_req_payload(req_));
  // Callers rely on the zeros: rename and move leave the final NUL of the new path to them.
  std::memset(payload_, 0, payload_size);
  if (traced())
    KVX_LOG_AS(func, __LINE__, kWarn, kModFs, "[%s](tid=%08x) %s:%d ZORMTXRX req id=%d seqid=%d\n",
               volume_name(mp), current_thread(), func, __LINE__, static_cast<int>(req_id),
               static_cast<int>(req_->hdr.seq_id));
}

Exchange::~Exchange() {
  // Still set only if the request was never handed over; after a successful send the channel owns
  // it.
  if (req_ != nullptr) kvxudfsr_zormdev_free_req(req_);
  if (ans_ != nullptr) kvxudfsr_zormdev_free_ans(ans_);
}

int Exchange::run(Node* vnode_node, Node* const* unlock, int n_unlock) {
  if (status_ != 0) return status_;
  struct vnode* vp = nullptr;
  if (vnode_node != nullptr) {
    const int err = kvxudfsr_cache_check_vnode(vnode_node, 0, &vp);
    if (err != 0) {
      KVX_LOG_AS(func_, __LINE__, kErr, kModFs, "err=%d\n", err);
      return err;
    }
  }
  // Read before the send, because the request no longer belongs to us afterwards and the wait
  // needs the number to find its answer.
  const uint32_t seq_id = req_->hdr.seq_id;
  int err = kvxudfsr_zormdev_send_req(mp_->zormdev, req_, vp);
  if (err != 0) {
    KVX_LOG_AS(func_, __LINE__, kErr, kModFs, "err=%d\n", err);
    // The locks have not been touched up to here, and the request stays with this object, whose
    // destructor frees it.
    return err;
  }
  req_ = nullptr;  // the channel has it now
  HeldLock held[4];
  for (int i = 0; i < n_unlock && i < 4; ++i) held[i].release(unlock[i]);
  const uint32_t step = mp_->port_timeout_sec != 0 ? mp_->port_timeout_sec : kDefaultAnswerStepSec;
  err = kvxudfsr_zormdev_wait_ans(mp_->zormdev, seq_id, &ans_, step);
  // Retaken in reverse order and before the error check, so the caller has its locks back after a
  // failed wait too. With {node, dir} the folder comes first. A node listed twice is harmless: its
  // first entry holds all levels and the second none.
  for (int i = (n_unlock < 4 ? n_unlock : 4) - 1; i >= 0; --i) held[i].retake();
  if (err != 0) {
    KVX_LOG_AS(func_, __LINE__, kErr, kModFs, "err=%d\n", err);
    return err;
  }
  if (traced())
    KVX_LOG_AS(func_, __LINE__, kWarn, kModFs, "[%s](tid=%08x) %s:%d ZORMTXRX ans id=%d seqid=%d\n",
               volume_name(mp_), current_thread(), func_, __LINE__, static_cast<int>(ans_->hdr.req_id),
               static_cast<int>(ans_->hdr.seq_id));
  return 0;
}

int Exchange::send_only() {
  if (status_ != 0) return status_;
  const int err = kvxudfsr_zormdev_send_req(mp_->zormdev, req_, nullptr);
  if (err != 0) {
    KVX_LOG_AS(func_, __LINE__, kErr, kModFs, "err=%d\n", err);
    return err;
  }
  req_ = nullptr;
  return 0;
}

const uint8_t* Exchange::answer_payload(uint32_t size) const {
  if (ans_ == nullptr) return nullptr;
  // Only a short answer is refused; extra bytes are accepted. The requests turn the null into
  // EPROTO.
  if (ans_->hdr.payload_size < size) {
    KVX_LOG_AS(func_, __LINE__, kErr, kModFs, "short answer: req_id=%u payload=%u expected=%u\n", ans_->hdr.req_id,
               ans_->hdr.payload_size, size);
    return nullptr;
  }
  return static_cast<const uint8_t*>(kvxudfsr_chan_ans_payload(ans_));
}

int node_path(Node* node, std::unique_ptr<char[]>& buf, uint32_t* size) {
  // A master node's path comes from its proxy's name directly below the root, not from the tree. A
  // proxy named "v" needs 3 bytes: the slash, the letter and the NUL.
  if (node->type == KVXUDFSR_NODE_TYPE_MASTER) {
    if (node->proxy == nullptr || node->proxy->vfs_name == nullptr) {
      KVX_LOG(kErr, kModFs, "err=%d\n", EPERM);
      return EPERM;
    }
    *size = static_cast<uint32_t>(std::strlen(node->proxy->vfs_name)) + 2;
    buf.reset(new (std::nothrow) char[*size]);
    if (!buf) return ENOMEM;
    buf[0] = '/';
    // *size - 1 bytes include the name's own NUL.
    std::memcpy(buf.get() + 1, node->proxy->vfs_name, *size - 1);
    return 0;
  }
  const uint32_t name_len = node->vfs_name ? static_cast<uint32_t>(std::strlen(node->vfs_name)) : 0;
  *size = node->parent ? kvxudfsr_cache_get_full_path_len(node->parent) + name_len + 1
                       : kvxudfsr_cache_get_full_path_len(node);
  // Even the shortest path, "/", needs two bytes.
  if (*size < 2) *size = 2;
  buf.reset(new (std::nothrow) char[*size]());
  if (!buf) return ENOMEM;
  return kvxudfsr_cache_get_path(node, buf.get(), *size);
}

int check_served(const Node* node) {
  if (node->type == KVXUDFSR_NODE_TYPE_VIRTUAL || node->type == KVXUDFSR_NODE_TYPE_MASTER) return 0;
  KVX_LOG(kErr, kModFs, "zorm_open failed for unsupported type %d", static_cast<int>(node->type));
  return EOPNOTSUPP;
}

}  // namespace kvxudfsr::zorm
