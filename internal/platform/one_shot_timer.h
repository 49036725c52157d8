// OneShotTimer: calls one function, on a thread of its own, when the time
// it was armed for comes.
//
// Arm(at) sets the one time it fires next, replacing one armed before; when
// that time comes the timer disarms and calls `fire` once, then sleeps
// until armed again. The thread is made by the first Arm (a timer never
// armed costs none) and lives until Stop. After Stop nothing fires any more
// and Arm does nothing.
//
// Threads: Arm from any thread, `fire` included (it runs without the
// timer's lock). Stop, and so the destructor, from any thread but the
// timer's own: it waits for a `fire` under way to return and joins the
// thread. `fire` must stay callable until then.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/thread.h"

namespace quorvel::platform {

class OneShotTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // The thread's stack holds stackBytes: enough for what `fire` does.
  OneShotTimer(size_t stackBytes, std::function<void()> fire);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Fires at `at` (at once if it has passed). False when the thread could
  // not be made; true after Stop, where it does nothing.
  bool Arm(Clock::time_point at) EXCLUDES(mu);
  // Nothing fires from now on. May be called more than once.
  void Stop() EXCLUDES(mu);

 private:
  void run() EXCLUDES(mu);

  const size_t stackBytes;
  const std::function<void()> fire;
  base::Mutex mu;
  base::CondVar wake{&mu};  // `due` or `stopped` changed
  // When it fires next; nothing while disarmed.
  std::optional<Clock::time_point> due GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  // Made by the first Arm; taken out under mu and joined by Stop.
  Thread thread GUARDED_BY(mu);
};

}  // namespace quorvel::platform
