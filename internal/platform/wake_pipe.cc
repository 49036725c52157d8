#include "internal/platform/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/pipe.h"
#include "internal/platform/portable.h"

namespace quorvel::platform {

base::Result<WakePipe> WakePipe::Make() {
  WakePipe p;
#if QUORVEL_LINUX_CALLS
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Error::FromErrno("pipe", errno);
  }
  p.readEnd.Reset(fds[0]);
  p.writeEnd.Reset(fds[1]);
#else
  // No pipe2: a close-on-exec pipe made as every other one is, then the
  // flag each end lacks.
  auto made = MakePipe();
  if (!made.ok()) return made.error();
  p.readEnd = std::move(made->readEnd);
  p.writeEnd = std::move(made->writeEnd);
  for (const UniqueFd* end : {&p.readEnd, &p.writeEnd}) {
    if (base::Error err = SetNonBlocking(end->get(), true); !err.ok()) {
      return err;
    }
  }
#endif
  return p;
}

void WakePipe::Wake() const {
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(writeEnd.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the pipe is full, so a wake is pending already.
}

void WakePipe::Drain() const {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN), or nothing more to read
  }
}

}  // namespace quorvel::platform
