/*
 * Runs a derived class's body on a pooled thread. Begin launches the run and blocks until
 * ThreadEntry has passed the result of OnThreadInitialize through reportStartup; only a true
 * result lets OnThreadRun start. The quit and running flags are guarded by m_lock and share one
 * condition, so the body sees a quit request in IsQuit and End sees the body stop. End has to
 * finish before the derived part of the object is destroyed, because the thread calls its virtual
 * methods.
 */
#include "sc_thread.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "ua_assert.h"

namespace {

// Waits on the condition until woken or for `ms` milliseconds (steady clock).
bool timed_wait(std::condition_variable_any& cond, CScThread::Lock& lock, uint32_t ms) {
  if (ms == 0) return false;
  if (ms == SC_INFINITE) {
    cond.wait(lock);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // No predicate is tested, so a spurious wake-up also counts as woken; callers must look at their
  // own state again.
  return cond.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

}  // namespace

CScThread::CScThread(const char* name, void* parameter) : m_name(name != nullptr ? name : ""), m_parameter(parameter) {}

CScThread::~CScThread() {
  // A derived class ends its thread in its own destructor (its body is gone
  // by now); this is the last safety net.
  if (m_thread) {
    try {
      End(SC_INFINITE);
    } catch (...) {
    }
  }
}

bool CScThread::Begin() {
  UA_ASSERT(!m_thread);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_quit = false;
  }
  // Held from before the launch: reportStartup needs this lock, so it cannot report until Begin is
  // inside the wait.
  std::unique_lock<std::mutex> start(m_startLock);
  m_startupResult = false;
  m_startupReported = false;
  m_thread = Util::runPooled([this] { ThreadProxy(this); });
  m_startCond.wait(start, [this] { return m_startupReported; });
  const bool ok = m_startupResult;
  start.unlock();
  if (!ok) {
    // The body never ran; it ends by itself.
    m_thread->join();
    m_thread.reset();
  }
  return ok;
}

void CScThread::ThreadProxy(void* object) {
  UA_ASSERT(object != nullptr);  // "lpThis != NULL"
  static_cast<CScThread*>(object)->ThreadEntry();
}

void CScThread::reportStartup(bool result) {
  std::lock_guard<std::mutex> g(m_startLock);
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_running = result;
  }
  m_startupResult = result;
  m_startupReported = true;
  m_startCond.notify_all();
}

void CScThread::ThreadEntry() {
  const bool ok = OnThreadInitialize();
  reportStartup(ok);
  if (ok) OnThreadRun(m_parameter);
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_running = false;
  }
  // Wakes an End that waits for m_running. OnThreadUninitialize still runs after this, so only the
  // join proves that the thread is done.
  m_cond.notify_all();
  OnThreadUninitialize();
}

bool CScThread::End(uint32_t timeoutMs) {
  if (!m_thread) return true;
  if (m_thread->runsOnCurrentThread())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "CScThread::End");
  {
    std::lock_guard<std::mutex> end(m_endLock);
    Lock lock(m_lock);
    if (m_running) {
      m_quit = true;
      m_cond.notify_all();
      if (timeoutMs == SC_INFINITE) {
        // The condition is signalled again after each slice of at most 100 ms, which also wakes a
        // body that began to wait later.
        while (m_running) {
          timed_wait(m_cond, lock, 100);
          m_cond.notify_all();
        }
      } else {
        timed_wait(m_cond, lock, timeoutMs);
      }
    }
  }
  m_thread->join();
  m_thread.reset();
  return true;
}

bool CScThread::IsRunning() const {
  std::lock_guard<std::mutex> l(const_cast<std::mutex&>(m_lock));
  return m_running;
}

bool CScThread::Wait(Lock& lock, uint32_t timeoutMs) { return timed_wait(m_cond, lock, timeoutMs); }

bool CScThread::IsQuit(Lock& lock, uint32_t timeoutMs, bool& timedOut) {
  m_cond.notify_all();
  // Tested before waiting, so a request made earlier is not slept through.
  if (m_quit) {
    timedOut = false;
    return true;
  }
  timedOut = timeoutMs == 0 ? true : !Wait(lock, timeoutMs);
  return m_quit;
}

CScSystemActivityKeeper::CScSystemActivityKeeper() : CScThread("SystemActivityKeeper", nullptr) {}

CScSystemActivityKeeper::~CScSystemActivityKeeper() { End(SC_INFINITE); }

uint32_t CScSystemActivityKeeper::OnThreadRun(void*) {
  Lock lock(lockObject());
  bool timedOut = false;
  while (!IsQuit(lock, 30000, timedOut)) {
  }
  return 0;
}
