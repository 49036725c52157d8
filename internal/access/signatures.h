// What a build that checks code signatures requires of its clients and
// engines, and the decisions made from a signature check's answers (the
// rules themselves: rules.h).
//
// The build option QUORVEL_CLIENT_REQUIREMENT says which requirement
// applies: "team" (macOS's default) takes the team that signed the helper
// itself, "off" checks nothing, and any other text is the requirement,
// in the code-signing requirement language. ResolvePolicy turns the
// setting and the system's backend into a Policy, once, on the main thread
// at start-up; everything here is plain data and functions afterwards,
// safe to share between threads.
//
// A build set to "team" whose helper has no usable team (unsigned, ad hoc),
// and any build whose backend cannot be loaded or called, admits root
// alone: every failure refuses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/decision.h"
#include "internal/base/result.h"
#include "internal/platform/code_signing.h"

namespace quorvel::access {

inline constexpr std::string_view kSettingTeam = "team";
inline constexpr std::string_view kSettingOff = "off";

struct SignaturePolicy {
  enum class Mode {
    kOff,          // nothing is checked
    kRootOnly,     // only root may control the engine and see its output
    kRequirement,  // root, and clients whose code satisfies `requirement`
  };
  Mode mode = Mode::kOff;
  // For kRequirement: the backend, the compiled requirement and its text.
  std::shared_ptr<platform::CodeSigning> backend = nullptr;
  platform::CodeObject requirement = nullptr;
  std::string text = {};
  // The setting was "team": the helper's own team (empty when it has none).
  bool byTeam = false;
  std::string team = {};
  // For kRootOnly: why no requirement could be had.
  std::string rootOnlyWhy = {};
};

// Whether text has the form of a team identifier: ten of A-Z and 0-9.
bool IsTeamIdentifier(std::string_view text);

// The requirement for code signed by team: with a Developer ID certificate
// when developerId, else any certificate Apple issued to the team
// (development certificates included); never code that lets a debugger in.
std::string TeamRequirement(std::string_view team, bool developerId);

// The policy for setting, given the system's backend (or why there is none).
// The lines to log at start-up go to *log (none for "off", which the entry
// logs where signatures could be checked). A requirement text that does not
// compile is an error (the start-up fails); every other failure yields
// kRootOnly.
base::Result<SignaturePolicy> ResolveSignatures(
    std::string_view setting,
    base::Result<std::shared_ptr<platform::CodeSigning>> backend,
    std::vector<std::string>* log);

// The decision on a running client's check: signed as the policy asks
// (by the team, or satisfying the requirement), still valid, not
// debugged, with the hardened runtime, and no entitlement that lets other
// code in (library validation off, DYLD_ variables honoured), read for
// certain.
Decision JudgeClient(const platform::CodeCheck& check,
                     const SignaturePolicy& policy);

// The decision on an engine's file, before a launch: signed as asked.
Decision JudgeEngineFile(const platform::CodeCheck& check,
                         const SignaturePolicy& policy);

// The decision on a stopped engine's check: what JudgeClient asks, and the
// kernel's kill flag.
Decision JudgeEngine(const platform::CodeCheck& check,
                     const SignaturePolicy& policy);

}  // namespace quorvel::access
