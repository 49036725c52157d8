// Thread: a joinable thread with a stack size chosen by the caller.
//
// std::thread cannot set a stack size; threads that exist once per client
// connection ask for a small one on purpose. Move-only. A Thread is never
// detached: Join() waits for the body, and the destructor (or assigning over
// a running Thread) joins too, so the owner never leaks a thread. Never join
// a thread from itself.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "internal/base/result.h"

namespace quorvel::platform {

class Thread {
 public:
  // Starts body on a new thread whose stack holds stackBytes (rounded up to
  // the platform minimum and page size). Fails with the errno of
  // pthread_create (EAGAIN when threads or memory run out).
  static base::Result<Thread> Start(size_t stackBytes,
                                    std::function<void()> body);

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started; }
  // Waits for the body to return. Harmless on an empty Thread.
  void Join();

 private:
  pthread_t handle{};
  bool started = false;
};

}  // namespace quorvel::platform
