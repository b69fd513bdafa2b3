// The thread base of the write engine: a start with a start-up handshake, a
// quit request the body polls, timed waits and a join; and the activity
// keeper that lives while the volume is in privileged mode.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "worker_pool.h"

// Time-outs in milliseconds; this one waits without limit.
constexpr uint32_t SC_INFINITE = 0xFFFFFFFFu;

// A derived class ends its thread (End) in its own destructor, while its
// body still exists.
class CScThread {
 public:
  using Lock = std::unique_lock<std::mutex>;

  CScThread(const char* name, void* parameter);
  // Ends the thread (without limit) before the object goes.
  virtual ~CScThread();
  CScThread(const CScThread&) = delete;
  CScThread& operator=(const CScThread&) = delete;

  // Starts the thread; the start-up result (OnThreadInitialize). No thread
  // is left behind when it is false. Calling it while a thread exists is a
  // programming error.
  bool Begin();
  // Asks the body to quit and joins it; nothing when no thread exists.
  // Called by the thread on itself it throws instead of deadlocking.
  bool End(uint32_t timeoutMs = SC_INFINITE);
  bool IsRunning() const;
  const std::string& name() const { return m_name; }

  static void ThreadProxy(void* object);

 protected:
  virtual uint32_t OnThreadRun(void* parameter) = 0;
  virtual bool OnThreadInitialize() { return true; }
  virtual void OnThreadUninitialize() {}

  // For the body. `lock` holds lockObject(). Wait: true when woken, false
  // on time-out (at once for 0). IsQuit: wakes the condition, waits like
  // Wait when timeout is not 0, `timedOut` true when it timed out or did
  // not wait; returns the quit request.
  bool Wait(Lock& lock, uint32_t timeoutMs);
  bool IsQuit(Lock& lock, uint32_t timeoutMs, bool& timedOut);
  std::mutex& lockObject() { return m_lock; }

 private:
  void ThreadEntry();
  void reportStartup(bool result);

  bool m_quit = false;
  std::mutex m_lock;
  std::condition_variable_any m_cond;
  std::string m_name;
  bool m_running = false;
  bool m_startupResult = false;
  bool m_startupReported = false;
  // The body's run on a kept thread of the pool.
  std::shared_ptr<Util::PooledRun> m_thread;
  std::mutex m_startLock;
  std::condition_variable m_startCond;
  std::mutex m_endLock;
  void* m_parameter;
};

// Keeps a thread alive while the volume is privileged; it does no work.
class CScSystemActivityKeeper : public CScThread {
 public:
  CScSystemActivityKeeper();
  ~CScSystemActivityKeeper() override;
  bool Start() { return Begin(); }
  void Stop() { End(SC_INFINITE); }

 protected:
  uint32_t OnThreadRun(void* parameter) override;
};
