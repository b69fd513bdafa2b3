// A volume mounted whole through the operation tables (the real driver on
// the virtual drive, the real cache agent, a stand-in user agent), with
// files made through the vnode operations and the controls called as the
// dispatcher calls them: on the node the call arrives on, locked.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctl_handlers.h"
#include "mounted_rig.h"

namespace ctl_alloc_test {

using Node = struct kvxudfsr_cache_node;

// A shared-memory object of the test process, as a tool makes one.
class Shm {
 public:
  explicit Shm(size_t size);
  ~Shm();
  Shm(const Shm&) = delete;
  Shm& operator=(const Shm&) = delete;
  const std::string& name() const { return name_; }
  // Copies the name into a record's field.
  void name_into(char* field, size_t size) const;
  std::vector<uint8_t> read(size_t length) const;
  void write(const void* data, size_t length);

 private:
  std::string name_;
};

class AllocRig : public volume_mount_test::MountedRig {
 protected:
  // A file made for manual allocation (its attribute set as the custom
  // file setting sets it).
  Node* manual_file(const std::string& path);

  // The vnode open and close of a file, as the user agent opens a file it
  // writes (a master with a proxy, and a write session).
  int open_file(vnode_t vp, int mode);
  int close_file(vnode_t vp, int mode);
  static constexpr int kFRead = 1, kFWrite = 2;

  // The user agent, as the volume's privileged process, writes `data` from
  // offset 0 through a proxy of "$" into the extents added to it.
  void agent_writes(Node* proxy, const std::vector<uint8_t>& data);

  // The track's next writable block in the loaded slot's partition.
  uint32_t nwa();

  // handler(mp, node, rec, ctx, pid) with the node locked.
  template <typename Rec>
  int call(int (*handler)(struct kvxudfsr_mount*, Node*, Rec*, struct vfs_context*, int), Node* node, Rec* rec,
           int pid = getpid()) {
    kvxudfsr_cache_lock_node(node, KVXUDFSR_NO_TIME_LIMIT);
    const int err = handler(record(), node, rec, &ctx, pid);
    kvxudfsr_cache_unlock_node(node);
    return err;
  }
  // A handler whose row releases the node lock first.
  template <typename Rec>
  int call_released(int (*handler)(struct kvxudfsr_mount*, Node*, Rec*, struct vfs_context*, int), Rec* rec) {
    return handler(record(), record()->root_node, rec, &ctx, getpid());
  }
};

}  // namespace ctl_alloc_test
