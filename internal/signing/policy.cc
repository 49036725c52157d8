#include "internal/signing/policy.h"

#include <utility>

namespace quorvel::signing {
namespace {

constexpr std::string_view kRootOnlySuffix = "; only root may start the engine";

// The same refusal, for every way of having no usable team.
Policy rootOnly(std::string why, std::vector<std::string>* log) {
  log->push_back("Client check: " + why + std::string(kRootOnlySuffix));
  return Policy{.mode = Policy::Mode::kRootOnly};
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

base::Result<Policy> ResolvePolicy(
    std::string_view setting,
    base::Result<std::shared_ptr<platform::CodeSigning>> backend,
    std::vector<std::string>* log) {
  if (setting == kSettingOff) return Policy{};
  if (!backend.ok()) {
    return rootOnly(
        "code signatures cannot be checked: " + backend.error().message(), log);
  }
  std::shared_ptr<platform::CodeSigning> signing = std::move(backend.value());
  Policy policy{.mode = Policy::Mode::kRequirement, .backend = signing};

  if (setting != kSettingTeam) {
    auto req = signing->CompileRequirement(std::string(setting));
    if (!req.ok()) {
      return base::Error::Wrap("client requirement does not compile",
                               req.error());
    }
    policy.requirement = std::move(req.value());
    policy.text = std::string(setting);
    log->push_back("Client check: clients and engines must satisfy " +
                   policy.text);
    return policy;
  }

  auto self = signing->CopySelf();
  if (!self.ok()) {
    return rootOnly(
        "cannot read the helper's own signature: " + self.error().message(),
        log);
  }
  if (!IsTeamIdentifier(self->teamId)) {
    return rootOnly("the helper is not signed by a team", log);
  }
  for (bool developerId : {true, false}) {
    std::string text = TeamRequirement(self->teamId, developerId);
    if (!selfSatisfies(*signing, *self, text, &policy.requirement)) continue;
    policy.text = std::move(text);
    if (developerId) {
      log->push_back(
          "Client check: clients and engines must be signed by team " +
          self->teamId + " with Developer ID");
    } else {
      log->push_back(
          "Client check: the helper is development-signed: clients "
          "and engines signed by team " +
          self->teamId +
          " with any of its certificates, development ones "
          "included, are admitted");
    }
    return policy;
  }
  return rootOnly(
      "the helper does not satisfy the requirement of its team " + self->teamId,
      log);
}

std::string ClientRefusal(const platform::CodeCheck& c) {
  if (!c.signedCode) return "not signed";
  if (!c.satisfies) return "does not satisfy the requirement";
  if (!c.valid) return "signature not valid";
  if (c.debugged) return "debugged";
  if (!c.hardenedRuntime) return "no hardened runtime";
  return {};
}

std::string FileRefusal(const platform::CodeCheck& c) {
  if (!c.signedCode) return "not signed";
  if (!c.satisfies) return "does not satisfy the requirement";
  return {};
}

std::string EngineRefusal(const platform::CodeCheck& c) {
  if (std::string why = ClientRefusal(c); !why.empty()) return why;
  if (!c.killOnInvalid) return "not killed when invalid";
  if (c.disablesLibraryValidation) return "library validation disabled";
  if (c.allowsDyldEnvironment) return "DYLD_ variables allowed";
  return {};
}

}  // namespace quorvel::signing
