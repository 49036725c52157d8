// Annotated locks and their scoped guards.
//
// RWLock wraps std::shared_mutex so clang's -Wthread-safety can check every
// GUARDED_BY field. Mutex wraps std::mutex likewise. The guards are neither
// copyable nor movable.
#pragma once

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
  // For std::condition_variable_any and similar.
  std::mutex& native() { return mu; }

 private:
  std::mutex mu;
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
