// Waiting in a test for what another thread or process does at its own pace.
#pragma once

#include <chrono>
#include <thread>

namespace jex::testing {

// Polls `cond` every `every` until it holds or `limit` passed; whether it
// held, asked once more at the end.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace jex::testing
