/*
 * Reports progress either at once or as a timed climb on a background thread. The thread sleeps by
 * waiting for sleep_, which the starting thread holds; stopThread unlocks it to wake and join the
 * climber. Joining before each direct report keeps last_ to one thread at a time.
 */
#include "Progress.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace WqdUtilityLib {

Progress::~Progress() { stopThread(); }

void Progress::stopThread() {
  if (!thread_) return;
  sleep_.unlock();
  thread_->join();
  thread_.reset();
}

void Progress::report(uint8_t percent) {
  if (percent == last_) return;
  last_ = percent;
  if (callback_ != nullptr) callback_->nortifyProgress(percent, kind_);
}

void Progress::setProgress(uint8_t percent) {
  stopThread();
  report(percent);
}

void Progress::setProgress(uint8_t start, uint8_t end, uint8_t step, uint32_t interval) {
  setProgress(start);
  sleep_.lock();
  thread_ = std::make_unique<boost::thread>(&Progress::run, this, start, end, step, interval);
}

void Progress::run(uint8_t start, uint8_t end, uint8_t step, uint32_t interval) {
  // Wider than a byte: a climb near 255 must end, not wrap round.
  unsigned v = unsigned{start} + step;
  // The end value itself is not reported: 10 to 20 by 5 reports 10 and 15, leaving 20 to the next
  // call.
  if (step == 0 || v >= end) return;
  for (;;) {
    auto deadline = boost::get_system_time() + boost::posix_time::seconds(interval);
    if (sleep_.timed_lock(deadline)) {
      sleep_.unlock();
      return;
    }
    report(static_cast<uint8_t>(v));
    v += step;
    if (v >= end) return;
  }
}

}  // namespace WqdUtilityLib
