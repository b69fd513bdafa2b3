/*
 * Serialises opens of user-data files with one lock and runs a thread that holds the same lock for
 * a while after a packed close. setOpenState cuts that wait short and takes the lock, and
 * setCloseState gives it back, so the two calls must pair. joinThreadAndCleanUp checks the open
 * flag and the timer before it asks ProxyWriter to close.
 */
#include "timer_flush_buffer.h"

#include <atomic>

#include "front_log.h"
#include "ywe_result.h"
#include "proxy_writer.h"

namespace RQTKYWE {

uint32_t TimerFlushBuffer::s_timerMillis = 5000;

// A thread that tells whether it has finished, so a flush can refuse to wait.
class TimerFlushBuffer::TimerThread {
 public:
  explicit TimerThread(TimerFlushBuffer* owner)
      : m_thread([this, owner] {
          owner->threadFunctionOfCleanUp();
          m_done.store(true);
        }) {}
  ~TimerThread() { join(); }
  bool finished() const { return m_done.load(); }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  // Declared before m_thread so that it is constructed before the thread that stores to it can
  // start.
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

TimerFlushBuffer::TimerFlushBuffer() : m_cancel(true, false), m_started(true, false) {}

TimerFlushBuffer::~TimerFlushBuffer() {
  // At process exit a running timer is cut short.
  m_cancel.setEvent();
  if (m_timerThread) m_timerThread->join();
}

void TimerFlushBuffer::setOpen() {
  std::lock_guard<std::mutex> g(m_stateLock);
  m_open = true;
}

void TimerFlushBuffer::setClose() {
  std::lock_guard<std::mutex> g(m_stateLock);
  m_open = false;
}

bool TimerFlushBuffer::isOpen() {
  std::lock_guard<std::mutex> g(m_stateLock);
  return m_open;
}

bool TimerFlushBuffer::setOpenState() {
  // Signalled before locking, because the timer thread holds m_openLock until m_cancel is set or
  // its time runs out. A second open then still blocks until the first file is closed.
  m_cancel.setEvent();
  m_openLock.lock();
  setOpen();
  return true;
}

bool TimerFlushBuffer::setCloseState() {
  // Cleared so that the next timer waits its full time instead of ending on the signal of the last
  // open.
  m_cancel.resetEvent();
  m_openLock.unlock();
  setClose();
  return true;
}

bool TimerFlushBuffer::threadFunctionOfCleanUp() {
  FRONT_DEBUG(L"Start");
  m_openLock.lock();
  m_started.setEvent();
  bool timedOut = !m_cancel.lock(s_timerMillis);
  if (timedOut)
    FRONT_DEBUG(L"ProxyWriter::protocolFlushBuffer called CLOSE");
  else
    FRONT_DEBUG(L"End");
  m_openLock.unlock();
  return timedOut;
}

bool TimerFlushBuffer::startTimerThread() {
  if (m_timerThread) m_timerThread->join();
  m_started.resetEvent();
  m_timerThread = std::make_shared<TimerThread>(this);
  // Returns only once the new thread owns m_openLock, so a later open has to cancel the timer to
  // get in.
  m_started.lock(0xFFFFFFFFu);
  return true;
}

YWE_RESULT TimerFlushBuffer::joinThreadAndCleanUp(uint32_t flags) {
  if (isOpen()) {
    FRONT_WARN(L"Inside of open");
    return BrelunFileIOErrors::YWE_RESULT_ERROR_INSIDE_OF_OPEN;
  }
  if (flags & KVX_FLUSH_VOLUME_IMMEDIATE) {
    m_cancel.setEvent();
    if (m_timerThread) m_timerThread->join();
    FRONT_DEBUG(L"flags is KVX_FLUSH_VOLUME_IMMEDIATE");
  } else if (m_timerThread) {
    // Without the immediate flag a running timer is not waited for; the caller gets the same code
    // as for an open file.
    if (!m_timerThread->finished()) {
      FRONT_DEBUG(L"ProxyWriter::protocolFlushBuffer Busy");
      return BrelunFileIOErrors::YWE_RESULT_ERROR_INSIDE_OF_OPEN;
    }
    m_timerThread->join();
  }
  uint8_t policy = 6;
  YWE_RESULT closed = 0;
  if (ProxyWriter::protocolFlushBuffer(true, policy, &closed)) {
    // A division that lost packed data is no flush to answer success for.
    if (closed != 0) {
      FRONT_WARN(L"ProxyWriter::protocolFlushBuffer CLOSE failed: 0x%08X", closed);
      return closed;
    }
    FRONT_DEBUG(L"ProxyWriter::protocolFlushBuffer CLOSE");
    return 0;
  }
  FRONT_DEBUG(L"ProxyWriter::protocolFlushBuffer No data");
  return BrelunFileIOErrors::YWE_RESULT_ERROR_NO_PROXY_DATA;
}

}  // namespace RQTKYWE
