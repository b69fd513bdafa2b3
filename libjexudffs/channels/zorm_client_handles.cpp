// The per-node table of user-agent handles: one handle per access mode,
// opened on first use and closed with the last reference. Lock order: the
// table's mutex, then the node lock.
#include <jexkern/kern_support.h>

#include <pthread.h>

#include <cerrno>

#include "log.h"
#include "node_internal.h"
#include "zorm_client_internal.h"

using namespace kvxudfsr;
using namespace kvxudfsr::zorm;

namespace {

// Turns the access bits into a table index: 1 gives 0, 2 gives 1, 3 gives 2. Without access bits
// the result is -1, which callers must refuse before they index the table.
int slot_of(int fflags) { return (fflags & 3) - 1; }

// Takes the table for a change or a look: the node lock is given up while
// the mutex is awaited and `busy` clears, then taken back.
class TableHold {
 public:
  // The node must already have its `zorm_data`, as it is used here without a null test. With
  // `set_busy` false the hold still waits for `busy` to clear but does not raise it.
  TableHold(Node* node, bool set_busy) : z_(node->zorm_data), set_busy_(set_busy) {
    HeldLock held(node);
    pthread_mutex_lock(&z_->mutex);
    while (z_->busy) {
      const int err = pthread_cond_wait(&z_->cond, &z_->mutex);
      if (err != 0) KVX_LOG(kInfo, kModFs, "failed to msleep with status=%d\n", err);
    }
    // Retaken with the mutex held, which keeps the lock order. A thread that waited for the mutex
    // with the node lock still held could deadlock with the mutex owner standing at this line.
    held.retake();
    if (set_busy_) z_->busy = 1;
  }
  ~TableHold() {
    if (set_busy_) {
      // `busy` has to fall before the broadcast and under the mutex, so that a woken thread finds
      // it clear. The node lock is left as the constructor restored it.
      z_->busy = 0;
      pthread_cond_broadcast(&z_->cond);
    }
    pthread_mutex_unlock(&z_->mutex);
  }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

 private:
  struct kvxudfsr_zorm_data* z_;
  bool set_busy_;
};

// Drops one reference of `slot`; the last one closes the handle at the agent.
int drop_reference(Node* node, int slot, int fflags) {
  struct kvxudfsr_zorm_data* z = node->zorm_data;
  // The caller must hold the table. With a count of 3 this leaves 2 and the agent hears nothing;
  // only a count of 1 goes on to the close.
  if (z->ref_count[slot] > 1) {
    --z->ref_count[slot];
    return 0;
  }
  if (z->ref_count[slot] == 0) {
    // kvxudfsr_zorm_get_handle does not count a handle of 0, so returning one ends here with
    // success and without a close.
    z->handle[slot] = 0;
    return 0;
  }
  if (traced())
    KVX_LOG(kWarn, kModFs,
            "[%s](tid=%08x) %s:%d call kvxudfsr_zorm_close with handle=0x%08x handle_ref=%d handle_idx=%d\n",
            volume_name(node->kvxudfsrmp), current_thread(), __func__, __LINE__,
            static_cast<unsigned>(z->handle[slot]), static_cast<int>(z->ref_count[slot]), slot);
  const int err = kvxudfsr_zorm_close(node, z->handle[slot], fflags);
  if (err == EBADF) {
    // The agent still knows the handle as open: keep it.
    KVX_LOG(kErr, kModFs, "kvxudfsr_zorm_close is failed.(%d)\n", err);
    return err;
  }
  // Close errors other than EBADF empty the slot too: the caller sees the error, but the next
  // request for this mode opens a new handle.
  z->ref_count[slot] = 0;
  z->handle[slot] = 0;
  return err;
}

}  // namespace

