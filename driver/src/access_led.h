// The access-LED thread of one drive: it sends its blink commands through the
// drive session and asks the session when the last transfer was.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class drive_session;

class access_led {
 public:
  explicit access_led(drive_session& session) : m_session(session) {}
  ~access_led() { stop(); }
  access_led(const access_led&) = delete;
  access_led& operator=(const access_led&) = delete;

  void set_period_us(std::uint64_t us);
  // 0 off, 1 blink, 2 end the thread.
  int blink(const std::uint32_t* state);
  int blink_once();
  // Ends the thread, if there is one, and waits for it.
  void stop();
  std::uint64_t blink_count() const { return m_blink_count.load(); }

 private:
  static void* timerHandlerEntry(void* self);
  void timerHandler();

  drive_session& m_session;
  std::mutex m_led_lock;
  std::condition_variable m_led_cv;
  std::thread m_led_thread;
  std::uint32_t m_led_state = 0;
  std::uint64_t m_led_period_us = 1000000;
  std::atomic<std::uint64_t> m_blink_count{0};
};
