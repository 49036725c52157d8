// Resource limits of this process.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "internal/base/error.h"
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

// RaiseOpenFileLimit's decisions, as plain functions of what the system
// reports (so that the tests here run them with a Mac's values).
//
// The soft limit to ask for: the hard one, capped by the kernel's
// per-process maximum when it reports one (perProcessMax > 0), else by
// openMax when given (macOS's OPEN_MAX: its setrlimit refuses an unlimited
// soft limit). Nothing when the soft limit is unlimited or at or above
// that already. `unlimited` is the system's RLIM_INFINITY.
std::optional<uint64_t> OpenFileLimitTarget(uint64_t soft, uint64_t hard,
                                            int64_t perProcessMax,
                                            std::optional<uint64_t> openMax,
                                            uint64_t unlimited);
// After setrlimit refused `target` with errno `err`: the one lower soft
// limit worth trying, OPEN_MAX, when the kernel said EINVAL to more (macOS
// before 11 took no more than OPEN_MAX whatever sysctl said) and the soft
// limit is below it. Nothing otherwise.
std::optional<uint64_t> OpenFileLimitRetry(int err, uint64_t target,
                                           uint64_t soft, uint64_t openMax);

// The open-file limit of another process, read or set (tests drive the
// helper's limit from outside). Linux only (prlimit); elsewhere they fail
// with ENOSYS, and a test that needs them skips.
base::Result<struct rlimit> OpenFileLimitOf(pid_t pid);
base::Error SetOpenFileLimitOf(pid_t pid, const struct rlimit& limit);

// Makes this process the reaper of its orphaned descendants, as init is for
// everyone else (tests that kill a helper and then look at its engine).
// Linux only (PR_SET_CHILD_SUBREAPER); elsewhere it fails with ENOSYS.
base::Error BecomeChildSubreaper();

}  // namespace quorvel::platform
