// WakePipe: lets one thread interrupt another that sleeps in poll().
//
// The sleeper polls readFd() for POLLIN next to its other descriptors and
// calls Drain() after waking; any thread calls Wake(). Both ends are
// non-blocking and close-on-exec. Wakes coalesce: when the channel is full,
// a wake is already pending, so a failed write is harmless. Wake() and
// Drain() may run on different threads at once; the object must outlive
// both.
//
// The channel is a connected pair of Unix stream sockets rather than a
// pipe, so that a wake never raises SIGPIPE, even once someone else has
// closed the read end (an application given readFd() as the client
// library's qv_fd may close it): a write to a pipe without a reader raises
// SIGPIPE on both systems, whereas a send with MSG_NOSIGNAL (Linux, and
// macOS since 11, which the socket's SO_NOSIGPIPE backs there) fails with
// EPIPE alone. One way on both systems, so the tests here run the Mac's.
#pragma once

#include "internal/base/result.h"
#include "internal/platform/fd.h"

namespace quorvel::platform {

class WakePipe {
 public:
  static base::Result<WakePipe> Make();

  WakePipe() = default;
  WakePipe(WakePipe&&) = default;
  WakePipe& operator=(WakePipe&&) = default;

  int readFd() const { return readEnd.get(); }
  void Wake() const;
  void Drain() const;

 private:
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

}  // namespace quorvel::platform
