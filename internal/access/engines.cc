#include "internal/access/engines.h"

#include <signal.h>

#include <utility>

#include "internal/base/log.h"
#include "internal/base/peer_log.h"
#include "internal/platform/files.h"

namespace quorvel::access {
namespace {

bool checksSignatures(const SignaturePolicy& p) {
  return p.mode == SignaturePolicy::Mode::kRequirement;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& entry : list) {
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

base::Error refused(const std::string& named, const Refusal& why) {
  return base::Error::Denied("engine not allowed: " + named + ": " +
                             Words(why));
}

// A signature refusal, with its line in the daemon log (the client's, when
// a client's request is being carried out).
base::Error signatureRefused(const std::string& named, const std::string& file,
                             const Refusal& why) {
  QLOG_SCOPED_PEER("Engine check: %s: %s", base::EscapeForLog(file).c_str(),
                   Words(why).c_str());
  return refused(named, why);
}

Decision checkFailed(const base::Error& err) {
  return Decision::Refuse(
      Refusal{.rule = Rule::kCheckFailed, .detail = err.message()});
}

}  // namespace

EngineRules::EngineRules(std::vector<std::string> engines,
                         SignaturePolicy signatures,
                         std::function<base::Error(pid_t)> resumeChild)
    : list(std::move(engines)),
      policy(std::move(signatures)),
      resume(resumeChild ? std::move(resumeChild) : platform::ResumeChild) {}

bool EngineRules::restricts() const {
  return limited() || checksSignatures(policy);
}

base::Result<process::ApprovedEngine> EngineRules::Approve(
    const std::string& named) const {
  std::string file = named;
  if (!list.empty()) {
    // Resolved at each launch: a package update may move what an entry
    // points to.
    auto wanted = platform::RealPath(named);
    bool found = false;
    if (wanted.ok()) {
      for (const std::string& entry : list) {
        auto allowed = platform::RealPath(entry);
        if (allowed.ok() && *allowed == *wanted) {
          file = *allowed;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      return refused(named,
                     Refusal{.rule = Rule::kNotListed, .detail = joined(list)});
    }
  }
  if (checksSignatures(policy)) {
    auto check = policy.backend->CheckFile(file, policy.requirement);
    Decision d = check.ok() ? JudgeEngineFile(*check, policy)
                            : checkFailed(check.error());
    if (!d.admitted()) return signatureRefused(named, file, d.why());
  }
  return approve(named, std::move(file));
}

Decision EngineRules::spawnedPasses(pid_t pid) const {
  // Marked before the check, so the check sees the flag it requires; the
  // mark is sticky and ends a process that is no longer valid at once.
  if (base::Error marked = policy.backend->MarkKill(pid); !marked.ok()) {
    return Decision::Refuse(Refusal{.rule = Rule::kNoKillMark});
  }
  auto code = policy.backend->CodeOfChild(pid);
  if (!code.ok()) return checkFailed(code.error());
  auto check = policy.backend->CheckCode(*code, policy.requirement);
  if (!check.ok()) return checkFailed(check.error());
  return JudgeEngine(*check, policy);
}

base::Result<pid_t> EngineRules::Spawn(
    const process::ApprovedEngine& engine,
    const platform::SpawnRequest& request) const {
  if (!checksSignatures(policy)) return platform::Spawn(request);
  platform::SpawnRequest stopped = request;
  stopped.startSuspended = true;
  stopped.withoutLoaderVariables = true;
  auto pid = platform::Spawn(stopped);
  if (!pid.ok()) return pid;
  Decision d = spawnedPasses(*pid);
  if (d.admitted()) {
    base::Error resumed = resume(*pid);
    if (resumed.ok()) return pid;
    d = checkFailed(base::Error::Wrap("cannot resume", resumed));
  }
  // Ours and unreaped: nobody else waits for it or signals it. Its group
  // too, should it have made a child.
  if (stopped.newProcessGroup || stopped.newSession)
    (void)::kill(-*pid, SIGKILL);
  (void)::kill(*pid, SIGKILL);
  (void)platform::Reap(*pid);
  return signatureRefused(engine.named(), engine.file(), d.why());
}

}  // namespace quorvel::access
