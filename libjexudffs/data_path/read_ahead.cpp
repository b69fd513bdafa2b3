// The read-ahead thread: one per process, for the drive models and media that
// gain from it. Two 1 MiB sides: readers are served from one while the
// thread fills the other with the next chunk of the designated file.
#include <jexkern/kern_uio.h>
#include <jexkern/kern_vfs.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cluster_read_internal.h"
#include "kvxudfsr/datapath.h"
#include "kvxudfsr/mount.h"
#include "kvxudfsr/node.h"
#include "kvxudfsr/node_cache.h"
#include "log.h"
#include "wqd_client.h"

// Bound by name in the mount process, like the rest of the driver.
#pragma weak cluster_read

using namespace kvxudfsr;

extern "C" {
volatile uint32_t kvxudfsr_read_buff_flag = 0;
struct vnode* volatile kvxudfsr_read_buff_node = nullptr;
int kvxudfsr_vnop_disc_lock(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
int kvxudfsr_vnop_disc_unlock(struct kvxudfsr_mount* kvxudfsrmp, struct vfs_context* ctx);
}

namespace {

constexpr int64_t kChunk = KVXUDFSR_READ_BUFF_SIZE;
// kFilled means that the thread is done with the side, even when its read failed; error tells the
// two apart.
constexpr int kEmpty = 0, kFilling = 1, kFilled = 2;
// How long a stop waits for the thread.
constexpr int kStopWaitMs = 2000;

// A lock that the thread may release for the reader that took it: a side
// is held from the request of a fill until the fill is done.
class Busy {
 public:
  // A pthread mutex has to be unlocked by the thread that locked it. Here m_ is held only for a
  // moment and held_ stands for the ownership, so another thread may end it.
  void lock() {
    pthread_mutex_lock(&m_);
    while (held_) pthread_cond_wait(&c_, &m_);
    held_ = true;
    pthread_mutex_unlock(&m_);
  }
  void unlock() {
    pthread_mutex_lock(&m_);
    held_ = false;
    pthread_cond_broadcast(&c_);
    pthread_mutex_unlock(&m_);
  }

 private:
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c_ = PTHREAD_COND_INITIALIZER;
  bool held_ = false;
};

struct Side {
  int state = kEmpty;
  // The requesting reader's context, copied: the reader may be gone when the
  // thread reads.
  struct vfs_context ctx_copy {};
  struct vfs_context* ctx = nullptr;
  uio_t uio = nullptr;
  off_t limit = 0;      // file size given to the driver read
  off_t file_size = 0;  // the node's size when the fill was asked for
  int ioflag = 0;
  int eof = 0;
  int error = 0;
  off_t start = 0;
  // The bytes asked for while a fill runs, then the bytes that the read delivered.
  int64_t length = 0;
  // A sum of the bytes handed out, not a position; once it reaches length the side is due for a
  // refill.
  int64_t consumed = 0;
  off_t end = 0;  // where this side's last fill ended
  uint8_t* data = nullptr;
  Busy busy;
};

// serve_lock admits one reader at a time to the sides. fill_lock guards the request to the thread,
// which keeps it for the whole of a fill. Never wait for a side's busy lock with fill_lock held:
// the thread needs fill_lock to start the fill that would release the side.
struct ReadAhead {
  pthread_t thread{};
  bool thread_exists = false;
  bool running = false;  // the thread is in its loop
  bool stopping = false;
  int start_state = 0;
  int current = 0;
  int fill_side = 0;
  bool pending = false;
  bool ack = false;
  kvxudfsr_mount* mp = nullptr;
  struct vnode* vp = nullptr;
  pthread_mutex_t fill_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t fill_cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_t ack_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ack_cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_t serve_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t start_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t start_cond = PTHREAD_COND_INITIALIZER;
  Side side[2];
};

ReadAhead g;

// Leaves end alone, because the other side's next fill may start from it.
void empty(Side& s) {
  s.state = kEmpty;
  s.error = 0;
  s.eof = 0;
  s.consumed = 0;
  s.length = 0;
}

// Copies from side `s` what it holds of the rest of the request.
int64_t copy_out(Side& s, uio_t uio, off_t o, int64_t l) {
  const int64_t residual = uio_resid(uio);
  // l less the residual is what was already moved, so a second call goes on where the first
  // stopped. For 20000 bytes at 1040000, a side ending at 1048576 gives 8576; on the next side pos
  // is -8576 + 8576 = 0.
  const int64_t pos = (o - s.start) + (l - residual);
  if (pos < 0 || pos >= s.length) return 0;
  const int64_t n = std::min(residual, s.length - pos);
  if (n <= 0) return 0;
  uiomove(s.data + pos, static_cast<int>(n), uio);
  s.consumed += n;
  return n;
}

// Looks only at the request's first byte. A failed fill is kFilled as well, so error has to be
// tested before this.
bool holds(const Side& s, off_t o) { return s.state == kFilled && s.start <= o && o < s.start + s.length; }

void* thread_body(void*) {
  pthread_mutex_lock(&g.start_mutex);
  g.start_state = 1;
  g.running = true;
  pthread_cond_broadcast(&g.start_cond);
  pthread_mutex_unlock(&g.start_mutex);

  pthread_mutex_lock(&g.fill_lock);
  for (;;) {
    while (!g.pending && !g.stopping) pthread_cond_wait(&g.fill_cond, &g.fill_lock);
    // A fill already asked for is done even during a stop: its reader waits for the ack, and its
    // side stays busy until the fill ends.
    if (g.stopping && !g.pending) break;
    Side& s = g.side[g.fill_side];
    const int which = g.fill_side;
    g.pending = false;
    // Acknowledged with fill_lock held, so a requester that goes on from here finds that lock
    // taken until the fill is over.
    pthread_mutex_lock(&g.ack_mutex);
    g.ack = true;
    pthread_cond_broadcast(&g.ack_cond);
    pthread_mutex_unlock(&g.ack_mutex);

    kvxudfsr_vnop_disc_lock(g.mp, s.ctx);
    const int err = sector_aligned_cluster_read(g.vp, s.uio, s.limit, s.ioflag, s.ctx, g.mp->logical_sector_size);
    kvxudfsr_vnop_disc_unlock(g.mp, s.ctx);
    if (err != 0) {
      KVX_LOG(kErr, kModFs, " cluster_read err %d \n", err);
      s.error = err;
    } else {
      // Takes off what the read did not deliver: 1048576 asked with 48576 left over makes a length
      // of 1000000.
      s.length -= uio_resid(s.uio);
      s.eof = s.start + s.length >= s.file_size ? 1 : 0;
      s.end = s.start + s.length;
      s.error = 0;
    }
    // Set after a failure too, so that the next reader of this side finds the error instead of an
    // empty side.
    s.state = kFilled;
    // Ends the busy lock that the requesting reader took.
    g.side[which].busy.unlock();
  }
  g.running = false;
  pthread_mutex_unlock(&g.fill_lock);
  return nullptr;
}

bool supported(const char* product, uint32_t medium) {
  if (product == nullptr) return false;
  // Compares just the nine characters of the model, so whatever follows them in the product string
  // does not matter.
  const auto is = [&](const char* model) { return std::strncmp(product, model, 9) == 0; };
  if (is("QRS-K740F") || is("QRS-K740U")) return medium == KVXFS_MEDIUM_TYPE_AD_TL_R;
  if (is("QRS-K850F") || is("QRS-K850U") || is("QLX-K960F"))
    return medium == KVXFS_MEDIUM_TYPE_AD_TL_R || medium == KVXFS_MEDIUM_TYPE_AD2_TL_R;
  return false;
}

// Call this only when no thread is using the sides. The pointers are cleared so that a later mount
// allocates again.
void free_sides() {
  for (Side& s : g.side) {
    if (s.uio) uio_free(s.uio);
    std::free(s.data);
    s.uio = nullptr;
    s.data = nullptr;
  }
}

// The caller holds the busy lock of `which`; it passes to the fill.
int request_fill(uio_t uio, struct kvxudfsr_cache_node* node, off_t file_size, off_t o, int ioflag,
                 struct vfs_context* ctx, int which, bool wait, off_t current_size, int added_allocation) {
  (void)uio;
  // Each return that starts no fill releases the side itself; after a started fill the thread does
  // it.
  if (node == nullptr) {
    KVX_COND_FAILED("kvxudfsrcnp");
    g.side[which].busy.unlock();
    return EINVAL;
  }
  if (node->kvxudfsrmp == nullptr) {
    KVX_COND_FAILED("kvxudfsrmp");
    g.side[which].busy.unlock();
    return EINVAL;
  }
  Side& s = g.side[which];
  Side& other = g.side[1 - which];
  // Waits for a running fill to finish, so the other side's end and state are settled when they
  // are read below.
  pthread_mutex_lock(&g.fill_lock);
  g.fill_side = which;
  off_t start = other.end;
  int64_t chunk = kChunk;
  // With nothing to continue from, the fill starts at the reader's offset and stops at the next 1
  // MiB boundary: offset 1500000 gives a chunk of 597152, ending at 2097152. Later chunks then
  // start on a boundary.
  if (s.state == kEmpty && other.state == kEmpty) {
    start = o;
    chunk = kChunk - o % kChunk;
  }
  // Nothing is left to read ahead. This is no error: the side stays empty and is released at once.
  if (start >= current_size) {
    empty(s);
    s.end = other.end = start;
    s.busy.unlock();
    pthread_mutex_unlock(&g.fill_lock);
    return 0;
  }
  // A chunk that starts beyond file_size in a node with added allocation is read up to the node's
  // current size. With 1 MiB and 3 MiB for the two sizes, a chunk at 2 MiB gets the 3 MiB limit.
  s.limit = (added_allocation == 1 && file_size < current_size && start >= file_size) ? current_size : file_size;
  s.start = start;
  if (ctx != nullptr) s.ctx_copy = *ctx;
  s.ctx = ctx != nullptr ? &s.ctx_copy : nullptr;
  s.ioflag = ioflag;
  s.file_size = current_size;
  // A fresh one-segment request each time: a reset request keeps its old
  // segments.
  uio_t fresh = uio_create(1, start, UIO_SYSSPACE, UIO_READ);
  if (fresh == nullptr || uio_addiov(fresh, s.data, static_cast<uint64_t>(chunk)) != 0) {
    if (fresh) uio_free(fresh);
    empty(s);
    s.busy.unlock();
    pthread_mutex_unlock(&g.fill_lock);
    return ENOMEM;
  }
  if (s.uio) uio_free(s.uio);
  s.uio = fresh;
  s.consumed = 0;
  s.length = chunk;
  s.error = 0;
  s.eof = 0;
  s.state = kFilling;
  // Without a running thread no ack would come, and the wait below would not end.
  if (!g.running) {
    KVX_LOG(kWarn, kModFs, " Thread stop ret %d errno %d\n", ESRCH, ESRCH);
    empty(s);
    s.busy.unlock();
    pthread_mutex_unlock(&g.fill_lock);
    return EIO;
  }
  g.pending = true;
  pthread_cond_broadcast(&g.fill_cond);
  pthread_mutex_unlock(&g.fill_lock);
  // Returning only after the ack ensures that the thread already holds fill_lock, which both the
  // wait below and the next request rely on.
  pthread_mutex_lock(&g.ack_mutex);
  while (!g.ack) pthread_cond_wait(&g.ack_cond, &g.ack_mutex);
  g.ack = false;
  pthread_mutex_unlock(&g.ack_mutex);
  if (wait) {
    // The thread holds this lock until the fill is done, so taking it once is the wait.
    pthread_mutex_lock(&g.fill_lock);
    pthread_mutex_unlock(&g.fill_lock);
  }
  return 0;
}

// Serves the request from one side or copies nothing. A side that reached the end of the file may
// serve less than l bytes.
bool one_side(uio_t uio, off_t o, int64_t l, int which) {
  Side& s = g.side[which];
  if (!holds(s, o)) return false;
  if (!(o + l <= s.start + s.length || s.eof)) return false;
  copy_out(s, uio, o, l);
  return true;
}

}  // namespace

extern "C" {

int kvxudfsr_cluster_read_buff(struct vnode*, struct uio* uio, struct kvxudfsr_cache_node* node, off_t file_size,
                               off_t o, int64_t l, int ioflag, struct vfs_context* ctx) {
  // The size and the allocation mark are read while the node is still locked. The lock is then
  // dropped for the waits on the disc and taken again before the return.
  const off_t current_size = static_cast<off_t>(kvxudfsr_cache_get_file_size(node));
  const int added = node->added_allocation == 1 ? 1 : 0;
  kvxudfsr_cache_unlock_node(node);
  pthread_mutex_lock(&g.serve_lock);
  int result = 0;
  bool refilled = false;
  const auto fail = [&](int cur, int err) {
    KVX_LOG(kErr, kModFs, " read err %d ofs %lld \n", err, static_cast<long long>(g.side[cur].start));
    // Both sides are dropped, so the error is reported once and the next read starts afresh at its
    // own offset. The caller must hold both busy locks.
    empty(g.side[0]);
    empty(g.side[1]);
    g.current = 0;
    return err;
  };
  // At most two passes: one that misses and fills both sides, and one that serves from them. An
  // offset at or past the end skips the loop and returns 0 with nothing moved.
  while (o < current_size) {
    const int cur = g.current, oth = 1 - cur;
    Side& c = g.side[cur];
    Side& n = g.side[oth];
    c.busy.lock();
    if (c.state == kFilled && c.error) {
      n.busy.lock();
      result = fail(cur, c.error);
      n.busy.unlock();
      c.busy.unlock();
      break;
    }
    if (one_side(uio, o, l, cur)) {
      if (c.consumed < c.length) {
        c.busy.unlock();
      } else {
        // The used-up side is refilled behind the other one, which serves next. The reader does
        // not wait for this fill, and its busy lock on the side passes to the thread.
        g.current = oth;
        result = request_fill(uio, node, file_size, o, ioflag, ctx, cur, false, current_size, added);
        if (result) KVX_LOG(kErr, kModFs, " read err(%d) \n", result);
      }
      break;
    }
    n.busy.lock();
    if (n.state == kFilled && n.error) {
      result = fail(oth, n.error);
      n.busy.unlock();
      c.busy.unlock();
      break;
    }
    if (one_side(uio, o, l, oth)) {
      n.busy.unlock();
      c.busy.unlock();
      break;
    }
    const bool adjacent = c.state == kFilled && n.state == kFilled && c.start + c.length == n.start;
    // The request runs over the seam. With sides of 1 MiB from offset 0, 131072 bytes at 1000000
    // take 48576 from the first and 82496 from the second.
    if (adjacent && holds(c, o) && (o + l <= n.start + n.length || n.eof)) {
      copy_out(c, uio, o, l);
      copy_out(n, uio, o, l);
      n.busy.unlock();
      if (c.consumed >= c.length) {
        g.current = oth;
        result = request_fill(uio, node, file_size, o, ioflag, ctx, cur, false, current_size, added);
        if (result) KVX_LOG(kErr, kModFs, " read err(%d) \n", result);
      } else {
        c.busy.unlock();
      }
      break;
    }
    // A request of 3 MiB at offset 0 of a larger file gets 2 MiB here. Without this exit the loop
    // would fill the same two chunks again and again.
    if (refilled) {
      // Longer than the two sides hold: the reader gets what they hold from
      // its offset on (a short read), never a false end of file.
      KVX_LOG(kWarn, kModFs, " retry_read warn(%d) \n", 0);
      if (holds(c, o)) {
        copy_out(c, uio, o, l);
        if (adjacent) copy_out(n, uio, o, l);
      }
      empty(c);
      empty(n);
      n.busy.unlock();
      c.busy.unlock();
      break;
    }
    refilled = true;
    // Both sides must be empty for request_fill to start at the reader's offset instead of the
    // other side's end.
    empty(c);
    empty(n);
    n.busy.unlock();
    result = request_fill(uio, node, file_size, o, ioflag, ctx, cur, true, current_size, added);
    if (result == 0) {
      // The second fill continues from the end of the first, which has finished by now.
      n.busy.lock();
      result = request_fill(uio, node, file_size, o, ioflag, ctx, oth, true, current_size, added);
    }
    if (result) {
      KVX_LOG(kErr, kModFs, " read err(%d) \n", result);
      // Neither busy lock is held any more, since request_fill or the thread released them, so
      // both are taken again for the clean-up.
      c.busy.lock();
      n.busy.lock();
      empty(c);
      empty(n);
      n.busy.unlock();
      c.busy.unlock();
      break;
    }
  }
  pthread_mutex_unlock(&g.serve_lock);
  kvxudfsr_cache_lock_node(node, -1);
  return result;
}

// A return of 0 does not mean that read-ahead is on: an unsupported drive or medium gives it as
// well, and so does a thread that exists already.
int kvxudfsr_cluster_read_buff_mount(struct kvxudfsr_mount* mp, const char* product_id) {
  if (mp == nullptr) return EINVAL;
  if (!supported(product_id, mp->medium_type)) return 0;
  if (g.thread_exists) return 0;  // one thread per process
  for (Side& s : g.side) {
    if (s.data == nullptr) s.data = static_cast<uint8_t*>(std::malloc(kChunk));
    if (s.data == nullptr) {
      free_sides();
      return ENOMEM;
    }
    empty(s);
    s.end = 0;
  }
  // The shared state is reset before pthread_create, because the new thread reads it as soon as it
  // runs.
  g.current = 0;
  g.mp = mp;
  g.stopping = false;
  g.pending = false;
  g.ack = false;
  g.start_state = 0;
  kvxudfsr_read_buff_flag = 1;
  const int err = pthread_create(&g.thread, nullptr, thread_body, nullptr);
  if (err != 0) {
    KVX_LOG(kErr, kModFs, "pthread_create err:%d\n", err);
    kvxudfsr_read_buff_flag = 0;
    free_sides();
    return err;
  }
  g.thread_exists = true;
  // Waits until the thread has set running; a fill requested before that would be refused with
  // EIO.
  pthread_mutex_lock(&g.start_mutex);
  while (g.start_state == 0) pthread_cond_wait(&g.start_cond, &g.start_mutex);
  const int state = g.start_state;
  pthread_mutex_unlock(&g.start_mutex);
  if (state != 1) {
    KVX_LOG(kErr, kModFs, "pthread_create read_buff_cond_thread_start_state:%d\n", state);
    kvxudfsr_cluster_read_buff_umount(mp);
  }
  return 0;
}

int kvxudfsr_cluster_read_buff_umount(struct kvxudfsr_mount* mp) {
  if (!kvxudfsr_read_buff_flag || !g.thread_exists) return 0;
  // The thread belongs to the mount that started it.
  if (mp != nullptr && mp != g.mp) return 0;
  kvxudfsr_read_buff_flag = 0;
  pthread_mutex_lock(&g.fill_lock);
  // Set under fill_lock, so the thread cannot miss the wake-up between its test and its wait.
  g.stopping = true;
  pthread_cond_broadcast(&g.fill_cond);
  pthread_mutex_unlock(&g.fill_lock);
  struct timespec until {};
  // pthread_timedjoin_np takes an absolute realtime deadline, not a duration.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kStopWaitMs / 1000;
  const int err = pthread_timedjoin_np(g.thread, nullptr, &until);
  if (err != 0) {
    // The thread is stuck in the driver; it is left to end on its own.
    KVX_LOG(kErr, kModFs, "pthread_kill read_buff_Thread err:%d\n", err);
    // The buffers and thread_exists stay as they are, because the thread may still be using them;
    // a later mount then starts no second thread.
    return ETIMEDOUT;
  }
  g.thread_exists = false;
  g.vp = nullptr;
  __atomic_store_n(&kvxudfsr_read_buff_node, nullptr, __ATOMIC_RELEASE);
  g.mp = nullptr;
  free_sides();
  return 0;
}

void kvxudfsr_cluster_read_buff_node_set(struct vnode* vp) {
  // Waits for a running fill, so the vnode does not change under a read and the next fill uses the
  // new one.
  pthread_mutex_lock(&g.fill_lock);
  g.vp = vp;
  __atomic_store_n(&kvxudfsr_read_buff_node, vp, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g.fill_lock);
  pthread_mutex_lock(&g.serve_lock);
  g.current = 0;
  pthread_mutex_unlock(&g.serve_lock);
  for (Side& s : g.side) {
    // Data of the former node must not serve the new one. The busy lock lets a fill on this side
    // end before the side is emptied.
    s.busy.lock();
    empty(s);
    s.end = 0;
    s.busy.unlock();
  }
}

}  // extern "C"
