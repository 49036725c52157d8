// Why the access rules refused: one rule per refusal, worded by one
// function (Words), the same words the client gets after the start of its
// -32004 message, the "access" method shows and the daemon log writes.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::access {

enum class Rule {
  // Who may ask.
  kUnknownUser,     // the kernel did not tell who connected
  kNotInGroup,      // detail: the group
  kGroupUnknown,    // detail: the group, which does not resolve
  kRootOnly,        // detail: why signatures cannot be checked
  kBeforeGreeting,  // a request sent before the greeting
  kPeerChanged,     // another program now holds the connection
  // Code signatures, of a client or of an engine.
  kNotSigned,
  kAdHoc,             // wanted: the team
  kOtherTeam,         // seen, wanted: the teams
  kRequirementUnmet,  // detail: the requirement's text
  kSignatureInvalid,
  kDebugged,
  kNoHardenedRuntime,
  kEntitlement,  // detail: the entitlement
  kEntitlementsUnknown,
  kCheckFailed,  // detail: the cause
  // What may run.
  kNotListed,  // detail: the list
  kNoKillMark,
};

struct Refusal {
  Rule rule = Rule::kCheckFailed;
  std::string detail = {};
  std::string seen = {};    // kOtherTeam: the team that signed
  std::string wanted = {};  // kAdHoc, kOtherTeam: the team required
  // kNotInGroup: the uid refused, and how the user database and the
  // connection's own groups see the membership now.
  int64_t uid = -1;
  bool databaseLists = false;
  bool sessionHolds = false;
};

// The refusal in words a client author can act on: which rule refused and
// what would pass ("not a member of group quorvel", "signed by team
// A1B2C3D4E5, not F6G7H8I9J0", "no hardened runtime", ...). Lowercase, no
// final stop; clients show it and never parse it.
std::string Words(const Refusal& refusal);

}  // namespace quorvel::access
