// The access-LED thread: while the file system asks for blinking, one harmless
// command per second makes the drive blink, but only after 2 s without I/O so
// that it never competes with real transfers.
#include <cerrno>
#include <chrono>
#include <system_error>

#include "access_led.h"

#include "drive_session.h"
#include "drv_log.h"

using namespace jex::driver;

namespace {

// Blinks the drive's LED from a thread of its own, controlled by one shared state word. blink()
// stores the wanted state and starts the thread if none is running; timerHandler() follows that
// state, sleeping on the condition variable while it is 0 and returning once it reads 2. State and
// period are guarded by m_led_lock, which is released while a command runs. stop() stores state 2
// through blink() and then joins.
constexpr std::uint64_t kIdleUs = 2000000;

}  // namespace

void access_led::set_period_us(std::uint64_t us) {
  std::lock_guard<std::mutex> g(m_led_lock);
  m_led_period_us = us;
}

int access_led::blink(const std::uint32_t* state) {
  if (state == nullptr) {
    DRV_ERR("invalid mode=NULL\n");
    return EINVAL;
  }
  if (*state > 2) {
    DRV_ERR("invalid blink led[%d]\n", *state);
    return EINVAL;
  }
  DRV_DEBG("blink led[%d]\n", *state);
  {
    std::lock_guard<std::mutex> g(m_led_lock);
    if (!m_led_thread.joinable()) {
      // A failed start is only logged. The handle stays unjoinable, so the next call tries again.
      try {
        m_led_thread = std::thread(&access_led::timerHandlerEntry, this);
        DRV_INFO("create timer thread\n");
      } catch (const std::system_error& e) {
        DRV_ERR("cannot create timer thread[%d]\n", e.code().value());
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(m_led_lock);
    if (*state != m_led_state) {
      m_led_state = *state;
      DRV_DEBG("send blink led[%d]\n", *state);
      m_led_cv.notify_all();
    }
  }
  DRV_DEBG("err=%d", 0);
  return 0;
}

int access_led::blink_once() {
  std::uint8_t cdb[12] = {0x4A, 0, 0, 0, 0, 0, 0, 0, 16, 0x40};
  std::uint8_t data[16] = {};
  drive_session::CmdResult r = m_session.send(nullptr, cdb, SCSI_DIR_FROM_DEV, data, sizeof data);
  if (r.err != 0 || r.rc != 0 || r.masked != 0) {
    DRV_ERR("GET_EVENT_STATUS_NOTIFICATION failed. err(%d) masked_status(%d)\n", r.rc, r.masked);
  } else {
    DRV_DEBG("GET_EVENT_STATUS_NOTIFICATION success. Result(%d)\n", r.err);
  }
  // Failed commands are counted too.
  ++m_blink_count;
  return r.err;
}

void* access_led::timerHandlerEntry(void* self) {
  if (self != nullptr) static_cast<access_led*>(self)->timerHandler();
  return nullptr;
}

void access_led::timerHandler() {
  std::unique_lock<std::mutex> lk(m_led_lock);
  m_led_cv.wait(lk, [this] { return m_led_state != 0; });
  std::uint32_t seen = 0;
  for (;;) {
    const std::uint32_t state = m_led_state;
    if (state != seen) {
      DRV_DEBG("change blink led state[%d->%d]\n", seen, state);
      seen = state;
    }
    if (state == 2) return;
    if (state == 0) {
      m_led_cv.wait(lk, [this] { return m_led_state != 0; });
      continue;
    }
    lk.unlock();
    const std::uint64_t now = m_session.now_us();
    const std::uint64_t last = m_session.last_access_us();
    // With unsigned values, a last access later than now would wrap to a huge difference and pass
    // the idle test, so it counts as 0.
    const std::uint64_t diff = now > last ? now - last : 0;
    DRV_DEBG("current time[%llu], write time[%llu], diff[%llu]\n", static_cast<unsigned long long>(now),
             static_cast<unsigned long long>(last), static_cast<unsigned long long>(diff));
    // The comparison is strict: a difference of exactly 2000000 sends nothing, 2000001 does.
    const bool send = diff > kIdleUs;
    DRV_DEBG("send blink led command[%d]\n", send ? 1 : 0);
    if (send) blink_once();
    lk.lock();
    // The state may have become 0 or 2 while the lock was released; then the wait is skipped.
    // During the wait, any state other than 1 ends it early.
    if (m_led_state == 1)
      m_led_cv.wait_for(lk, std::chrono::microseconds(m_led_period_us), [this] { return m_led_state != 1; });
  }
}

void access_led::stop() {
  bool has_thread;
  {
    std::lock_guard<std::mutex> g(m_led_lock);
    has_thread = m_led_thread.joinable();
  }
  if (!has_thread) return;
  const std::uint32_t exit_state = 2;
  blink(&exit_state);
  // The join must run without m_led_lock, because the thread needs that lock to read state 2.
  m_led_thread.join();
  DRV_INFO("terminate timer thread\n");
}
