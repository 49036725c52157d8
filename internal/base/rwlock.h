// Annotated locks, their scoped guards and the condition variable.
//
// RWLock wraps std::shared_mutex so clang's -Wthread-safety can check every
// GUARDED_BY field. Mutex wraps std::mutex likewise, and CondVar waits on
// one Mutex, with waits that the analysis checks are made holding it. The
// guards are neither copyable nor movable.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "internal/base/thread_annotations.h"

namespace quorvel::base {

class CAPABILITY("mutex") RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu.unlock_shared(); }

 private:
  std::shared_mutex mu;
};

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu;
};

// A condition variable bound to one Mutex for its life. Each wait names
// that mutex again, so that -Wthread-safety checks the caller holds it
// (REQUIRES); a wait releases it while it sleeps and holds it again when it
// returns, and may return without a signal, so callers wait in a loop on
// their condition. Signal and SignalAll may be called with or without the
// mutex held.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CondVar(Mutex* mu) : bound(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    assert(&mu == bound);
    std::unique_lock<std::mutex> held(mu.mu, std::adopt_lock);
    cv.wait(held);
    held.release();  // still locked: the caller's guard unlocks it
  }

  // As Wait, until deadline at the latest (Clock::time_point::max(): no
  // deadline). False when the deadline has passed.
  bool WaitUntil(Mutex& mu, Clock::time_point deadline) REQUIRES(mu) {
    if (deadline == Clock::time_point::max()) {
      Wait(mu);
      return true;
    }
    assert(&mu == bound);
    std::unique_lock<std::mutex> held(mu.mu, std::adopt_lock);
    const bool timedOut =
        cv.wait_until(held, deadline) == std::cv_status::timeout;
    held.release();
    return !timedOut;
  }

  void Signal() { cv.notify_one(); }
  void SignalAll() { cv.notify_all(); }

 private:
  // Only checked (in debug builds): every wait names it.
  [[maybe_unused]] Mutex* const bound;
  std::condition_variable cv;
};

// Holds an RWLock in write mode for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWLock& l) ACQUIRE(l) : lock(l) { lock.Lock(); }
  ~WriterLock() RELEASE() { lock.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RWLock& lock;
};

// Holds an RWLock in read mode for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWLock& l) ACQUIRE_SHARED(l) : lock(l) {
    lock.ReaderLock();
  }
  ~ReaderLock() RELEASE() { lock.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWLock& lock;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : mu(m) { mu.Lock(); }
  ~MutexLock() RELEASE() { mu.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu;
};

}  // namespace quorvel::base
