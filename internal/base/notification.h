// Notification: a one-shot event.
//
// Starts unfired. Notify() fires it; calling Notify() again is harmless.
// Any number of threads may wait on it at once, with or without a time-out;
// a wait that begins after it fired returns at once. Everything a thread did
// before Notify() is visible to a thread whose wait (or HasBeenNotified())
// observed the firing. The object must outlive every waiter: hold it by
// shared_ptr when waiters may outlive its creator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::base {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (fired.load(std::memory_order_relaxed)) return;
      fired.store(true, std::memory_order_release);
    }
    cv.notify_all();
  }

  bool HasBeenNotified() const { return fired.load(std::memory_order_acquire); }

  void Wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [this] { return fired.load(std::memory_order_relaxed); });
  }

  // Waits on the monotonic clock; true when fired, false on time-out.
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(
        g, timeout, [this] { return fired.load(std::memory_order_relaxed); });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> fired{false};
};

}  // namespace quorvel::base
