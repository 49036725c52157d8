#include "internal/signing/engine_check.h"

#include <signal.h>

#include <utility>

#include "internal/base/log.h"
#include "internal/base/peer_log.h"

namespace quorvel::signing {
namespace {

base::Error refused(const std::string& path, const std::string& why) {
  // The client's line when a client's request is being carried out.
  QLOG_SCOPED_PEER("Engine check: %s: %s", base::EscapeForLog(path).c_str(),
                   why.c_str());
  return base::Error::Denied("engine not allowed: " + path);
}

}  // namespace

base::Error EngineCheck::CheckFile(const std::string& path) const {
  if (!active()) return {};
  auto check = policy.backend->CheckFile(path, policy.requirement);
  if (!check.ok()) {
    return refused(path, "check failed: " + check.error().message());
  }
  if (std::string why = FileRefusal(*check); !why.empty()) {
    return refused(path, why);
  }
  return {};
}

std::string EngineCheck::childRefusal(pid_t pid) const {
  auto code = policy.backend->CodeOfChild(pid);
  if (!code.ok()) return "check failed: " + code.error().message();
  auto check = policy.backend->CheckCode(*code, policy.requirement);
  if (!check.ok()) return "check failed: " + check.error().message();
  return EngineRefusal(*check);
}

base::Result<pid_t> EngineCheck::Launch(platform::SpawnRequest request) const {
  if (!active()) return platform::Spawn(request);
  request.startSuspended = true;
  request.withoutLoaderVariables = true;
  auto pid = platform::Spawn(request);
  if (!pid.ok()) return pid;
  std::string why = childRefusal(*pid);
  if (why.empty()) {
    base::Error resumed = platform::ResumeChild(*pid);
    if (resumed.ok()) return pid;
    why = "cannot resume: " + resumed.message();
  }
  // Ours and unreaped: nobody else waits for it or signals it. Its group
  // too, should it have begun a group of its own and made a child.
  if (request.newProcessGroup) (void)::kill(-*pid, SIGKILL);
  (void)::kill(*pid, SIGKILL);
  (void)platform::Reap(*pid);
  return refused(request.program, why);
}

}  // namespace quorvel::signing
