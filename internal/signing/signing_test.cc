// Which requirement a build's setting yields, with the helper's own
// signature as a Mac would answer it, and the verdicts on clients and
// engines.
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/signing/policy.h"
#include "internal/testing/fake_code_signing.h"

namespace quorvel::signing {
namespace {

using testing::FakeCodeSigning;

constexpr char kTeam[] = "A1B2C3D4E5";

TEST(TeamIdentifier, TenUpperCaseLettersOrDigits) {
  for (const char* good : {"A1B2C3D4E5", "ABCDEFGHIJ", "0123456789"}) {
    EXPECT_TRUE(IsTeamIdentifier(good)) << good;
  }
  for (const char* bad : {"", "A1B2C3D4E", "A1B2C3D4E5F", "a1b2c3d4e5",
                          "A1B2C3D4E\"", "A1B2 3D4E5", "not set"}) {
    EXPECT_FALSE(IsTeamIdentifier(bad)) << bad;
  }
  EXPECT_EQ(TeamRequirement(kTeam, true),
            "anchor apple generic and certificate "
            "1[field.1.2.840.113635.100.6.2.6] and certificate "
            "leaf[field.1.2.840.113635.100.6.1.13] and certificate "
            "leaf[subject.OU] = \"A1B2C3D4E5\" and "
            "entitlement[\"com.apple.security.get-task-allow\"] absent");
  EXPECT_EQ(TeamRequirement(kTeam, false),
            "anchor apple generic and certificate leaf[subject.OU] = "
            "\"A1B2C3D4E5\" and "
            "entitlement[\"com.apple.security.get-task-allow\"] absent");
}

// The setting and the helper's own signature decide the requirement; a
// text that does not compile stops the start-up, and everything else that
// goes wrong leaves root alone admitted.
TEST(ResolvePolicy, FromTheSettingAndTheHelpersOwnSignature) {
  using Mode = Policy::Mode;
  const std::string devId = TeamRequirement(kTeam, true);
  const std::string plain = TeamRequirement(kTeam, false);
  struct Row {
    const char* what;
    std::string setting;
    std::string team;                    // the helper's own
    std::vector<std::string> satisfies;  // what the helper satisfies
    bool missing = false;                // no backend
    bool selfFails = false;
    Mode mode;
    std::string text;  // the requirement's, for kRequirement
    std::string logged;
  } rows[] = {
      {"off", "off", kTeam, {"anchor"}, false, false, Mode::kOff, "", ""},
      {"Developer ID",
       "team",
       kTeam,
       {"6.1.13"},
       false,
       false,
       Mode::kRequirement,
       devId,
       "Client check: clients and engines must be signed by team A1B2C3D4E5 "
       "with Developer ID"},
      {"development certificate",
       "team",
       kTeam,
       {"anchor apple generic and certificate leaf[subject.OU]"},
       false,
       false,
       Mode::kRequirement,
       plain,
       "Client check: the helper is development-signed: clients and engines "
       "signed by team A1B2C3D4E5 with any of its certificates, development "
       "ones included, are admitted"},
      {"unsigned or ad hoc",
       "team",
       "",
       {"anchor"},
       false,
       false,
       Mode::kRootOnly,
       "",
       "Client check: the helper is not signed by a team; only root may start "
       "the engine"},
      {"not a team's form",
       "team",
       "A1B2C3D4E5\" or true",
       {"anchor"},
       false,
       false,
       Mode::kRootOnly,
       "",
       "Client check: the helper is not signed by a team; only root may start "
       "the engine"},
      {"team it does not satisfy",
       "team",
       kTeam,
       {},
       false,
       false,
       Mode::kRootOnly,
       "",
       "Client check: the helper does not satisfy the requirement of its team "
       "A1B2C3D4E5; only root may start the engine"},
      {"own signature unreadable",
       "team",
       kTeam,
       {"anchor"},
       false,
       true,
       Mode::kRootOnly,
       "",
       "Client check: cannot read the helper's own signature: SecCodeCopySelf "
       "failed; only root may start the engine"},
      {"frameworks missing",
       "team",
       kTeam,
       {"anchor"},
       true,
       false,
       Mode::kRootOnly,
       "",
       "Client check: code signatures cannot be checked: no Security; only "
       "root may start the engine"},
      {"frameworks missing, a text",
       "identifier \"x\"",
       "",
       {},
       true,
       false,
       Mode::kRootOnly,
       "",
       "Client check: code signatures cannot be checked: no Security; only "
       "root may start the engine"},
      {"a text",
       "identifier \"com.quorvel.app\"",
       "",
       {},
       false,
       false,
       Mode::kRequirement,
       "identifier \"com.quorvel.app\"",
       "Client check: clients and engines must satisfy identifier "
       "\"com.quorvel.app\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto fake = std::make_shared<FakeCodeSigning>();
    fake->selfTeam = r.team;
    fake->selfSatisfies = r.satisfies;
    fake->selfFails = r.selfFails;
    base::Result<std::shared_ptr<platform::CodeSigning>> backend =
        r.missing ? base::Result<std::shared_ptr<platform::CodeSigning>>(
                        base::Error::Msg("no Security"))
                  : base::Result<std::shared_ptr<platform::CodeSigning>>(fake);
    std::vector<std::string> log;
    auto policy = ResolvePolicy(r.setting, backend, &log);
    ASSERT_TRUE(policy.ok()) << policy.error().message();
    EXPECT_EQ(policy->mode, r.mode);
    EXPECT_EQ(policy->text, r.text);
    EXPECT_EQ(policy->requirement != nullptr, r.mode == Mode::kRequirement);
    EXPECT_EQ(log, r.logged.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{r.logged});
  }

  auto fake = std::make_shared<FakeCodeSigning>();
  fake->uncompilable = {"anchor nonsense"};
  std::vector<std::string> log;
  auto bad = ResolvePolicy("anchor nonsense",
                           std::shared_ptr<platform::CodeSigning>(fake), &log);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "client requirement does not compile: requirement syntax error");
}

// Each way a check can fail refuses, with its own reason; an engine must
// also be killed by the kernel on an invalid page and admit no other code.
TEST(Verdicts, ClientsAndEngines) {
  const platform::CodeCheck pass = testing::PassingCheck();
  EXPECT_EQ(ClientRefusal(pass), "");
  EXPECT_EQ(EngineRefusal(pass), "");
  EXPECT_EQ(
      FileRefusal(platform::CodeCheck{.signedCode = true, .satisfies = true}),
      "");
  struct Row {
    void (*change)(platform::CodeCheck&);
    const char* client;  // ClientRefusal's
    const char* engine;  // EngineRefusal's
  } rows[] = {
      {[](auto& c) { c.signedCode = c.satisfies = false; }, "not signed",
       "not signed"},
      {[](auto& c) { c.satisfies = false; }, "does not satisfy the requirement",
       "does not satisfy the requirement"},
      {[](auto& c) { c.valid = false; }, "signature not valid",
       "signature not valid"},
      {[](auto& c) { c.debugged = true; }, "debugged", "debugged"},
      {[](auto& c) { c.hardenedRuntime = false; }, "no hardened runtime",
       "no hardened runtime"},
      {[](auto& c) { c.killOnInvalid = false; }, "", "not killed when invalid"},
      {[](auto& c) { c.disablesLibraryValidation = true; }, "",
       "library validation disabled"},
      {[](auto& c) { c.allowsDyldEnvironment = true; }, "",
       "DYLD_ variables allowed"},
  };
  for (const Row& r : rows) {
    platform::CodeCheck c = pass;
    r.change(c);
    EXPECT_EQ(ClientRefusal(c), r.client);
    EXPECT_EQ(EngineRefusal(c), r.engine);
  }
}

}  // namespace
}  // namespace quorvel::signing
