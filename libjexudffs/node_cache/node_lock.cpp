// Node locks (recursive, owned by one thread, waited for in timed slices,
// able to take a whole subtree), the whole-tree lock with its retry loop,
// the object-creation lock and the locking of a vnode's node in bounded
// attempts.
#include <cerrno>
#include <ctime>

#include <jexkern/kern_vnode.h>

#include "kvxudfsr/node_cache.h"
#include "node_internal.h"

using namespace kvxudfsr;

namespace {

using Node = struct kvxudfsr_cache_node;

constexpr int32_t kSliceSeconds = 3;      // slices of a wait without limit
constexpr int32_t kTreeAttemptMs = 100;  // one attempt of the whole-tree lock

bool lockable(const Node* n) { return n->type >= 1 && n->type <= 5; }

// The owner value: the kernel thread id, asked once per thread (it is
// stable for the thread's life and never 0).
uint32_t self() {
  thread_local const uint32_t tid = current_thread();
  return tid;
}

timespec deadline_after_ms(int32_t ms) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

timespec slice_deadline() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += kSliceSeconds;
  t.tv_nsec = 0;
  return t;
}

// The owner word is taken with one compare-and-swap and given back with one
// exchange, without the node's mutex: the walks over the whole tree take and
// give back every node twice per flush. The mutex and condition variable
// serve only a thread that has to wait. A waiter counts itself in
// lock_waiters before it looks at the owner, and a releaser looks at the
// count after it cleared the owner (both sequentially consistent), so one of
// the two always sees the other: the waiter finds the lock free, or the
// releaser signals under the mutex, which the waiter holds from its look
// until its wait begins. lock_count is the owner's alone.
uint32_t owner_of(Node* n) { return __atomic_load_n(&n->lock_owner, __ATOMIC_SEQ_CST); }

bool take_free(Node* n, uint32_t me) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(&n->lock_owner, &expected, me, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

const char* matches(const Node* n, uint32_t mask) { return (mask & n->attributes) ? "Yes" : "No"; }

// Waits under the node's mutex until the lock is free and takes it. 0, or
// the error of the timed wait.
int wait_and_take(Node* n, uint32_t me, int32_t limit_ms) {
  if (cache_trace(2))
    KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d LOCK node is owned thread(%p)\n", me, __func__, __LINE__,
            reinterpret_cast<void*>(static_cast<uintptr_t>(owner_of(n))));
  int result = 0;
  pthread_mutex_lock(&n->lock_mutex);
  __atomic_add_fetch(&n->lock_waiters, 1, __ATOMIC_SEQ_CST);
  timespec t = limit_ms < 0 ? slice_deadline() : deadline_after_ms(limit_ms);
  while (!take_free(n, me)) {
    const int err = pthread_cond_timedwait(&n->lock_cond, &n->lock_mutex, &t);
    if (limit_ms < 0) {
      if (owner_of(n) != 0 && cache_trace(2))
        KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d LOCK leave msleep err=%d lock_owner=%p\n", me, __func__, __LINE__,
                err, reinterpret_cast<void*>(static_cast<uintptr_t>(owner_of(n))));
      t = slice_deadline();
      continue;
    }
    if (err != 0 && owner_of(n) != 0) {
      if (cache_trace(0))
        KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d LOCK msleep timeout err=%d\n", me, __func__, __LINE__, err);
      result = err;
      break;
    }
    // A wake-up that left the lock held starts a new wait of the whole limit.
    if (err == 0 && owner_of(n) != 0) t = deadline_after_ms(limit_ms);
  }
  __atomic_sub_fetch(&n->lock_waiters, 1, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&n->lock_mutex);
  if (result == 0 && cache_trace(2))
    KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d LOCK change owner to thread(%p)\n", me, __func__, __LINE__,
            reinterpret_cast<void*>(static_cast<uintptr_t>(me)));
  return result;
}

// Takes one node's own lock. 0, or the error of the timed wait.
int lock_one(Node* n, int32_t limit_ms) {
  if (!lockable(n)) return 0;
  const uint32_t me = self();
  if (owner_of(n) == me) {  // only this thread moves an owner that is itself
    ++n->lock_count;
    if (cache_trace(2))
      KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d LOCK already locked count=%d\n", me, __func__, __LINE__,
              n->lock_count);
    return 0;
  }
  if (take_free(n, me)) {
    if (cache_trace(2)) KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d LOCK locked node\n", me, __func__, __LINE__);
  } else if (const int err = wait_and_take(n, me, limit_ms)) {
    return err;
  }
  n->lock_count = 1;
  return 0;
}