extern "C" {

// Each counted success has to be paired with one kvxudfsr_zorm_return_handle of the same access
// bits. On failure `*handle` keeps its old value.
int kvxudfsr_zorm_get_handle(Node* node, int fflags, uint64_t* handle, int* opened) {
  if (node == nullptr) return EINVAL;
  if (node->zorm_data == nullptr) {
    KVX_LOG(kErr, kModFs, " can't zorm_data buffer \n");
    return EINVAL;
  }
  const int slot = slot_of(fflags);
  if (slot < 0) return EINVAL;
  if (opened) *opened = 0;
  int err = 0;
  {
    // The hold spans the open as well, so two threads asking for the same mode cannot both find a
    // count of 0 and open twice.
    TableHold hold(node, true);
    struct kvxudfsr_zorm_data* z = node->zorm_data;
    if (z->ref_count[slot] > 0) {
      if (handle) *handle = z->handle[slot];
      ++z->ref_count[slot];
      if (traced())
        KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d reuse handle=0x%08x hidx=%d mode=%d handle_idx=%d\n",
                volume_name(node->kvxudfsrmp), current_thread(), __func__, __LINE__,
                static_cast<unsigned>(z->handle[slot]), slot, fflags, slot);
    } else {
      uint64_t h = 0;
      err = kvxudfsr_zorm_open(node, fflags, &h);
      if (err != 0) {
        KVX_LOG(kErr, kModFs, "file:[%s] kvxudfsr_zorm_open is failed.(%d)\n", name_of(node), err);
      } else {
        if (opened) *opened = 1;
        // An open can succeed with a handle of 0. `*opened` is then 1, but the slot stays empty
        // and the next caller opens again.
        if (h != 0) {
          z->handle[slot] = h;
          z->ref_count[slot] = 1;
        }
        if (handle) *handle = h;
      }
    }
  }
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

int kvxudfsr_zorm_return_handle(Node* node, int fflags) {
  if (node == nullptr) return EINVAL;
  if ((fflags & 3) == 0) {
    KVX_LOG(kWarn, kModFs, "ignoring mode=%d\n", fflags);
    return 0;
  }
  int err = check_served(node);
  if (err != 0) return err;
  if (node->zorm_data == nullptr) {
    KVX_LOG(kErr, kModFs, " can't zorm_data buffer \n");
    return EINVAL;
  }
  {
    TableHold hold(node, true);
    err = drop_reference(node, slot_of(fflags), fflags);
  }
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

// Takes the slot that kvxudfsr_zorm_wait_for_existing_handle returned, not one derived from
// `fflags`, because the read-write slot may have stood in for the wanted one.
int kvxudfsr_zorm_return_existing_handle(Node* node, int slot, int fflags) {
  if (node == nullptr || node->zorm_data == nullptr || slot < 0 || slot > 2) return EINVAL;
  int err;
  {
    TableHold hold(node, true);
    err = drop_reference(node, slot, fflags);
  }
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

int kvxudfsr_zorm_wait_for_existing_handle(Node* node, int fflags, uint64_t* handle) {
  if (node == nullptr) return EINVAL;
  int err = check_served(node);
  if (err != 0) return err;
  if (node->zorm_data == nullptr) {
    KVX_LOG(kErr, kModFs, " can't zorm_data buffer \n");
    return EINVAL;
  }
  const int wanted = slot_of(fflags);
  if (wanted < 0) return EINVAL;
  TableHold hold(node, false);
  struct kvxudfsr_zorm_data* z = node->zorm_data;
  if (handle) *handle = 0;
  int slot = -1;
  // Nothing is opened here. If access bits of 1 find slot 0 unreferenced, a referenced read-write
  // handle serves instead.
  if (z->ref_count[wanted] > 0)
    slot = wanted;
  else if (wanted != KVXUDFSR_ZORM_SLOT_RDWR && z->ref_count[KVXUDFSR_ZORM_SLOT_RDWR] > 0)
    slot = KVXUDFSR_ZORM_SLOT_RDWR;
  if (traced())
    KVX_LOG(kWarn, kModFs, "[%s](tid=%08x) %s:%d hidx=%d handle=0x%08x handle_ref=%d (valid_handle=%s)\n",
            volume_name(node->kvxudfsrmp), current_thread(), __func__, __LINE__, slot,
            static_cast<unsigned>(slot >= 0 ? z->handle[slot] : 0), slot >= 0 ? static_cast<int>(z->ref_count[slot]) : 0,
            slot >= 0 ? "TRUE" : "FALSE");
  if (slot < 0) {
    KVX_LOG(kErr, kModFs, "handle is invalid!\n");
    return ZORM_NO_VALID_HANDLE;
  }
  if (handle) *handle = z->handle[slot];
  // Counted under the same hold as the look, so the handle cannot be closed in between. Success
  // returns the slot, where 0 is a valid slot.
  ++z->ref_count[slot];
  return slot;
}

}  // extern "C"
