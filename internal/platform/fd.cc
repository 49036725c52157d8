#include "internal/platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quorvel::platform {

void UniqueFd::Reset(int newFd) {
  int old = std::exchange(fd, newFd);
  if (old >= 0) ::close(old);  // never retried: see the class comment
}

base::Error OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open.
    // Not close-on-exec: these are the process's standard streams.
    int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) return base::Error::FromErrno("open /dev/null", errno);
    if (opened != fd) {
      int rc = ::dup2(opened, fd);
      int err = errno;
      ::close(opened);
      if (rc < 0) return base::Error::FromErrno("open /dev/null", err);
    }
  }
  return {};
}

base::Error SetNonBlocking(int fd, bool nonBlocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::Error::FromErrno("fcntl", errno);
  int want = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) {
    return base::Error::FromErrno("fcntl", errno);
  }
  return {};
}

base::Result<size_t> ReadSome(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Error::FromErrno("read", errno);
  return static_cast<size_t>(n);
}

base::Result<int> Poll(std::span<struct pollfd> fds, int64_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // nfds_t is an unsigned int on macOS and an unsigned long on Linux; the
  // callers poll a few descriptors, or one per connection, which the
  // open-file limit keeps far inside either.
  const auto count = static_cast<nfds_t>(fds.size());
  for (;;) {
    // After an interruption only what is left of the time-out is waited.
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(
          std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
    }
    const int r = ::poll(fds.data(), count, wait);
    if (r >= 0) return r;
    if (errno != EINTR) return base::Error::FromErrno("poll", errno);
  }
}

base::Result<Ready> WaitReady(int fd, bool forWrite, int wakeFd,
                              int64_t timeoutMs) {
  struct pollfd p[2] = {
      {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
      {wakeFd, POLLIN, 0}};
  auto r = Poll({p, wakeFd >= 0 ? 2u : 1u}, timeoutMs);
  if (!r.ok()) return r.error();
  if (*r == 0) return Ready::kTimeout;
  if (p[0].revents != 0) return Ready::kFd;
  return Ready::kWake;
}

}  // namespace quorvel::platform
