// Who may ask: the client rules of a build (rules.h) and one connection's
// access under them.
//
// ClientRules is made once at start-up and shared by every reader. Open
// makes a connection's ClientAccess on its reader thread, before its first
// line, never on the accept thread: a slow directory service or signature
// check then holds up that connection alone.
//
// The signature check of one connection, in the order the code takes it:
//   1. at open: the peer's audit token (the process that last used its
//      socket, read where the decision is made); then the number of bytes
//      the client had already sent (FIONREAD): bytes sent before the token
//      was read may come from an earlier incarnation of the process (an
//      exec keeps the socket and the process ID, not the code), so the
//      requests among them may not start or stop; then the code of the
//      process the token names, checked against the requirement. The
//      server then sends the greeting.
//   2. at each "start" and "stop" (Control): the token read again, which
//      must name the same incarnation (process ID and its version) as at
//      open, and the code checked again, never a cached yes.
//   3. on a schedule, while the engine's output reaches the client
//      (RecheckOutput): the same token and check as at a request; once it
//      refuses, the output stops for good on that connection.
//
// Threads: a ClientAccess is used by its reader (Control, Output) and by
// the server's output watch (RecheckOutput) at once; it is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/access/decision.h"
#include "internal/access/signatures.h"
#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/socket.h"

namespace quorvel::access {

class ClientRules;

class ClientAccess {
 public:
  ClientAccess(const ClientRules& rules, int fd,
               const platform::PeerCredentials& peer);
  ClientAccess(const ClientAccess&) = delete;
  ClientAccess& operator=(const ClientAccess&) = delete;

  // Whether the engine's output (the notifications, "history") and its
  // paths reach the client: decided at open, and refused from the first
  // refusing RecheckOutput on.
  Decision Output() const;
  // Whether the client may "start" or "stop" now, by the request whose line
  // began at byte requestOffset of what the client sent.
  Decision Control(uint64_t requestOffset) const;
  // Whether the output may still reach a client admitted to it by its
  // signature; false when there is nothing to check again.
  bool RechecksOutput() const;
  Decision RecheckOutput();
  // The signing team seen for the client at open; empty when none was seen
  // or nothing was checked.
  const std::string& team() const { return seenTeam; }

 private:
  Decision groupNow() const;
  Decision signatureNow(uint64_t requestOffset) const;
  Decision openSignature();

  const ClientRules& rules;  // outlives this
  const int fd;
  const platform::PeerCredentials peer;
  platform::AuditToken token;
  platform::CodeObject code;
  uint64_t untrusted = UINT64_MAX;
  std::string seenTeam;
  std::optional<Decision> signatureAtOpen;
  std::optional<Decision> groupAtOpen;
  mutable base::Mutex mu;
  std::optional<Decision> revoked GUARDED_BY(mu);
};

class ClientRules {
 public:
  // clientGroup empty: no group rule; signatures kOff: no signature rule.
  ClientRules(std::string clientGroup, SignaturePolicy signatures);

  // The access of the connection fd, whose peer is `peer`; fd stays the
  // reader's and is only asked about, while the ClientAccess lives.
  std::unique_ptr<ClientAccess> Open(
      int fd, const platform::PeerCredentials& peer) const;
  // Whether any rule applies to clients other than root.
  bool restricts() const;
  // Whether connections are greeted once opened (the signature check).
  bool greets() const;
  const std::string& group() const { return clientGroup; }
  const SignaturePolicy& signatures() const { return policy; }

 private:
  const std::string clientGroup;
  const SignaturePolicy policy;
};

// The group rule for peer now: root, or a member of group as the user and
// group databases say now; never an unknown user (uid -1). A group that
// does not exist admits root alone.
Decision InGroup(const platform::PeerCredentials& peer,
                 const std::string& group);

// The refusal r with what the databases and the connection's own groups
// say of the membership now, for its words (a kNotInGroup one: whether the
// session predates the membership).
Refusal WithMembershipNow(Refusal r, const platform::PeerCredentials& peer);

}  // namespace quorvel::access
