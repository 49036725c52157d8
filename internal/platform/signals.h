// Sending signals to one process or to a process group.
//
// Both functions refuse targets that kill(2) would widen: a PID of 0 or
// below addresses a group or every process, and an ID above the range of
// pid_t would wrap to some other target. A refused target is an EINVAL
// error and no signal is sent. ESRCH (nothing to signal) stays
// distinguishable through Error::IsNoSuchProcess(). Signal 0 probes
// existence. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace quorvel::platform {

// Signals the single process pid (pid >= 1).
base::Error SignalProcess(int64_t pid, int sig);

// Signals every process in the group pgid (pgid >= 2; group 1 would make
// the target -1, which addresses every process we may signal).
base::Error SignalGroup(int64_t pgid, int sig);

// A signal's conventional name, "SIGTERM", "SIGKILL", ...; "signal N" for a
// number without one.
std::string SignalConstantName(int sig);

// The largest process or group ID either function accepts.
constexpr int64_t kMaxPid = 2147483647;

}  // namespace quorvel::platform
