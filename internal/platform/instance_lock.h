// The helper's single-instance lock: an exclusive flock(2) on a small file
// beside the state file, held for the life of the process.
//
// The kernel lets go of a flock when the last descriptor of the open file
// goes, so the lock is released however the process ends, SIGKILL and
// crashes included, and a successor can take it at once. The descriptor is
// close-on-exec, so no engine or tool the helper runs holds it on.
//
// The file is created mode 0600 and is taken only as a regular file of
// this process's user with a single link, in a directory of that user that
// no one else may write to; the last component is never followed as a
// symbolic link and the open never blocks. Anything else there fails: a
// lock another user could have made or could take would let that user
// keep the helper from starting or let two helpers run.
//
// Once taken, the file holds the holder's PID, which a helper that finds
// the lock taken reports. Thread-compatible; made once, on the main thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/platform/fd.h"

namespace quorvel::platform {

class InstanceLock {
 public:
  // Takes the lock at path without waiting. When another process holds it
  // the error's errno is EWOULDBLOCK and its text "held by pid <pid>" (or
  // "held by another process" when the file names none).
  static base::Result<InstanceLock> Take(const std::string& path);

  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = default;

 private:
  explicit InstanceLock(UniqueFd held) : fd(std::move(held)) {}
  UniqueFd fd;  // its closing releases the lock
};

}  // namespace quorvel::platform