void unlock_one(Node* n) {
  if (!lockable(n)) return;
  const uint32_t me = self();
  if (owner_of(n) != me) {
    if (cache_trace(2))
      KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d UNLOCK node is locked by other[%p]\n", serial_of(n->kvxudfsrmp),
              me, __func__, __LINE__, reinterpret_cast<void*>(static_cast<uintptr_t>(owner_of(n))));
    return;
  }
  if (n->lock_count == 0) {
    KVX_LOG(kErr, kModFs, "owned lock has zero count: node=%p name=%s", static_cast<void*>(n), name_of(n));
  } else {
    --n->lock_count;
  }
  if (n->lock_count != 0) {
    if (cache_trace(2))
      KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d UNLOCK still locked count=%d\n", serial_of(n->kvxudfsrmp), me,
              __func__, __LINE__, n->lock_count);
    return;
  }
  const uint32_t was = __atomic_exchange_n(&n->lock_owner, 0u, __ATOMIC_SEQ_CST);
  if (was != me) panic("node lock owner changed under its owner: node=%p owner=%u", static_cast<void*>(n), was);
  if (__atomic_load_n(&n->lock_waiters, __ATOMIC_SEQ_CST) != 0) {
    pthread_mutex_lock(&n->lock_mutex);
    pthread_cond_signal(&n->lock_cond);
    pthread_mutex_unlock(&n->lock_mutex);
  }
}

// The recursive lock and unlock of a node and, with `recursive`, its
// subtree. `logs`: the information log is on, asked once per walk instead
// of once per node of the tree.
int unlock_walk(Node* node, uint32_t mask, int recursive, bool logs);

int lock_walk(Node* node, uint32_t mask, int recursive, int32_t limit_ms, bool logs) {
  if (!node) {
    KVX_COND_FAILED("kvxudfsrcnp");
    return EINVAL;
  }
  if (logs)
    KVX_LOG(kInfo, kModFs, "node=%p name=%s (recursive=%d) (matches=%s)", static_cast<void*>(node), name_of(node),
            recursive, matches(node, mask));
  int err = lock_one(node, limit_ms);
  if (err || !recursive || !is_dir(node)) return err;
  for (Node* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) {
    err = lock_walk(c, mask, 1, limit_ms, logs);
    if (err == 0) continue;
    if (cache_trace(0))
      KVX_LOG(kInfo, kModFs, "(tid=%08x) %s:%d LOCK show_stopper! (%s) %p\n", current_thread(), __func__, __LINE__,
              name_of(c), static_cast<void*>(c));
    for (Node* d = TAILQ_FIRST(&node->name_alist); d != c; d = TAILQ_NEXT(d, name_alist_link))
      unlock_walk(d, mask, 1, logs);
    unlock_one(node);
    return err;
  }
  return 0;
}

int unlock_walk(Node* node, uint32_t mask, int recursive, bool logs) {
  if (!node) {
    KVX_LOG(kErr, kModFs, "invalid parameter. kvxudfsrcnp == NULL");
    return EINVAL;
  }
  if (logs)
    KVX_LOG(kInfo, kModFs, "node=%p name=%s (recursive=%d) (matches=%s)", static_cast<void*>(node), name_of(node),
            recursive, matches(node, mask));
  if (recursive && is_dir(node))
    for (Node* c = TAILQ_FIRST(&node->name_alist); c; c = TAILQ_NEXT(c, name_alist_link)) unlock_walk(c, mask, 1, logs);
  unlock_one(node);
  return 0;
}

int lock_all(struct kvxudfsr_mount* mp, uint32_t mask, int32_t total_ms) {
  if (!mp || !mp->root_node) return EINVAL;
  int32_t waited = 0;
  for (;;) {
    const int err = kvxudfsr_cache_lock_node_internal(mp->root_node, mask, 1, kTreeAttemptMs);
    if (err == 0) return 0;
    if (cache_trace(2))
      KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d LOCK kvxudfsr_cache_lock_node_internal() returns err(%d)\n",
              serial_of(mp), current_thread(), __func__, __LINE__, err);
    if (err == ETIMEDOUT) {
      waited += kTreeAttemptMs;
      if (total_ms < 0 || waited < total_ms) continue;
    }
    KVX_LOG(kErr, kModFs, "err=%d", err);
    return err;
  }
}

}  // namespace

