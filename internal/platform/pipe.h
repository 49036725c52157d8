// Close-on-exec pipes.
#pragma once

#include "internal/base/result.h"
#include "internal/platform/fd.h"

namespace quorvel::platform {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// A pipe whose two ends are both close-on-exec, so no launched program
// inherits them unless a spawn maps one onto its standard streams. On Linux
// the flag is set atomically (pipe2); elsewhere right after pipe(2), under
// the read mode of SpawnLock() so no spawn runs in between.
base::Result<Pipe> MakePipe();

}  // namespace quorvel::platform
