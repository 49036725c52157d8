// WakePipe: lets one thread interrupt another that sleeps in poll().
//
// The sleeper polls readFd() for POLLIN next to its other descriptors and
// calls Drain() after waking; any thread calls Wake(). Both ends are
// non-blocking and close-on-exec. Wakes coalesce: when the pipe is full, a
// wake is already pending, so a failed write is harmless. Wake() and Drain()
// may run on different threads at once; the object must outlive both.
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
