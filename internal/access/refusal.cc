#include "internal/access/refusal.h"

namespace quorvel::access {

std::string Words(const Refusal& r) {
  switch (r.rule) {
    case Rule::kUnknownUser:
      return "the helper could not tell which user connected";
    case Rule::kNotInGroup: {
      std::string w = "not a member of group " + r.detail;
      const std::string uid = std::to_string(r.uid);
      if (r.databaseLists && !r.sessionHolds) {
        w += " (the user database lists uid " + uid + " in group " + r.detail +
             ", but this session predates it: log out and in again)";
      } else if (r.databaseLists) {
        w += " when this connection was made (a member now: reconnect)";
      }
      return w;
    }
    case Rule::kGroupUnknown:
      return "group " + r.detail + " does not exist, so only root is admitted";
    case Rule::kRootOnly:
      return "only root is admitted: " + r.detail;
    case Rule::kBeforeGreeting:
      return "request sent before the greeting";
    case Rule::kPeerChanged:
      return "another program holds the connection than when it was made "
             "(reconnect)";
    case Rule::kNotSigned:
      return "not signed";
    case Rule::kAdHoc:
      return "signed ad hoc, not by team " + r.wanted;
    case Rule::kOtherTeam:
      return "signed by team " + (r.seen.empty() ? "(none)" : r.seen) +
             ", not " + r.wanted;
    case Rule::kRequirementUnmet:
      return "does not satisfy the requirement " + r.detail;
    case Rule::kSignatureInvalid:
      return "signature no longer valid";
    case Rule::kDebugged:
      return "being debugged";
    case Rule::kNoHardenedRuntime:
      return "no hardened runtime (sign with --options runtime)";
    case Rule::kEntitlement:
      return "has entitlement " + r.detail;
    case Rule::kEntitlementsUnknown:
      return "entitlements could not be read";
    case Rule::kCheckFailed:
      return "signature check failed: " + r.detail;
    case Rule::kNotListed:
      return "not on the list of engines: " + r.detail;
    case Rule::kNoKillMark:
      return "no kill mark";
  }
  return "refused";
}

}  // namespace quorvel::access
