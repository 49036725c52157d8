// What may run: the engine gate of the helper (process/engine_gate.h),
// made once at start-up from the build's engine list and signature policy
// (rules.h) and given to the Manager, which passes every launch through it,
// a Start's and each restart's.
//
// Approve resolves the file a launch runs, once: with a list, the path the
// client named and each entry are resolved (symbolic links, "." and "..",
// as realpath does) and compared, and the entry's resolved file is what
// runs, so a link changed after the check cannot change what runs; without
// one, the path as named. With a signature requirement, that file must be
// signed as asked too.
//
// Spawn, with a signature requirement, starts the engine stopped, without
// the dynamic loader's DYLD_ variables, as the leader of a session of its
// own (so no process of the helper's session may resume it, see
// platform/spawn.h), then, in this order: marks it to be killed should its
// pages ever turn invalid (CodeSigning::MarkKill: the kernel's flag, which
// an ordinary "codesign --options runtime" signature does not set), checks
// the stopped process's code (by its process ID, which no other process can
// take while our unreaped child holds it) and only then lets it run. An
// engine that fails is killed and reaped before Spawn returns. Swapping the
// file after Approve changes nothing: the check is of what runs.
//
// Refusals are errors with IsDenied(), "engine not allowed: <named path>:
// <the rule's words>" (refusal.h); a signature refusal is also logged as
// "Engine check: <file>: <words>", as the line of the client whose request
// the thread carries out, if any (base/peer_log.h). Every failure of the
// backend refuses. Thread-safe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/access/decision.h"
#include "internal/access/signatures.h"
#include "internal/process/engine_gate.h"

namespace quorvel::access {

class EngineRules final : public process::EngineGate {
 public:
  // list empty: any engine; resume lets a checked engine run
  // (platform::ResumeChild unless a test watches it).
  EngineRules(std::vector<std::string> list, SignaturePolicy signatures,
              std::function<base::Error(pid_t)> resume = nullptr);

  base::Result<process::ApprovedEngine> Approve(
      const std::string& named) const override;
  base::Result<pid_t> Spawn(
      const process::ApprovedEngine& engine,
      const platform::SpawnRequest& request) const override;

  // Whether engines are limited to a list, or checked at all.
  bool limited() const { return !list.empty(); }
  bool restricts() const;
  const std::vector<std::string>& engines() const { return list; }

 private:
  Decision spawnedPasses(pid_t pid) const;

  const std::vector<std::string> list;
  const SignaturePolicy policy;
  const std::function<base::Error(pid_t)> resume;
};

}  // namespace quorvel::access
