/*
 * Builds a message queue for a thread from a deque and two manual-reset events, one signalled
 * while messages wait and one while there is room. Posting waits for room, appends and signals the
 * message event; taking waits for that event, removes the oldest entry and signals room again. The
 * queue changes both events while holding its lock, so flags and contents agree whenever that lock
 * is free.
 */
#include "util_thread.h"

#include <chrono>

#include "ua_assert.h"

namespace Util {

Event::Event(bool manualReset, bool initiallySignalled) : m_manualReset(manualReset), m_signalled(initiallySignalled) {}

bool Event::setEvent() {
  std::lock_guard<std::mutex> g(m_mutex);
  // Setting a signalled event again wakes nobody. An auto-reset signal is meant for one waiter, so
  // one is woken.
  if (!m_signalled) {
    m_signalled = true;
    if (m_manualReset) m_cond.notify_all();
    else m_cond.notify_one();
  }
  return true;
}

bool Event::lock(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_mutex);
  if (timeoutMs == 0) return m_signalled;
  if (timeoutMs == SC_INFINITE) {
    m_cond.wait(g, [this] { return m_signalled; });
    if (!m_manualReset) m_signalled = false;
    return true;
  }
  if (m_signalled) {
    if (!m_manualReset) m_signalled = false;
    return true;
  }
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (m_cond.wait_until(g, deadline) == std::cv_status::no_timeout) return true;
  return m_signalled;
}

void Event::resetEvent() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_signalled = false;
}

bool Event::isSignalled() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_signalled;
}

ThreadManager::ThreadManager() : CScThread("ThreadManager", nullptr) {}

// A derived class's members are gone by now, so a thread that uses them must have been ended
// earlier.
ThreadManager::~ThreadManager() { End(SC_INFINITE); }

bool ThreadManager::RunStart() {
  RunStop(SC_INFINITE);
  return Begin();
}

uint32_t ThreadManager::OnThreadRun(void*) { return 0; }

void ThreadManager::setQueueMax(uint32_t max) {
  std::lock_guard<std::mutex> g(m_queueLock);
  m_queueMax = max;
  // With 4 messages queued, a new limit of 4 closes posting until one is taken; a limit of 5
  // leaves it open.
  if (max == 0 || m_queue.size() < max) m_postEnableEvent.setEvent();
  else m_postEnableEvent.resetEvent();
}

bool ThreadManager::postThreadMessage(void* message) {
  // Waited for before the queue lock is taken: holding the lock here would keep the consumer from
  // making room, and both would hang.
  m_postEnableEvent.lock(SC_INFINITE);
  std::lock_guard<std::mutex> g(m_queueLock);
  m_queue.push_back(message);
  m_messageEvent.setEvent();
  if (m_queueMax != 0) {
    UA_ASSERT(m_queue.size() <= m_queueMax);  // "m_queue.size() <= m_queue_max"
    // With a limit of 2, the second message closes the gate, and the next post waits until
    // waitMessage leaves one.
    if (m_queue.size() == m_queueMax) m_postEnableEvent.resetEvent();
  }
  return true;
}

bool ThreadManager::waitMessage(void*& message, uint32_t timeoutMs) {
  const bool ok = m_messageEvent.lock(timeoutMs);
  if (!ok) return false;
  std::lock_guard<std::mutex> g(m_queueLock);
  if (m_queue.empty()) {
    // Only a limited wait woken without a message gets here.
    m_messageEvent.resetEvent();
    return false;
  }
  message = m_queue.front();
  m_queue.pop_front();
  if (m_queue.empty()) m_messageEvent.resetEvent();
  if (m_queueMax == 0 || m_queue.size() < m_queueMax) m_postEnableEvent.setEvent();
  return true;
}

bool ThreadManager::waitPeekMessage(void*& message, uint32_t timeoutMs) {
  const bool ok = m_messageEvent.lock(timeoutMs);
  if (!ok) return false;
  std::lock_guard<std::mutex> g(m_queueLock);
  if (m_queue.empty()) return false;
  message = m_queue.front();
  return true;
}

bool ThreadManager::peekMessage(void*& message) {
  std::lock_guard<std::mutex> g(m_queueLock);
  if (m_queue.empty()) return false;
  message = m_queue.front();
  return true;
}

bool ThreadManager::waitPostEnable() { return m_postEnableEvent.lock(SC_INFINITE); }

size_t ThreadManager::queueSize() {
  std::lock_guard<std::mutex> g(m_queueLock);
  return m_queue.size();
}

ThreadManager::RunState ThreadManager::GetRunState() {
  std::lock_guard<std::mutex> g(m_stateLock);
  return m_runState;
}

void ThreadManager::SetRunState(RunState state) {
  std::lock_guard<std::mutex> g(m_stateLock);
  m_runState = state;
}

uint32_t threadFunctionCall(void* call) {
  auto* record = static_cast<ThreadCall*>(call);
  uint32_t result = 0;
  if (record != nullptr && record->manager != nullptr) result = record->manager->OnThreadRun(record->parameter);
  delete record;
  return result;
}

}  // namespace Util