extern "C" {

int kvxudfsr_cache_lock_node_internal(Node* node, uint32_t mask, int recursive, int32_t limit_ms) {
  return lock_walk(node, mask, recursive, limit_ms, CheckLogLevel_syslog_jexlog(kInfo) != 0);
}

int kvxudfsr_cache_unlock_node_internal(Node* node, uint32_t mask, int recursive) {
  return unlock_walk(node, mask, recursive, CheckLogLevel_syslog_jexlog(kInfo) != 0);
}

int kvxudfsr_cache_lock_node(Node* node, int32_t limit_ms) {
  return kvxudfsr_cache_lock_node_internal(node, 0xFFFFFFFFu, 0, limit_ms);
}
int kvxudfsr_cache_lock_tree(Node* node, int32_t limit_ms) {
  return kvxudfsr_cache_lock_node_internal(node, 0xFFFFFFFFu, 1, limit_ms);
}
int kvxudfsr_cache_unlock_node(Node* node) { return kvxudfsr_cache_unlock_node_internal(node, 0xFFFFFFFFu, 0); }
int kvxudfsr_cache_unlock_tree(Node* node) { return kvxudfsr_cache_unlock_node_internal(node, 0xFFFFFFFFu, 1); }

int kvxudfsr_cache_lock_all_nodes(struct kvxudfsr_mount* mp, int32_t total_ms) {
  return lock_all(mp, 0xFFFFFFFFu, total_ms);
}
int kvxudfsr_cache_unlock_all_nodes(struct kvxudfsr_mount* mp) {
  if (!mp || !mp->root_node) return EINVAL;
  kvxudfsr_cache_unlock_tree(mp->root_node);
  return 0;
}
int kvxudfsr_cache_lock_all_udf_nodes(struct kvxudfsr_mount* mp, int32_t total_ms) { return lock_all(mp, 1, total_ms); }
int kvxudfsr_cache_unlock_all_udf_nodes(struct kvxudfsr_mount* mp) {
  if (!mp || !mp->root_node) return EINVAL;
  kvxudfsr_cache_unlock_node_internal(mp->root_node, 1, 1);
  return 0;
}

int kvxudfsr_cache_lock_udf_obj_creation(struct kvxudfsr_mount* mp, int32_t limit_ms) {
  if (!mp) return EINVAL;
  int err = 0;
  pthread_mutex_lock(&mp->obj_creation_mutex);
  for (;;) {
    if (!(mp->obj_creation_busy & 1u)) {
      mp->obj_creation_busy |= 1u;
      err = 0;
      break;
    }
    if (limit_ms >= 0) {
      timespec t = deadline_after_ms(limit_ms);
      err = pthread_cond_timedwait(&mp->obj_creation_cond, &mp->obj_creation_mutex, &t);
      if (err != 0) break;
    } else {
      timespec t = slice_deadline();
      err = pthread_cond_timedwait(&mp->obj_creation_cond, &mp->obj_creation_mutex, &t);
      if (err == ETIMEDOUT) {
        if (cache_trace(0))
          KVX_LOG(kInfo, kModFs, "[%s](tid=%08x) %s:%d LOCK waiting for lock....\n", serial_of(mp), current_thread(),
                  __func__, __LINE__);
        continue;
      }
      if (err != 0) break;
    }
  }
  pthread_mutex_unlock(&mp->obj_creation_mutex);
  KVX_LOG(kInfo, kModFs, "err=%d", err);
  return err;
}

int kvxudfsr_cache_unlock_udf_obj_creation(struct kvxudfsr_mount* mp) {
  if (!mp) return EINVAL;
  pthread_mutex_lock(&mp->obj_creation_mutex);
  mp->obj_creation_busy &= ~1u;
  pthread_cond_broadcast(&mp->obj_creation_cond);
  pthread_mutex_unlock(&mp->obj_creation_mutex);
  return 0;
}

Node* kvxudfsr_cache_get_node_ex(struct vnode* vp, int lock, int* locked, int age_limit_s, int32_t attempt_ms,
                                 int32_t retry_limit) {
  int out = lock;
  Node* node = nullptr;
  if (attempt_ms < 0) {
    node = kvxudfsr_cache_get_node(vp, lock);
    if (!node) out = 0;
  } else {
    node = vp ? static_cast<Node*>(vnode_fsnode(vp)) : nullptr;
    if (!node) out = 0;
    if (node && lock) {
      for (int32_t i = 0;; ++i) {
        if (kvxudfsr_cache_lock_node_internal(node, 0xFFFFFFFFu, 0, attempt_ms) == 0) break;
        const int64_t age = cache_agent_pending_age_ns(node->kvxudfsrmp);
        if (i > 0 && i % 20 == 0) {
          if (age > static_cast<int64_t>(age_limit_s) * 1000000000LL) {
            KVX_LOG(kWarn, kModFs, "lock fscache timeout retry=%d vp=%x vid=%d kvxudfsrcnp=%x vget=%d %s\n", i,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(vp)), vnode_vid(vp),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(node)), node->vget, name_of(node));
            out = 0;
            break;
          }
          KVX_LOG(kWarn, kModFs, "lock timeout retry=%d fscacheT=%lld sync=%d vp=%x vid=%d kvxudfsrcnp=%x vget=%d %s\n",
                  i, static_cast<long long>(age), 0, static_cast<unsigned>(reinterpret_cast<uintptr_t>(vp)),
                  vnode_vid(vp), static_cast<unsigned>(reinterpret_cast<uintptr_t>(node)), node->vget,
                  name_of(node));
        }
        if (retry_limit != -1 && i > retry_limit) {
          KVX_LOG(kErr, kModFs, "give up node lock retry=%d vp=%x vid=%d kvxudfsrcnp=%x\n", i,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(vp)), vnode_vid(vp),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(node)));
          out = 0;
          break;
        }
      }
    }
  }
  if (locked) *locked = out;
  // A node whose lock was asked for but not obtained is not handed out: its
  // caller would change it while another thread holds it.
  if (lock && !out) return nullptr;
  return node;
}

}  // extern "C"
