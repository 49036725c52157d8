#include "internal/access/clients.h"

#include <algorithm>
#include <utility>

#include "internal/platform/users.h"

namespace quorvel::access {
namespace {

Decision refuse(Rule rule, std::string detail = {}) {
  return Decision::Refuse(Refusal{.rule = rule, .detail = std::move(detail)});
}

bool isSignaturePolicy(const SignaturePolicy& p) {
  return p.mode == SignaturePolicy::Mode::kRequirement;
}

}  // namespace

Decision InGroup(const platform::PeerCredentials& peer,
                 const std::string& group) {
  if (peer.uid == 0) return Decision::Admit();
  if (peer.uid < 0) return refuse(Rule::kUnknownUser);
  auto member = platform::UserInGroup(peer.uid, group);
  if (member.ok() && *member) return Decision::Admit();
  // Any failure to tell (no such group, a lookup error) refuses.
  if (!member.ok() && member.error().IsNotFound()) {
    return refuse(Rule::kGroupUnknown, group);
  }
  return Decision::Refuse(
      Refusal{.rule = Rule::kNotInGroup, .detail = group, .uid = peer.uid});
}

Refusal WithMembershipNow(Refusal r, const platform::PeerCredentials& peer) {
  if (r.rule != Rule::kNotInGroup || peer.uid < 0) return r;
  auto member = platform::UserInGroup(peer.uid, r.detail);
  r.databaseLists = member.ok() && *member;
  auto gid = platform::LookupGroup(r.detail);
  r.sessionHolds =
      gid.ok() && (peer.gid == static_cast<int64_t>(*gid) ||
                   std::find(peer.groups.begin(), peer.groups.end(), *gid) !=
                       peer.groups.end());
  return r;
}

ClientRules::ClientRules(std::string group, SignaturePolicy signatures)
    : clientGroup(std::move(group)), policy(std::move(signatures)) {}

bool ClientRules::restricts() const {
  return !clientGroup.empty() || policy.mode != SignaturePolicy::Mode::kOff;
}

bool ClientRules::greets() const { return isSignaturePolicy(policy); }

std::unique_ptr<ClientAccess> ClientRules::Open(
    int fd, const platform::PeerCredentials& peer) const {
  return std::make_unique<ClientAccess>(*this, fd, peer);
}

ClientAccess::ClientAccess(const ClientRules& r, int conn,
                           const platform::PeerCredentials& who)
    : rules(r), fd(conn), peer(who) {
  // Root is admitted without a check, by the uid the kernel recorded at
  // the connect.
  if (peer.uid == 0) return;
  if (!rules.group().empty()) groupAtOpen = groupNow();
  switch (rules.signatures().mode) {
    case SignaturePolicy::Mode::kOff:
      break;
    case SignaturePolicy::Mode::kRootOnly:
      signatureAtOpen = refuse(Rule::kRootOnly, rules.signatures().rootOnlyWhy);
      break;
    case SignaturePolicy::Mode::kRequirement:
      signatureAtOpen = openSignature();
      break;
  }
}

Decision ClientAccess::groupNow() const {
  if (rules.group().empty()) return Decision::Admit();
  return InGroup(peer, rules.group());
}

Decision ClientAccess::openSignature() {
  const SignaturePolicy& p = rules.signatures();
  auto t = p.backend->PeerToken(fd);
  if (!t.ok()) return refuse(Rule::kCheckFailed, t.error().message());
  token = *t;
  // Read after the token: whatever was sent before the token was read
  // counts here, so a request among it is refused.
  auto waiting = platform::BytesWaiting(fd);
  untrusted = waiting.ok() ? *waiting : UINT64_MAX;
  auto c = p.backend->CodeOfToken(token);
  if (!c.ok()) return refuse(Rule::kCheckFailed, c.error().message());
  code = std::move(c.value());
  auto check = p.backend->CheckCode(code, p.requirement);
  if (!check.ok()) return refuse(Rule::kCheckFailed, check.error().message());
  seenTeam = check->teamId;
  return JudgeClient(*check, p);
}

Decision ClientAccess::signatureNow(uint64_t requestOffset) const {
  if (peer.uid == 0 || !signatureAtOpen) return Decision::Admit();
  if (!signatureAtOpen->admitted()) return *signatureAtOpen;
  if (requestOffset < untrusted) return refuse(Rule::kBeforeGreeting);
  const SignaturePolicy& p = rules.signatures();
  auto now = p.backend->PeerToken(fd);
  if (!now.ok()) return refuse(Rule::kPeerChanged);
  if (!platform::SameIncarnation(*now, token))
    return refuse(Rule::kPeerChanged);
  // The code checked now, never a cached answer.
  auto check = p.backend->CheckCode(code, p.requirement);
  if (!check.ok()) return refuse(Rule::kCheckFailed, check.error().message());
  return JudgeClient(*check, p);
}

Decision ClientAccess::Output() const {
  if (peer.uid == 0) return Decision::Admit();
  {
    base::MutexLock l(mu);
    if (revoked) return *revoked;
  }
  return Both(groupAtOpen.value_or(Decision::Admit()),
              signatureAtOpen.value_or(Decision::Admit()));
}

Decision ClientAccess::Control(uint64_t requestOffset) const {
  if (peer.uid == 0) return Decision::Admit();
  // The group asked afresh at each request: a change of membership counts
  // at once.
  return Both(groupNow(), signatureNow(requestOffset));
}

bool ClientAccess::RechecksOutput() const {
  return peer.uid != 0 && signatureAtOpen && signatureAtOpen->admitted() &&
         isSignaturePolicy(rules.signatures());
}

Decision ClientAccess::RecheckOutput() {
  if (!RechecksOutput()) return Output();
  {
    base::MutexLock l(mu);
    if (revoked) return *revoked;
  }
  // As at a request, but for what was sent since the greeting: the
  // offset rule is a request's only.
  Decision now = signatureNow(UINT64_MAX);
  if (now.admitted()) return Output();
  base::MutexLock l(mu);
  if (!revoked) revoked = now;
  return *revoked;
}

}  // namespace quorvel::access
