// Resource limits of this process.
#pragma once

#include <cstdint>

#include "internal/base/result.h"

namespace quorvel::platform {

// Raises the soft limit on open descriptors of this process as far as the
// system lets it go without privilege: to the hard limit, on macOS no
// further than the kernel's per-process maximum (kern.maxfilesperproc, or
// OPEN_MAX should the kernel refuse that). Every client connection holds a
// descriptor, and the soft limit a service manager hands a daemon (launchd:
// 256) would otherwise cap the clients at about that. A soft limit at or
// above that target is left alone. Returns the soft limit in force
// afterwards; on failure the limit stays as it was. The limit is
// process-wide and inherited by programs started later.
base::Result<uint64_t> RaiseOpenFileLimit();

}  // namespace quorvel::platform
