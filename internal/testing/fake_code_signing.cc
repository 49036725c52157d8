#include "internal/testing/fake_code_signing.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/platform/socket.h"
#include "internal/platform/spawn.h"
#include "internal/testing/line_client.h"

namespace quorvel::testing {

// A code (of a peer, a child or the helper) or a requirement.
struct FakeCodeSigning::Object {
  enum class Kind { kPeer, kChild, kSelf, kRequirement } kind;
  std::string name;  // the peer's, or the requirement's text
  pid_t pid = 0;
};

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool anyPartOf(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

platform::CodeCheck PassingCheck() {
  return {.signedCode = true,
          .satisfies = true,
          .valid = true,
          .killOnInvalid = true,
          .debugged = false,
          .hardenedRuntime = true};
}

void FakeCodeSigning::SetPeer(const std::string& name, Peer peer) {
  std::lock_guard<std::mutex> l(mu);
  peers[name] = std::move(peer);
}

void FakeCodeSigning::NewIncarnation(const std::string& name) {
  std::lock_guard<std::mutex> l(mu);
  peers[name].token.val[7]++;
}

void FakeCodeSigning::SetPeerCheck(const std::string& name,
                                   const platform::CodeCheck& c) {
  std::lock_guard<std::mutex> l(mu);
  peers[name].check = c;
}

void FakeCodeSigning::QueueEngineCheck(const platform::CodeCheck& c) {
  std::lock_guard<std::mutex> l(mu);
  engineChecks.push_back(c);
}

void FakeCodeSigning::SetFileCheck(const std::string& path,
                                   const platform::CodeCheck& c) {
  std::lock_guard<std::mutex> l(mu);
  fileChecks[path] = c;
}

std::vector<pid_t> FakeCodeSigning::EnginesChecked() {
  std::lock_guard<std::mutex> l(mu);
  return engines;
}

std::vector<FakeCodeSigning::EngineEvent> FakeCodeSigning::EngineEvents() {
  std::lock_guard<std::mutex> l(mu);
  return events;
}

std::function<base::Error(pid_t)> FakeCodeSigning::Resumer() {
  return [this](pid_t pid) {
    {
      std::lock_guard<std::mutex> l(mu);
      events.push_back({"resume", pid});
    }
    return platform::ResumeChild(pid);
  };
}

base::Error FakeCodeSigning::MarkKill(pid_t pid) {
  std::lock_guard<std::mutex> l(mu);
  events.push_back({"mark", pid});
  if (markFails) return base::Error::Msg("csops: operation not permitted");
  marked.insert(pid);
  return base::Error();
}

base::Result<platform::CodeSigning::Self> FakeCodeSigning::CopySelf() {
  if (selfFails) return base::Error::Msg("SecCodeCopySelf failed");
  return Self{selfTeam, std::make_shared<const Object>(
                            Object{Object::Kind::kSelf, "", 0})};
}

base::Result<platform::CodeObject> FakeCodeSigning::CompileRequirement(
    const std::string& text) {
  if (anyPartOf(text, uncompilable)) {
    return base::Error::Msg("requirement syntax error");
  }
  return platform::CodeObject(std::make_shared<const Object>(
      Object{Object::Kind::kRequirement, text, 0}));
}

base::Result<platform::AuditToken> FakeCodeSigning::PeerToken(int fd) {
  struct sockaddr_un addr = {};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    return base::Error::FromErrno("getpeername", errno);
  }
  const std::string name = baseName(addr.sun_path);
  std::shared_ptr<base::Notification> hold;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = peers.find(name);
    if (it == peers.end()) return base::Error::Msg("no token for " + name);
    hold = std::exchange(it->second.holdFirstToken, nullptr);
  }
  if (hold) hold->Wait();
  std::lock_guard<std::mutex> l(mu);
  const Peer& p = peers[name];
  if (p.fails) return base::Error::Msg("getsockopt LOCAL_PEERTOKEN failed");
  return p.token;
}

base::Result<platform::CodeObject> FakeCodeSigning::CodeOfToken(
    const platform::AuditToken& token) {
  std::lock_guard<std::mutex> l(mu);
  for (const auto& [name, p] : peers) {
    if (p.token.val == token.val) {
      if (p.fails) return base::Error::Msg("SecCodeCopyGuestWithAttributes");
      return platform::CodeObject(
          std::make_shared<const Object>(Object{Object::Kind::kPeer, name, 0}));
    }
  }
  return base::Error::Msg("no code for the token");
}

base::Result<platform::CodeObject> FakeCodeSigning::CodeOfChild(pid_t pid) {
  return platform::CodeObject(
      std::make_shared<const Object>(Object{Object::Kind::kChild, "", pid}));
}

base::Result<platform::CodeCheck> FakeCodeSigning::CheckCode(
    const platform::CodeObject& code, const platform::CodeObject& requirement) {
  const auto* c = static_cast<const Object*>(code.get());
  const auto* r = static_cast<const Object*>(requirement.get());
  if (c == nullptr || r == nullptr || r->kind != Object::Kind::kRequirement) {
    return base::Error::Msg("SecCodeCheckValidity: bad object");
  }
  std::lock_guard<std::mutex> l(mu);
  switch (c->kind) {
    case Object::Kind::kSelf: {
      platform::CodeCheck check = PassingCheck();
      check.satisfies = anyPartOf(r->name, selfSatisfies);
      return check;
    }
    case Object::Kind::kPeer: {
      const Peer& p = peers[c->name];
      if (p.fails) return base::Error::Msg("SecCodeCheckValidity failed");
      return p.check;
    }
    case Object::Kind::kChild: {
      engines.push_back(c->pid);
      events.push_back({"check", c->pid, ::getsid(c->pid) == c->pid});
      platform::CodeCheck check = PassingCheck();
      if (!engineChecks.empty()) {
        check = engineChecks.front();
        engineChecks.pop_front();
      }
      // What the kernel's flag would be after CS_OPS_MARKKILL.
      if (marked.count(c->pid) != 0) check.killOnInvalid = true;
      return check;
    }
    case Object::Kind::kRequirement:
      break;
  }
  return base::Error::Msg("SecCodeCheckValidity: not a code");
}

base::Result<platform::CodeCheck> FakeCodeSigning::CheckFile(
    const std::string& path, const platform::CodeObject&) {
  std::lock_guard<std::mutex> l(mu);
  auto it = fileChecks.find(path);
  if (it == fileChecks.end()) {
    platform::CodeCheck check = PassingCheck();
    check.valid = check.killOnInvalid = check.hardenedRuntime = false;
    return check;
  }
  return it->second;
}

platform::UniqueFd ConnectNamed(const std::string& socketPath,
                                const std::string& dir, const std::string& name,
                                const OtherUser* as) {
  platform::UniqueFd fd = UnixSocket();
  struct sockaddr_un self = {};
  self.sun_family = AF_UNIX;
  (dir + "/" + name).copy(self.sun_path, sizeof self.sun_path - 1);
  struct sockaddr_un peer = {};
  peer.sun_family = AF_UNIX;
  socketPath.copy(peer.sun_path, sizeof peer.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&self),
             sizeof self) != 0) {
    return platform::UniqueFd();
  }
  auto connect = [&]() -> std::string {
    return ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&peer),
                     sizeof peer) == 0
               ? ""
               : "connect failed";
  };
  if (as == nullptr)
    return connect().empty() ? std::move(fd) : platform::UniqueFd();
  ChildRun run = RunAs(*as, connect);
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 ||
      !run.out.empty()) {
    return platform::UniqueFd();
  }
  return fd;
}

}  // namespace quorvel::testing
