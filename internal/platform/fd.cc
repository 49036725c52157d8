#include "internal/platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace quorvel::platform
