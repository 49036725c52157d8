// Admission: who may control the engine and see its output, on one
// connection.
//
// A build may restrict both in two ways, each an Admission: a client group
// (only root and the group's members) and a code-signature requirement
// (only root and clients whose code satisfies it; signing/policy.h). A
// build may set both; a client then passes both. What admission covers is
// the same for every kind:
//   - "start" and "stop": asked at each request (ClientAdmission::control);
//   - the engine's output (the "log" notifications and "history") and its
//     paths in "details": decided once, when the connection is opened
//     (ClientAdmission::output);
//   - "status", "version" and "details" without the paths stay open to all;
//   - root is always admitted.
// With any admission in force, a non-root client's config is read with the
// client's own identity, and the engine runs on a private copy of those
// bytes (handlers.h, Configs).
//
// Admission runs on the connection's own reader thread, before its first
// line is handled, never on the accept thread: a slow directory service or
// signature check then holds up that connection alone.
//
// The signature check's three steps for one connection:
//   - at open: the peer's audit token (the process that last used its
//     socket), the code of the process the token names, checked against
//     the requirement; then the number of bytes the client had already sent
//     (FIONREAD), and the greeting notification ({"method":"greeting"}).
//     Bytes sent before the token was read may come from an earlier
//     incarnation of the process (an exec keeps the socket and the process
//     ID, not the code), so the requests among them may not start or stop;
//   - at each "start" and "stop": the token read again, which must name the
//     same incarnation (process ID and its version) as at open, and the
//     code checked again against the requirement (never a cached yes) for a
//     valid signature, no debugger, and the hardened runtime.
// Refusals name the peer and the reason in the daemon log: "Client check:
// start refused for uid 501 (pid 812): not signed" (or "does not satisfy
// the requirement", "debugged", "peer changed", "request before the
// greeting", ...). The group's refusals are not logged.
//
// An Admission is made at start-up and shared by every reader; a
// ClientAdmission belongs to one reader thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/socket.h"
#include "internal/signing/policy.h"

namespace quorvel::server {

// A client's answer from one check.
struct Decision {
  bool admitted = true;
  // Why the client was refused, for the daemon log; empty text refuses
  // without a line.
  std::string why;
};

// One connection's admission.
class ClientAdmission {
 public:
  virtual ~ClientAdmission() = default;
  // Whether the engine's output and paths reach the client; fixed at open.
  virtual bool output() const = 0;
  // Whether the client may "start" or "stop" now, by the request whose line
  // began at byte requestOffset of what the client sent.
  virtual Decision control(uint64_t requestOffset) const = 0;
};

class Admission {
 public:
  virtual ~Admission() = default;
  // The admission of the connection fd, whose peer is `peer`; on its reader
  // thread, before its first line. fd stays the reader's: it is only asked
  // about, for as long as the ClientAdmission lives.
  virtual std::unique_ptr<ClientAdmission> open(
      int fd, const platform::PeerCredentials& peer) const = 0;
  // Whether connections are greeted once opened.
  virtual bool greets() const = 0;
};

// The group's test: root, or a member of clientGroup as the user and group
// databases say now; never an unknown user (uid -1). A group that does not
// exist admits root alone. Empty clientGroup admits everyone.
bool admittedToEngine(const platform::PeerCredentials& peer,
                      std::string_view clientGroup);

// The admission a build sets: the group's when clientGroup is not empty,
// the signature's when policy is not kOff, both when both; null when
// neither (everyone is admitted to everything).
std::unique_ptr<Admission> MakeAdmission(std::string clientGroup,
                                         signing::Policy policy);

}  // namespace quorvel::server
