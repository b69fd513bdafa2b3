// Percentages of a long operation for the caller's ProcessCallback, with an
// optional background climb while a drive command gives no progress.
#pragma once

#include <boost/thread/thread.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <memory>

#include "ProcessCallback.h"

namespace WqdUtilityLib {

class Progress {
 public:
  Progress(ProcessCallback* callback, ProcessCallback::FunctionKind kind) : callback_(callback), kind_(kind) {}
  virtual ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A real value: stops the climb and reports when the value changed.
  void setProgress(uint8_t percent);
  // Reports start, then start + step every interval seconds while below end.
  void setProgress(uint8_t start, uint8_t end, uint8_t step, uint32_t interval);
  // The step the operation enters ("" when it left it), for a person watching.
  void setStep(const STRING& text) {
    if (callback_ != nullptr) callback_->nortifyStep(text);
  }
  // Body of the background thread.
  void run(uint8_t start, uint8_t end, uint8_t step, uint32_t interval);

 private:
  void stopThread();
  void report(uint8_t percent);

  ProcessCallback* callback_;
  ProcessCallback::FunctionKind kind_;
  std::unique_ptr<boost::thread> thread_;
  boost::timed_mutex sleep_;  // held by the owner while the thread climbs
  uint8_t last_ = 255;
};

}  // namespace WqdUtilityLib
