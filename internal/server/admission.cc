#include "internal/server/admission.h"

#include <limits>
#include <utility>

#include "internal/platform/users.h"

namespace quorvel::server {
namespace {

class GroupClient final : public ClientAdmission {
 public:
  GroupClient(const platform::PeerCredentials& who, const std::string& group)
      : peer(who),
        clientGroup(group),
        seesOutput(admittedToEngine(who, group)) {}

  bool output() const override { return seesOutput; }
  // Asked afresh at each request: a change of membership counts at once.
  Decision control(uint64_t) const override {
    return {admittedToEngine(peer, clientGroup), {}};
  }

 private:
  const platform::PeerCredentials peer;
  const std::string& clientGroup;  // the Admission's, which outlives this
  const bool seesOutput;
};

class GroupAdmission final : public Admission {
 public:
  explicit GroupAdmission(std::string group) : clientGroup(std::move(group)) {}
  std::unique_ptr<ClientAdmission> open(
      int, const platform::PeerCredentials& peer) const override {
    return std::make_unique<GroupClient>(peer, clientGroup);
  }
  bool greets() const override { return false; }

 private:
  const std::string clientGroup;
};

// A client other than root, where a build's requirement could not be had:
// nothing but the open methods.
class RefusedClient final : public ClientAdmission {
 public:
  bool output() const override { return false; }
  Decision control(uint64_t) const override {
    return {false, "only root is admitted"};
  }
};

class SignatureClient final : public ClientAdmission {
 public:
  SignatureClient(const signing::Policy& p, int conn) : policy(p), fd(conn) {
    opened = openCheck();
  }

  bool output() const override { return opened.empty(); }

  Decision control(uint64_t requestOffset) const override {
    if (!opened.empty()) return {false, opened};
    if (requestOffset < untrusted) {
      return {false, "request before the greeting"};
    }
    auto now = policy.backend->PeerToken(fd);
    if (!now.ok()) return {false, "peer changed: " + now.error().message()};
    if (!platform::SameIncarnation(*now, token)) return {false, "peer changed"};
    if (std::string why = checkCode(); !why.empty()) return {false, why};
    return {};
  }

 private:
  // The token and the code of the process that last used the peer's
  // socket, and the bytes sent before; why it is refused, or empty text.
  std::string openCheck() {
    auto t = policy.backend->PeerToken(fd);
    if (!t.ok()) return "check failed: " + t.error().message();
    token = *t;
    // Read after the token: whatever was sent before the token was read
    // counts here, so a request among it is refused.
    auto waiting = platform::BytesWaiting(fd);
    untrusted = waiting.ok() ? *waiting : std::numeric_limits<uint64_t>::max();
    auto c = policy.backend->CodeOfToken(token);
    if (!c.ok()) return "check failed: " + c.error().message();
    code = std::move(c.value());
    return checkCode();
  }

  // The code checked now, never a cached answer.
  std::string checkCode() const {
    auto check = policy.backend->CheckCode(code, policy.requirement);
    if (!check.ok()) return "check failed: " + check.error().message();
    return signing::ClientRefusal(*check);
  }

  const signing::Policy& policy;  // the Admission's, which outlives this
  const int fd;
  platform::AuditToken token;
  platform::CodeObject code;
  uint64_t untrusted = std::numeric_limits<uint64_t>::max();
  std::string opened;
};

// Root is admitted without a check, by the uid the kernel recorded at the
// connect.
class AdmittedRoot final : public ClientAdmission {
 public:
  bool output() const override { return true; }
  Decision control(uint64_t) const override { return {}; }
};

class SignatureAdmission final : public Admission {
 public:
  explicit SignatureAdmission(signing::Policy p) : policy(std::move(p)) {}
  std::unique_ptr<ClientAdmission> open(
      int fd, const platform::PeerCredentials& peer) const override {
    if (peer.uid == 0) return std::make_unique<AdmittedRoot>();
    if (policy.mode != signing::Policy::Mode::kRequirement) {
      return std::make_unique<RefusedClient>();
    }
    return std::make_unique<SignatureClient>(policy, fd);
  }
  bool greets() const override {
    return policy.mode == signing::Policy::Mode::kRequirement;
  }

 private:
  const signing::Policy policy;
};

// Every part must admit.
class BothClient final : public ClientAdmission {
 public:
  BothClient(std::unique_ptr<ClientAdmission> a,
             std::unique_ptr<ClientAdmission> b)
      : first(std::move(a)), second(std::move(b)) {}
  bool output() const override { return first->output() && second->output(); }
  Decision control(uint64_t offset) const override {
    Decision d = first->control(offset);
    return d.admitted ? second->control(offset) : d;
  }

 private:
  const std::unique_ptr<ClientAdmission> first;
  const std::unique_ptr<ClientAdmission> second;
};

class BothAdmission final : public Admission {
 public:
  BothAdmission(std::unique_ptr<Admission> a, std::unique_ptr<Admission> b)
      : first(std::move(a)), second(std::move(b)) {}
  std::unique_ptr<ClientAdmission> open(
      int fd, const platform::PeerCredentials& peer) const override {
    return std::make_unique<BothClient>(first->open(fd, peer),
                                        second->open(fd, peer));
  }
  bool greets() const override { return first->greets() || second->greets(); }

 private:
  const std::unique_ptr<Admission> first;
  const std::unique_ptr<Admission> second;
};

}  // namespace

bool admittedToEngine(const platform::PeerCredentials& peer,
                      std::string_view clientGroup) {
  if (clientGroup.empty()) return true;
  if (peer.uid == 0) return true;
  if (peer.uid < 0) return false;
  // Any failure to tell (no such group, a lookup error) refuses.
  auto member = platform::UserInGroup(peer.uid, std::string(clientGroup));
  return member.ok() && *member;
}

std::unique_ptr<Admission> MakeAdmission(std::string clientGroup,
                                         signing::Policy policy) {
  std::unique_ptr<Admission> group;
  if (!clientGroup.empty()) {
    group = std::make_unique<GroupAdmission>(std::move(clientGroup));
  }
  if (policy.mode == signing::Policy::Mode::kOff) return group;
  auto signature = std::make_unique<SignatureAdmission>(std::move(policy));
  if (!group) return signature;
  return std::make_unique<BothAdmission>(std::move(group),
                                         std::move(signature));
}

}  // namespace quorvel::server
