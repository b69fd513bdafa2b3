// Threads of the write engine kept for the next body: every opened file
// used to make and join its writer, parity and keeper threads, which cost a
// small file more than its data.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Util {

// One body handed to a kept thread: its end can be waited for like a join.
class PooledRun {
 public:
  // Waits until the body has returned; at once when it has.
  void join();
  // True while the body runs on the calling thread (joining would deadlock).
  bool runsOnCurrentThread();

 private:
  friend void runOn(const std::shared_ptr<PooledRun>& run, std::function<void()>& body);
  friend void finish(PooledRun& run);
  std::mutex m_lock;
  std::condition_variable m_done;
  std::thread::id m_thread;
  bool m_started = false;
  bool m_finished = false;
};

// Runs `body` on an idle kept thread, or on a new one when none is idle, so
// that a body waiting for another never waits for a free thread. A body that
// throws ends the process, as on a thread of its own.
std::shared_ptr<PooledRun> runPooled(std::function<void()> body);

// Idle kept threads now (tests).
size_t idlePooledThreads();

}  // namespace Util
