// Events and the message-queue thread of the write engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "sc_thread.h"

namespace Util {

uint32_t threadFunctionCall(void* call);

// Manual- or auto-reset event; waits in milliseconds (SC_INFINITE: no limit).
class Event {
 public:
  Event(bool manualReset, bool initiallySignalled);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool setEvent();
  // 0: the signalled flag, nothing waited or cleared. SC_INFINITE: waits
  // until signalled (an auto-reset event is then cleared). Otherwise one
  // wait: woken → true; timed out → the flag at that moment.
  bool lock(uint32_t timeoutMs);
  void resetEvent();
  bool isSignalled();
  bool isManualReset() const { return m_manualReset; }

 private:
  bool m_manualReset;
  bool m_signalled;
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

// A thread with a bounded queue of message pointers (not owned). The
// consumer is the queue's own thread; posting to a bounded queue is done
// from one thread at a time.
class ThreadManager : public CScThread {
 public:
  using RunState = int;

  ThreadManager();
  ~ThreadManager() override;

  // Ends a thread that may still exist, then starts a new one.
  bool RunStart();
  bool beginThread(void* = nullptr, unsigned = 0, void* = nullptr, unsigned = 0) { return RunStart(); }
  bool RunStop(uint32_t timeoutMs = SC_INFINITE) { return End(timeoutMs); }
  bool waitForEndThread(uint32_t timeoutMs = SC_INFINITE) { return RunStop(timeoutMs); }

  // 0 = no limit.
  void setQueueMax(uint32_t max);
  // Waits without limit for room, then appends.
  bool postThreadMessage(void* message);
  // Takes the oldest message out; the event wait's result.
  bool waitMessage(void*& message, uint32_t timeoutMs);
  // The oldest message, left in the queue.
  bool waitPeekMessage(void*& message, uint32_t timeoutMs);
  // No waiting; false on an empty queue.
  bool peekMessage(void*& message);
  bool waitPostEnable();
  size_t queueSize();

  RunState GetRunState();
  void SetRunState(RunState state);
  bool IsStateIdling() { return GetRunState() == 0; }

 protected:
  uint32_t OnThreadRun(void* parameter) override;
  friend uint32_t threadFunctionCall(void* call);

 private:
  Event m_messageEvent{true, false};
  Event m_postEnableEvent{true, true};
  std::mutex m_queueLock;
  std::deque<void*> m_queue;
  uint32_t m_queueMax = 0;
  std::mutex m_stateLock;
  RunState m_runState = 0;
};

// `call` is a heap record; runs the manager's OnThreadRun with the
// parameter, deletes the record and returns the result.
struct ThreadCall {
  ThreadManager* manager;
  void* parameter;
};

}  // namespace Util
