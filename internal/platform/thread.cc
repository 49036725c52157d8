#include "internal/platform/thread.h"

#include <limits.h>
#include <unistd.h>

#include <cassert>
#include <memory>
#include <utility>

namespace quorvel::platform {
namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(
      static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

size_t roundedStack(size_t bytes) {
  size_t minimum = PTHREAD_STACK_MIN;
  if (bytes < minimum) bytes = minimum;
  long page = ::sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (bytes + p - 1) / p * p;
}

}  // namespace

base::Result<Thread> Thread::Start(size_t stackBytes,
                                   std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) {
    return base::Error::FromErrno("pthread_attr_init", rc);
  }
  int rc = ::pthread_attr_setstacksize(&attr, roundedStack(stackBytes));
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return base::Error::FromErrno("pthread_attr_setstacksize", rc);
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  Thread t;
  rc = ::pthread_create(&t.handle, &attr, runBody, owned.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return base::Error::FromErrno("pthread_create", rc);
  owned.release();  // runBody owns it now
  t.started = true;
  return t;
}

Thread::Thread(Thread&& other) noexcept
    : handle(other.handle), started(std::exchange(other.started, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    handle = other.handle;
    started = std::exchange(other.started, false);
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!started) return;
  assert(!::pthread_equal(handle, ::pthread_self()) && "self-join");
  ::pthread_join(handle, nullptr);
  started = false;
}

}  // namespace quorvel::platform
