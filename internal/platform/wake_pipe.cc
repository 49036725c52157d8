#include "internal/platform/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

base::Result<WakePipe> WakePipe::Make() {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 here: set the flags at once.
  if (::pipe(fds) != 0) return base::Error::FromErrno("pipe", errno);
  WakePipe p;
  p.readEnd.Reset(fds[0]);
  p.writeEnd.Reset(fds[1]);
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      return base::Error::FromErrno("fcntl", errno);
    }
  }
  return p;
#else
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Error::FromErrno("pipe", errno);
  }
  WakePipe p;
  p.readEnd.Reset(fds[0]);
  p.writeEnd.Reset(fds[1]);
  return p;
#endif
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
