#include "worker_pool.h"

#include <pthread.h>

#include <cerrno>
#include <utility>

#include "writer_errors.h"

namespace Util {

void runOn(const std::shared_ptr<PooledRun>& run, std::function<void()>& body);
void finish(PooledRun& run);

namespace {

// Enough for the writer, parity and keeper threads of a few open files; a
// thread beyond that ends when its body does.
constexpr size_t kMaxIdle = 8;

struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::function<void()> body;
  std::shared_ptr<PooledRun> run;
  Worker* next = nullptr;  // in the pool's lists
};

// Lists linked through the workers: nothing to allocate, also in a forked child.
struct Pool {
  std::mutex lock;
  Worker* idle = nullptr;  // the last one to go idle first
  size_t idleCount = 0;
  // A forked child has none of its parent's threads: their idle workers are
  // kept here, never woken, so that the child neither hands them a body nor
  // loses them.
  Worker* inherited = nullptr;
};

// Never destroyed: a kept thread may still wait on it while the process exits.
Pool* const g_pool = new Pool;

// Locked across fork, so that the child finds the pool whole and unlocked
// whatever the parent's threads were doing with it.
void lockForFork() { g_pool->lock.lock(); }
void unlockInParent() { g_pool->lock.unlock(); }
void setAsideInChild() {
  Pool* pool = g_pool;
  while (Worker* w = pool->idle) {
    pool->idle = w->next;
    w->next = pool->inherited;
    pool->inherited = w;
  }
  pool->idleCount = 0;
  pool->lock.unlock();
}
const int g_atfork = ::pthread_atfork(lockForFork, unlockInParent, setAsideInChild);

void workerLoop(Worker* w) {
  for (;;) {
    std::function<void()> body;
    std::shared_ptr<PooledRun> run;
    {
      std::unique_lock<std::mutex> l(w->lock);
      w->wake.wait(l, [w] { return static_cast<bool>(w->body); });
      body = std::move(w->body);
      w->body = nullptr;
      run = std::move(w->run);
    }
    runOn(run, body);
    // Idle before the run is told finished, so that the next body started
    // right after a join finds this thread.
    bool keep;
    {
      Pool* pool = g_pool;
      std::lock_guard<std::mutex> g(pool->lock);
      keep = pool->idleCount < kMaxIdle;
      if (keep) {
        w->next = pool->idle;
        pool->idle = w;
        ++pool->idleCount;
      }
    }
    finish(*run);
    run.reset();
    if (!keep) break;
  }
  delete w;
}

}  // namespace

void runOn(const std::shared_ptr<PooledRun>& run, std::function<void()>& body) {
  {
    std::lock_guard<std::mutex> g(run->m_lock);
    run->m_thread = std::this_thread::get_id();
    run->m_started = true;
  }
  // A body starts as on a new thread: nothing left from the one before.
  errno = 0;
  ZORMWriterLastError::ZORMLastErrorManager::forget();
  body();
  body = nullptr;
}

void finish(PooledRun& run) {
  std::lock_guard<std::mutex> g(run.m_lock);
  run.m_finished = true;
  run.m_done.notify_all();
}

void PooledRun::join() {
  std::unique_lock<std::mutex> l(m_lock);
  m_done.wait(l, [this] { return m_finished; });
}

bool PooledRun::runsOnCurrentThread() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_started && !m_finished && m_thread == std::this_thread::get_id();
}

std::shared_ptr<PooledRun> runPooled(std::function<void()> body) {
  (void)g_atfork;
  auto run = std::make_shared<PooledRun>();
  Worker* w = nullptr;
  {
    Pool* pool = g_pool;
    std::lock_guard<std::mutex> g(pool->lock);
    w = pool->idle;
    if (w != nullptr) {
      pool->idle = w->next;
      w->next = nullptr;
      --pool->idleCount;
    }
  }
  if (w != nullptr) {
    std::lock_guard<std::mutex> g(w->lock);
    w->body = std::move(body);
    w->run = run;
    w->wake.notify_one();
    return run;
  }
  auto fresh = std::make_unique<Worker>();
  fresh->body = std::move(body);
  fresh->run = run;
  std::thread(workerLoop, fresh.get()).detach();
  fresh.release();
  return run;
}

size_t idlePooledThreads() {
  Pool* pool = g_pool;
  std::lock_guard<std::mutex> g(pool->lock);
  return pool->idleCount;
}

}  // namespace Util
