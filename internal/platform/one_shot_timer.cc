/*
 * Arm and Stop change due and stopped under mu and then signal; the loop in run() rechecks both
 * after each wake-up and calls fire with mu released.
 */
#include "internal/platform/one_shot_timer.h"

#include <utility>

namespace quorvel::platform {

OneShotTimer::OneShotTimer(size_t stack, std::function<void()> f)
    : stackBytes(stack), fire(std::move(f)) {}

OneShotTimer::~OneShotTimer() { Stop(); }

bool OneShotTimer::Arm(Clock::time_point at) {
  {
    base::MutexLock l(mu);
    if (stopped) return true;
    if (!thread.joinable()) {
      auto made = Thread::Start(stackBytes, [this] { run(); });
      if (!made.ok()) return false;
      thread = std::move(made.value());
    }
    due = at;
  }
  wake.SignalAll();
  return true;
}

void OneShotTimer::Stop() {
  Thread running;
  {
    base::MutexLock l(mu);
    stopped = true;
    // Joined only after mu is released: run() must take mu to see stopped, so joining here could
    // deadlock.
    running = std::move(thread);
  }
  wake.SignalAll();
  running.Join();
}

void OneShotTimer::run() {
  for (;;) {
    {
      base::MutexLock l(mu);
      while (!stopped && !(due && Clock::now() >= *due)) {
        (void)wake.WaitUntil(mu, due.value_or(Clock::time_point::max()));
      }
      if (stopped) return;
      // Cleared before fire(), so a time that fire itself arms is kept.
      due.reset();
    }
    fire();
  }
}

}  // namespace quorvel::platform
