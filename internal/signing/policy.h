// What a build that checks code signatures requires of its clients and
// engines, and the decisions made from a signature check's answers.
//
// The build option QUORVEL_CLIENT_REQUIREMENT says which requirement
// applies: "team" (macOS's default) takes the team that signed the helper
// itself, "off" checks nothing, and any other text is the requirement,
// in the code-signing requirement language. ResolvePolicy turns the
// setting and the system's backend into a Policy, once, on the main thread
// at start-up; everything here is plain data and functions afterwards,
// safe to share between threads.
//
// A build with a requirement admits root always, and any other client only
// while its code satisfies the requirement (admission.h in the server says
// when that is asked), and launches only engines that satisfy it
// (engine_check.h). A build set to "team" whose helper has no usable team
// (unsigned, ad hoc), and any build whose backend cannot be loaded or
// called, admits root alone: every failure refuses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/code_signing.h"

namespace quorvel::signing {

inline constexpr std::string_view kSettingTeam = "team";
inline constexpr std::string_view kSettingOff = "off";

struct Policy {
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
base::Result<Policy> ResolvePolicy(
    std::string_view setting,
    base::Result<std::shared_ptr<platform::CodeSigning>> backend,
    std::vector<std::string>* log);

// Why a running client's check refuses it ("not signed", "does not satisfy
// the requirement", "signature not valid", "debugged", "no hardened
// runtime"), or empty text when it is admitted.
std::string ClientRefusal(const platform::CodeCheck& check);

// Why a file's check refuses it as an engine, or empty text.
std::string FileRefusal(const platform::CodeCheck& check);

// Why a stopped engine's check refuses it: what ClientRefusal refuses, and
// also a process the kernel would not kill on an invalid page, or one
// entitled to load code its signature does not cover.
std::string EngineRefusal(const platform::CodeCheck& check);

}  // namespace quorvel::signing
