#include "internal/platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/rwlock.h"
#include "internal/platform/portable.h"
#include "internal/platform/spawn.h"

namespace quorvel::platform {

base::Result<Pipe> MakePipe() {
  int fds[2];
#if QUORVEL_LINUX_CALLS
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Error::FromErrno("pipe", errno);
  }
#else
  {
    // Two steps: no spawn may run between pipe() and fcntl(). macOS spawns
    // with POSIX_SPAWN_CLOEXEC_DEFAULT as well; the lock covers systems
    // without that flag, Linux in the portable-paths build among them.
    base::ReaderLock guard(SpawnLock());
    if (::pipe(fds) != 0) return base::Error::FromErrno("pipe", errno);
    for (int fd : fds) {
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return base::Error::FromErrno("pipe", err);
      }
    }
  }
#endif
  Pipe p;
  p.readEnd.Reset(fds[0]);
  p.writeEnd.Reset(fds[1]);
  return p;
}

}  // namespace quorvel::platform
