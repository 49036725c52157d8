#include "internal/platform/fd.h"

#include <unistd.h>

namespace quorvel::platform {

void UniqueFd::Reset(int newFd) {
  int old = std::exchange(fd, newFd);
  if (old >= 0) ::close(old);  // never retried: see the class comment
}

}  // namespace quorvel::platform
