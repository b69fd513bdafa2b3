// The percentages an operation reports through its progress callback, and
// whether they moved as a bar should: from 0 up through values between to
// 100, never back.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ProcessCallback.h"

namespace maintenance_testing {

class PercentLog : public WqdUtilityLib::ProcessCallback {
 public:
  void nortifyProgress(uint8_t percent, FunctionKind kind) override {
    std::lock_guard<std::mutex> hold(lock_);
    values_.push_back(percent);
    kinds_.push_back(kind);
  }
  std::vector<uint8_t> values() const {
    std::lock_guard<std::mutex> hold(lock_);
    return values_;
  }
  std::vector<FunctionKind> kinds() const {
    std::lock_guard<std::mutex> hold(lock_);
    return kinds_;
  }
  std::string text() const {
    std::string t;
    for (uint8_t v : values()) t += std::to_string(v) + " ";
    return t;
  }
  // Starts at 0, ends at 100, passes at least `between` values between them
  // and never goes back.
  void expectRising(size_t between) const {
    const auto v = values();
    ASSERT_FALSE(v.empty()) << "no progress reported";
    EXPECT_EQ(v.front(), 0) << text();
    EXPECT_EQ(v.back(), 100) << text();
    size_t inner = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] > 0 && v[i] < 100) ++inner;
      if (i > 0) {
        EXPECT_GE(v[i], v[i - 1]) << "the bar went back: " << text();
      }
    }
    EXPECT_GE(inner, between) << "0 then 100 only: " << text();
  }

 private:
  mutable std::mutex lock_;
  std::vector<uint8_t> values_;
  std::vector<FunctionKind> kinds_;
};

}  // namespace maintenance_testing
