// Shared pieces of the user-agent client: the request cycle, the paths the
// requests carry and the release of node locks around a wait.
#pragma once

#include <cstdint>
#include <memory>

#include "kvxudfsr/channel.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/zorm_client.h"

namespace kvxudfsr::zorm {

using Node = struct kvxudfsr_cache_node;

// Default step of the wait for an answer, in seconds.
constexpr uint32_t kDefaultAnswerStepSec = 180;

bool traced();
const char* volume_name(const struct kvxudfsr_mount* mp);

// The mount a node belongs to, or null (logged).
struct kvxudfsr_mount* mount_of(Node* node);

// Every level of the calling thread's lock on a node, given up for a wait
// and taken back afterwards (nothing when the thread does not hold it).
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(Node* node) { release(node); }
  void release(Node* node);
  void retake();
  Node* node() const { return node_; }

 private:
  Node* node_ = nullptr;
  uint32_t levels_ = 0;
};

// A request under construction and its answer.
class Exchange {
 public:
  Exchange(struct kvxudfsr_mount* mp, uint32_t req_id, uint32_t payload_size, const char* func);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // 0, or the error of the allocation (logged).
  int status() const { return status_; }
  uint8_t* payload() { return payload_; }
  // Sends the request (with the vnode of `vnode_node` when given) and waits,
  // with `unlock` (innermost first, nulls skipped) released meanwhile.
  // 0 with an answer, or the error (logged). The answer's own error is not
  // looked at here.
  int run(Node* vnode_node, Node* const* unlock, int n_unlock);
  // Sends without waiting (the stop request).
  int send_only();
  const struct kvxudfsr_chan_ans* answer() const { return ans_; }
  uint32_t answer_err() const { return ans_ ? ans_->hdr.err : 0; }
  // The answer's payload when it carries at least `size` bytes, else null
  // (logged).
  const uint8_t* answer_payload(uint32_t size) const;
  // The answer's own error (logged when not 0).
  int answer_error() const;

 private:
  struct kvxudfsr_mount* mp_;
  const char* func_;
  struct kvxudfsr_chan_req* req_ = nullptr;
  struct kvxudfsr_chan_ans* ans_ = nullptr;
  uint8_t* payload_ = nullptr;
  int status_ = 0;
};

// The path a request carries for `node`: the full path of a virtual node
// (or any node the agent does not serve through a proxy), "/" and the proxy's
// name for a master. *size gets the buffer size (NUL included, with room as
// the parent's path, "/", the name and the NUL need). 0, 1 for a master
// without proxy, 12, or the path error.
int node_path(Node* node, std::unique_ptr<char[]>& buf, uint32_t* size);

// Only virtual and master nodes are served by the agent: 0 or 95 (logged).
int check_served(const Node* node);

}  // namespace kvxudfsr::zorm
