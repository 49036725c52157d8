// Thread: a joinable thread with a stack size chosen by the caller.
//
// std::thread cannot set a stack size; threads that exist once per client
// connection ask for a small one on purpose. Move-only. A Thread is never
// detached: Join() waits for the body, and the destructor (or assigning over
// a running Thread) joins too, so the owner never leaks a thread. Never join
// a thread from itself. Finished tells an owner of many threads which it can
// join without waiting.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/base/result.h"

namespace quorvel::platform {

class Thread {
 public:
  // Starts body on a new thread whose stack holds stackBytes (rounded up to
  // the platform minimum and page size). Once body has returned and what it
  // captured is destroyed, the thread counts as finished (Finished), and
  // then calls finished when set: a thread's way to tell its owner that it
  // can be joined. Fails with the errno of pthread_create (EAGAIN when
  // threads or memory run out); body and finished then never run.
  static base::Result<Thread> Start(size_t stackBytes,
                                    std::function<void()> body,
                                    std::function<void()> finished = {});

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started; }
  // True once the body has returned (see Start), or for an empty Thread:
  // Join then waits at most for the thread's last steps. Safe to call from
  // any thread while no other thread moves or joins this Thread.
  bool Finished() const;
  // Waits for the body to return. Harmless on an empty Thread.
  void Join();

 private:
  pthread_t handle{};
  bool started = false;
  // Set by the thread once its body has returned; shared with it.
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace quorvel::platform
