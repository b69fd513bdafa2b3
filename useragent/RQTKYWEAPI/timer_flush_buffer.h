// The process-wide open state of user-data files and the five-second timer
// after a packed close: a volume flush may close the packed-file proxy only
// when no file is open and no timer is running.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "util_thread.h"
#include "ywe_result.h"

namespace RQTKYWE {

// Bit of the volume-flush flags: close the proxy without waiting for the timer.
constexpr uint32_t KVX_FLUSH_VOLUME_IMMEDIATE = 0x10000000u;

class TimerFlushBuffer {
 public:
  TimerFlushBuffer();
  ~TimerFlushBuffer();
  TimerFlushBuffer(const TimerFlushBuffer&) = delete;
  TimerFlushBuffer& operator=(const TimerFlushBuffer&) = delete;

  void setOpen();
  void setClose();
  bool isOpen();
  bool setOpenState();
  bool setCloseState();
  bool startTimerThread();
  bool threadFunctionOfCleanUp();
  YWE_RESULT joinThreadAndCleanUp(uint32_t flags);

  // How long the timer waits for a new open; fixed at 5000 ms in service,
  // shortened only by tests.
  static uint32_t s_timerMillis;

 private:
  class TimerThread;
  std::shared_ptr<TimerThread> m_timerThread;
  std::timed_mutex m_openLock;
  std::mutex m_stateLock;
  bool m_open = false;
  Util::Event m_cancel;
  Util::Event m_started;
};

}  // namespace RQTKYWE
