// Which requirement a build's setting yields, with the helper's own
// signature as a Mac would answer it, and the verdicts on clients and
// engines.
#include "internal/access/signatures.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testing/fake_code_signing.h"

namespace quorvel::access {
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
  using Mode = SignaturePolicy::Mode;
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
       "Code signatures: clients and engines must be signed by team A1B2C3D4E5 "
       "with Developer ID"},
      {"development certificate",
       "team",
       kTeam,
       {"anchor apple generic and certificate leaf[subject.OU]"},
       false,
       false,
       Mode::kRequirement,
       plain,
       "Code signatures: the helper is development-signed: clients and engines "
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
       "Code signatures: the helper is not signed by a team; only root may "
       "start "
       "the engine"},
      {"not a team's form",
       "team",
       "A1B2C3D4E5\" or true",
       {"anchor"},
       false,
       false,
       Mode::kRootOnly,
       "",
       "Code signatures: the helper is not signed by a team; only root may "
       "start "
       "the engine"},
      {"team it does not satisfy",
       "team",
       kTeam,
       {},
       false,
       false,
       Mode::kRootOnly,
       "",
       "Code signatures: the helper does not satisfy the requirement of its "
       "team "
       "A1B2C3D4E5; only root may start the engine"},
      {"own signature unreadable",
       "team",
       kTeam,
       {"anchor"},
       false,
       true,
       Mode::kRootOnly,
       "",
       "Code signatures: cannot read the helper's own signature: "
       "SecCodeCopySelf "
       "failed; only root may start the engine"},
      {"frameworks missing",
       "team",
       kTeam,
       {"anchor"},
       true,
       false,
       Mode::kRootOnly,
       "",
       "Code signatures: code signatures cannot be checked: no Security; only "
       "root may start the engine"},
      {"frameworks missing, a text",
       "identifier \"x\"",
       "",
       {},
       true,
       false,
       Mode::kRootOnly,
       "",
       "Code signatures: code signatures cannot be checked: no Security; only "
       "root may start the engine"},
      {"a text",
       "identifier \"com.quorvel.app\"",
       "",
       {},
       false,
       false,
       Mode::kRequirement,
       "identifier \"com.quorvel.app\"",
       "Code signatures: clients and engines must satisfy identifier "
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
    auto policy = ResolveSignatures(r.setting, backend, &log);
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
  auto bad = ResolveSignatures(
      "anchor nonsense", std::shared_ptr<platform::CodeSigning>(fake), &log);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "client requirement does not compile: requirement syntax error");
}

// Each way a check can fail refuses with its own rule, in words that say
// what would pass; an engine must also carry the kernel's kill mark.
TEST(Judgements, ClientsAndEngines) {
  SignaturePolicy team;
  team.mode = SignaturePolicy::Mode::kRequirement;
  team.byTeam = true;
  team.team = kTeam;
  team.text = TeamRequirement(kTeam, true);
  SignaturePolicy text;
  text.mode = SignaturePolicy::Mode::kRequirement;
  text.text = "identifier \"com.quorvel.app\"";
  const platform::CodeCheck pass = testing::PassingCheck();
  EXPECT_TRUE(JudgeClient(pass, team).admitted());
  EXPECT_TRUE(JudgeEngine(pass, team).admitted());
  EXPECT_TRUE(
      JudgeEngineFile(
          platform::CodeCheck{.signedCode = true, .satisfies = true}, team)
          .admitted());
  auto words = [](const Decision& d) {
    return d.admitted() ? std::string() : Words(d.why());
  };
  struct Row {
    void (*change)(platform::CodeCheck&);
    const SignaturePolicy* policy;
    const char* client;  // JudgeClient's words, empty: admitted
    const char* engine;  // JudgeEngine's
  } rows[] = {
      {[](auto& c) { c.signedCode = c.satisfies = false; }, &team, "not signed",
       "not signed"},
      {[](auto& c) {
         c.satisfies = false;
         c.teamId = "Z9Y8X7W6V5";
       },
       &team, "signed by team Z9Y8X7W6V5, not A1B2C3D4E5",
       "signed by team Z9Y8X7W6V5, not A1B2C3D4E5"},
      {[](auto& c) {
         c.satisfies = false;
         c.adHoc = true;
       },
       &team, "signed ad hoc, not by team A1B2C3D4E5",
       "signed ad hoc, not by team A1B2C3D4E5"},
      {[](auto& c) {
         c.satisfies = false;
         c.teamId = kTeam;
       },
       &team,
       "does not satisfy the requirement anchor apple generic and certificate "
       "1[field.1.2.840.113635.100.6.2.6] and certificate "
       "leaf[field.1.2.840.113635.100.6.1.13] and certificate "
       "leaf[subject.OU] = \"A1B2C3D4E5\" and "
       "entitlement[\"com.apple.security.get-task-allow\"] absent",
       nullptr},
      {[](auto& c) { c.satisfies = false; }, &text,
       "does not satisfy the requirement identifier \"com.quorvel.app\"",
       nullptr},
      {[](auto& c) { c.valid = false; }, &team, "signature no longer valid",
       "signature no longer valid"},
      {[](auto& c) { c.debugged = true; }, &team, "being debugged",
       "being debugged"},
      {[](auto& c) { c.hardenedRuntime = false; }, &team,
       "no hardened runtime (sign with --options runtime)",
       "no hardened runtime (sign with --options runtime)"},
      {[](auto& c) { c.killOnInvalid = false; }, &team, "", "no kill mark"},
      // Either entitlement lets code into a signed client as into an
      // engine; entitlements that could not be read may hold either.
      {[](auto& c) { c.disablesLibraryValidation = true; }, &team,
       "has entitlement com.apple.security.cs.disable-library-validation",
       "has entitlement com.apple.security.cs.disable-library-validation"},
      {[](auto& c) { c.allowsDyldEnvironment = true; }, &team,
       "has entitlement com.apple.security.cs.allow-dyld-environment-variables",
       "has entitlement "
       "com.apple.security.cs.allow-dyld-environment-variables"},
      {[](auto& c) { c.entitlementsUnknown = true; }, &team,
       "entitlements could not be read", "entitlements could not be read"},
  };
  for (const Row& r : rows) {
    platform::CodeCheck c = pass;
    r.change(c);
    EXPECT_EQ(words(JudgeClient(c, *r.policy)), r.client);
    EXPECT_EQ(words(JudgeEngine(c, *r.policy)),
              r.engine != nullptr ? r.engine : r.client);
  }
}

// The words of the rules that are not a signature's.
TEST(Words, NameTheRuleAndWhatWouldPass) {
  Refusal group{.rule = Rule::kNotInGroup, .detail = "quorvel", .uid = 501};
  EXPECT_EQ(Words(group), "not a member of group quorvel");
  group.databaseLists = true;
  EXPECT_EQ(Words(group),
            "not a member of group quorvel (the user database lists uid 501 "
            "in group quorvel, but this session predates it: log out and in "
            "again)");
  group.sessionHolds = true;
  EXPECT_EQ(Words(group),
            "not a member of group quorvel when this connection was made (a "
            "member now: reconnect)");
  EXPECT_EQ(Words({.rule = Rule::kBeforeGreeting}),
            "request sent before the greeting");
  EXPECT_EQ(Words({.rule = Rule::kNotListed, .detail = "/a:/b"}),
            "not on the list of engines: /a:/b");
}

}  // namespace
}  // namespace quorvel::access
