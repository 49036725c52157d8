#include "internal/access/signatures.h"

#include <utility>

namespace quorvel::access {
namespace {

constexpr std::string_view kRootOnlySuffix = "; only root may start the engine";

// The same refusal, for every way of having no usable team.
SignaturePolicy rootOnly(std::string why, std::vector<std::string>* log,
                         bool byTeam = false) {
  log->push_back("Code signatures: " + why + std::string(kRootOnlySuffix));
  SignaturePolicy p;
  p.mode = SignaturePolicy::Mode::kRootOnly;
  p.byTeam = byTeam;
  p.rootOnlyWhy = std::move(why);
  return p;
}

// Whether the helper's own code satisfies the requirement text: the team it
// read from its signature is then really the one that signed it.
bool selfSatisfies(platform::CodeSigning& backend,
                   const platform::CodeSigning::Self& self,
                   const std::string& text, platform::CodeObject* compiled) {
  auto req = backend.CompileRequirement(text);
  if (!req.ok()) return false;
  auto check = backend.CheckCode(self.code, *req);
  if (!check.ok() || !check->satisfies) return false;
  *compiled = std::move(req.value());
  return true;
}

}  // namespace

bool IsTeamIdentifier(std::string_view text) {
  if (text.size() != 10) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string TeamRequirement(std::string_view team, bool developerId) {
  std::string r = "anchor apple generic";
  if (developerId) {
    // The Developer ID intermediate and the Developer ID Application leaf.
    r += " and certificate 1[field.1.2.840.113635.100.6.2.6]"
         " and certificate leaf[field.1.2.840.113635.100.6.1.13]";
  }
  r += " and certificate leaf[subject.OU] = \"";
  r += team;
  r += "\" and entitlement[\"com.apple.security.get-task-allow\"] absent";
  return r;
}

base::Result<SignaturePolicy> ResolveSignatures(
    std::string_view setting,
    base::Result<std::shared_ptr<platform::CodeSigning>> backend,
    std::vector<std::string>* log) {
  if (setting == kSettingOff) return SignaturePolicy{};
  if (!backend.ok()) {
    return rootOnly(
        "code signatures cannot be checked: " + backend.error().message(), log,
        setting == kSettingTeam);
  }
  std::shared_ptr<platform::CodeSigning> signing = std::move(backend.value());
  SignaturePolicy policy;
  policy.mode = SignaturePolicy::Mode::kRequirement;
  policy.backend = signing;

  if (setting != kSettingTeam) {
    auto req = signing->CompileRequirement(std::string(setting));
    if (!req.ok()) {
      return base::Error::Wrap("client requirement does not compile",
                               req.error());
    }
    policy.requirement = std::move(req.value());
    policy.text = std::string(setting);
    log->push_back("Code signatures: clients and engines must satisfy " +
                   policy.text);
    return policy;
  }

  policy.byTeam = true;
  auto self = signing->CopySelf();
  if (!self.ok()) {
    return rootOnly(
        "cannot read the helper's own signature: " + self.error().message(),
        log, true);
  }
  if (!IsTeamIdentifier(self->teamId)) {
    return rootOnly("the helper is not signed by a team", log, true);
  }
  policy.team = self->teamId;
  for (bool developerId : {true, false}) {
    std::string text = TeamRequirement(self->teamId, developerId);
    if (!selfSatisfies(*signing, *self, text, &policy.requirement)) continue;
    policy.text = std::move(text);
    if (developerId) {
      log->push_back(
          "Code signatures: clients and engines must be signed by team " +
          self->teamId + " with Developer ID");
    } else {
      log->push_back(
          "Code signatures: the helper is development-signed: clients "
          "and engines signed by team " +
          self->teamId +
          " with any of its certificates, development ones "
          "included, are admitted");
    }
    return policy;
  }
  return rootOnly(
      "the helper does not satisfy the requirement of its team " + self->teamId,
      log, true);
}

namespace {

Decision refuse(Rule rule, std::string detail = {}) {
  return Decision::Refuse(Refusal{.rule = rule, .detail = std::move(detail)});
}

// Signed as the policy asks: by its team, or satisfying its requirement.
Decision signedAsAsked(const platform::CodeCheck& c, const SignaturePolicy& p) {
  if (!c.signedCode) return refuse(Rule::kNotSigned);
  if (c.satisfies) return Decision::Admit();
  if (p.byTeam && !p.team.empty()) {
    if (c.adHoc) {
      return Decision::Refuse(Refusal{.rule = Rule::kAdHoc, .wanted = p.team});
    }
    if (c.teamId != p.team) {
      return Decision::Refuse(Refusal{
          .rule = Rule::kOtherTeam, .seen = c.teamId, .wanted = p.team});
    }
  }
  return refuse(Rule::kRequirementUnmet, p.text);
}

}  // namespace

Decision JudgeClient(const platform::CodeCheck& c, const SignaturePolicy& p) {
  if (Decision d = signedAsAsked(c, p); !d.admitted()) return d;
  if (!c.valid) return refuse(Rule::kSignatureInvalid);
  if (c.debugged) return refuse(Rule::kDebugged);
  if (!c.hardenedRuntime) return refuse(Rule::kNoHardenedRuntime);
  // Either entitlement lets code the signature does not cover into the
  // process; entitlements that could not be read may hold either.
  if (c.entitlementsUnknown) return refuse(Rule::kEntitlementsUnknown);
  if (c.disablesLibraryValidation) {
    return refuse(Rule::kEntitlement,
                  "com.apple.security.cs.disable-library-validation");
  }
  if (c.allowsDyldEnvironment) {
    return refuse(Rule::kEntitlement,
                  "com.apple.security.cs.allow-dyld-environment-variables");
  }
  return Decision::Admit();
}

Decision JudgeEngineFile(const platform::CodeCheck& c,
                         const SignaturePolicy& p) {
  return signedAsAsked(c, p);
}

Decision JudgeEngine(const platform::CodeCheck& c, const SignaturePolicy& p) {
  if (Decision d = JudgeClient(c, p); !d.admitted()) return d;
  if (!c.killOnInvalid) return refuse(Rule::kNoKillMark);
  return Decision::Admit();
}

}  // namespace quorvel::access
