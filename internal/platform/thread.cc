/*
 * Runs a function on a pthread of a chosen stack size and joins it when its owner goes away. Start
 * passes a heap-allocated Task to runTask, which runs the body, sets a flag shared with the owning
 * Thread, then calls the optional callback. Finished() polls that flag; Join() blocks until the
 * thread ends.
 */
#include "internal/platform/thread.h"

#include <limits.h>
#include <unistd.h>

#include <cassert>
#include <memory>
#include <utility>

namespace quorvel::platform {
namespace {

// What a new thread runs, and how it reports its end.
struct Task {
  std::function<void()> body;
  std::function<void()> finished;
  std::shared_ptr<std::atomic<bool>> done;
};

void* runTask(void* arg) {
  std::unique_ptr<Task> task(static_cast<Task*>(arg));
  task->body();
  task->body = nullptr;  // its captures go before the thread counts as done
  // Pairs with the acquire load in Finished(): whoever sees true also sees the body's writes.
  // Join() still waits for the callback below.
  task->done->store(true, std::memory_order_release);
  if (task->finished) task->finished();
  return nullptr;
}

// Raises bytes to the minimum, then rounds up to whole pages: with 4096-byte pages and a 16384
// minimum, 20000 gives 20480.
size_t roundedStack(size_t bytes) {
  size_t minimum = PTHREAD_STACK_MIN;
  if (bytes < minimum) bytes = minimum;
  long page = ::sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (bytes + p - 1) / p * p;
}

}  // namespace

base::Result<Thread> Thread::Start(size_t stackBytes,
                                   std::function<void()> body,
                                   std::function<void()> finished) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) {
    return base::Error::FromErrno("pthread_attr_init", rc);
  }
  int rc = ::pthread_attr_setstacksize(&attr, roundedStack(stackBytes));
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return base::Error::FromErrno("pthread_attr_setstacksize", rc);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task =
      std::make_unique<Task>(Task{std::move(body), std::move(finished), done});
  Thread t;
  rc = ::pthread_create(&t.handle, &attr, runTask, task.get());
  ::pthread_attr_destroy(&attr);
  // No thread took the pointer on failure, so task still frees it.
  if (rc != 0) return base::Error::FromErrno("pthread_create", rc);
  task.release();  // runTask owns it now
  t.started = true;
  t.done = std::move(done);
  return t;
}

Thread::Thread(Thread&& other) noexcept
    : handle(other.handle),
      started(std::exchange(other.started, false)),
      done(std::move(other.done)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // May block: overwriting the handle first would leave the old thread unjoined.
    Join();
    handle = other.handle;
    started = std::exchange(other.started, false);
    done = std::move(other.done);
  }
  return *this;
}

bool Thread::Finished() const {
  // Testing started first keeps a moved-from Thread from dereferencing its null done.
  return !started || done->load(std::memory_order_acquire);
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!started) return;
  assert(!::pthread_equal(handle, ::pthread_self()) && "self-join");
  ::pthread_join(handle, nullptr);
  started = false;
}

}  // namespace quorvel::platform
