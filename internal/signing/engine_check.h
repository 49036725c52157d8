// The engine check of a build with a requirement (policy.h): what runs as
// the engine must satisfy the requirement, not only the file it came from.
//
// Before a launch, CheckFile checks the resolved file, for a clear refusal.
// The launch itself (Launch, a process::Launcher) spawns the engine stopped
// and without the dynamic loader's DYLD_ variables, checks the stopped
// process's code (by its process ID, which cannot be taken by another
// process while our unreaped child holds it) against the same requirement,
// and only then lets it run. An engine that fails is killed and reaped
// before Launch returns, and nothing of it is left running. Swapping the
// file after the first check changes nothing: the second is of what runs.
//
// Refusals are errors with IsDenied(), "engine not allowed: <path>", and the
// reason goes to the daemon log ("Engine check: <path>: <reason>"), as the
// line of the client whose request the thread carries out, if any
// (base/peer_log.h, PeerLogScope). Every failure of the backend refuses.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/platform/spawn.h"
#include "internal/signing/policy.h"

namespace quorvel::signing {

class EngineCheck {
 public:
  // Checks nothing unless policy has a requirement.
  explicit EngineCheck(Policy p) : policy(std::move(p)) {}

  bool active() const { return policy.mode == Policy::Mode::kRequirement; }

  // The file at path, before a launch.
  base::Error CheckFile(const std::string& path) const;

  // Spawns request and lets the engine run only once its code passes (see
  // the top of this file); without a requirement, a plain spawn.
  base::Result<pid_t> Launch(platform::SpawnRequest request) const;

 private:
  // Why the stopped child pid fails the check, or empty text.
  std::string childRefusal(pid_t pid) const;

  const Policy policy;
};

}  // namespace quorvel::signing
