// Reading a file with another user's rights, for a root process that must
// not read on a client's behalf what that client could not read itself.
//
// ReadFileAs forks a short-lived child that takes on the identity (setgroups,
// setgid, setuid), opens the path (following symbolic links with that
// identity's rights, as the user's own open would), and sends the bytes back
// through a pipe. The parent bounds both the size and the time: past either
// bound the child is killed and reaped.
//
// The child is a fork of a process with threads, so until it exits it does
// only what is safe there: everything it touches (the path, the group list,
// the read buffer, the list of open descriptors) is made before the fork,
// and it calls nothing but close (first, on every descriptor but its end of
// the pipe: it must hold nothing of the helper's, such as another request's
// pipe or a client's socket; Linux closes them with close_range, other
// systems close those that /dev/fd listed before the fork, so the cost
// follows what is open rather than the open-file limit), setgroups, setgid,
// setuid, open, read, write and _exit, all plain system calls that take no
// lock another thread could have held at the fork. (POSIX lists close,
// setgid, setuid, open, read, write and _exit as async-signal-safe;
// setgroups and close_range are no POSIX functions but system calls. glibc
// routes the set*id calls through its all-threads broadcast, which after a
// fork sees the one thread there is.) No exec follows, so the child needs no
// executable of its own and the answer does not depend on finding one.
//
// Thread-safe; blocks the calling thread for at most about `deadline`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quorvel::platform {

// Who to read as: a user, its effective group and its supplementary groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The bytes of the file at path, read as who. Errors keep the errno, so
// callers branch on the kind:
//   what open or read answered the child (EACCES, ENOENT, EISDIR, ...);
//   EFBIG      the file holds more than maxBytes;
//   ETIMEDOUT  the child did not finish within deadline (a FIFO nobody
//              writes, a hung network file system);
//   EPERM      the child could not take on who (the caller is not root);
//   the errno of a pipe or fork that failed.
// The child keeps no descriptor of the caller's but its pipe; it exits
// before the call returns.
base::Result<std::string> ReadFileAs(const std::string& path,
                                     const Identity& who, size_t maxBytes,
                                     std::chrono::milliseconds deadline);

}  // namespace quorvel::platform
