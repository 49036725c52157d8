// A build that checks code signatures, through the real server, handlers
// and Manager, with a stand-in signing backend: which clients may start and
// stop the engine and see its output, when the process at the other end
// is asked again, and which engines may run. If these failed, a Mac build
// would run anything as root for any local process again.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/server/server.h"
#include "internal/testing/engine.h"
#include "internal/testing/fake_code_signing.h"
#include "internal/testing/line_client.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/protocol_text.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/users.h"

namespace quorvel::server {
namespace {

using testing::FakeCodeSigning;
using ::testing::HasSubstr;
using testing::IsLine;
using testing::LineClient;
using testing::LogCapture;
using ::testing::Not;
using testing::PassingCheck;
using testing::StartLine;

constexpr char kGreeting[] = R"({"method":"greeting"})";

class SignatureAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another";
    user = testing::NonRootUser();
    ASSERT_TRUE(user.has_value());
    // The other user's client must reach the socket and read the configs.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    signing = std::make_shared<FakeCodeSigning>();
  }

  // A server whose clients and engines must satisfy a requirement of the
  // stand-in backend (mode kRootOnly: one that could not be had), with
  // clientGroup as well when given.
  void startServer(access::SignaturePolicy::Mode mode =
                       access::SignaturePolicy::Mode::kRequirement,
                   std::string clientGroup = "") {
    access::SignaturePolicy policy;
    policy.mode = mode;
    if (mode == access::SignaturePolicy::Mode::kRequirement) {
      policy.backend = signing;
      policy.text = "anchor apple generic";
      auto req = signing->CompileRequirement(policy.text);
      ASSERT_TRUE(req.ok());
      policy.requirement = *req;
    } else {
      policy.rootOnlyWhy = "the helper is not signed by a team";
    }
    // The one gate, shared by the Manager and the handlers as in the
    // helper; the fake sees each resume.
    auto engines = std::make_shared<const access::EngineRules>(
        std::vector<std::string>{}, policy, signing->Resumer());
    manager = process::NewManager(
        dir.path() + "/state", {}, nullptr, engines,
        process::RestartTimings{.firstDelay = std::chrono::milliseconds(10),
                                .maxDelay = std::chrono::milliseconds(10),
                                .maxAttempts = 2});
    Options opts;
    opts.socketPath = socketPath;
    opts.clientGroup = std::move(clientGroup);
    opts.signatures = policy;
    opts.engines = engines;
    opts.outputRecheck = std::chrono::milliseconds(100);
    // Every refusal's line is looked at here: none is left out.
    opts.logLimits.linesPerUid = opts.logLimits.linesOfAll = 1000;
    server = New(*manager, opts);
    base::Error err = server->Start();
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // A client of the other user that the backend knows as name, with check;
  // its greeting read when the server sends one.
  LineClient connect(const std::string& name,
                     platform::CodeCheck check = PassingCheck(),
                     bool greeted = true) {
    FakeCodeSigning::Peer peer;
    peer.token.val[5] = static_cast<uint32_t>(1000 + peers++);
    peer.token.val[7] = 1;
    peer.check = check;
    signing->SetPeer(name, std::move(peer));
    LineClient c(testing::ConnectNamed(socketPath, dir.path(), name, &*user));
    EXPECT_TRUE(c.connected()) << name;
    if (greeted) {
      EXPECT_THAT(c.ReadLine(), IsLine(kGreeting)) << name;
    }
    return c;
  }

  // The refusal of "start" or "stop", naming its rule.
  std::string denied(const std::string& why) const {
    return R"({"id":1,"error":{"code":-32004,"message":"permission denied: uid )" +
           std::to_string(user->uid) +
           R"( is not allowed to control the engine: )" + why + R"("}})";
  }

  testing::TempDir dir;
  const std::string socketPath = dir.path() + "/s";
  std::optional<testing::OtherUser> user;
  std::shared_ptr<FakeCodeSigning> signing;
  LogCapture log;
  std::unique_ptr<process::Manager> manager;
  std::unique_ptr<Server> server;  // destroyed before the Manager
  int peers = 0;
};

platform::CodeCheck with(void (*change)(platform::CodeCheck&)) {
  platform::CodeCheck c = PassingCheck();
  change(c);
  return c;
}

// Only a client whose code passes may start and stop the engine, read its
// output (notifications, "history") and see its paths; "status", "version"
// and "details" without paths stay open to all, and every refusal names
// the peer and why in the daemon log.
TEST_F(SignatureAccessTest, AdmitsOnlyClientsThatPass) {
  startServer();
  const std::string script = dir.Write("hello", "out hello\npause\n");
  struct Row {
    const char* name;
    platform::CodeCheck check;
    const char* why;  // empty: admitted
  } rows[] = {
      {"signed", PassingCheck(), ""},
      {"unsigned", with([](auto& c) { c.signedCode = c.satisfies = false; }),
       "not signed"},
      {"foreign", with([](auto& c) { c.satisfies = false; }),
       "does not satisfy the requirement anchor apple generic"},
      {"invalid", with([](auto& c) { c.valid = false; }),
       "signature no longer valid"},
      {"debugged", with([](auto& c) { c.debugged = true; }), "being debugged"},
      {"unhardened", with([](auto& c) { c.hardenedRuntime = false; }),
       "no hardened runtime (sign with --options runtime)"},
      {"library validation off",
       with([](auto& c) { c.disablesLibraryValidation = true; }),
       "has entitlement com.apple.security.cs.disable-library-validation"},
      {"DYLD_ variables", with([](auto& c) { c.allowsDyldEnvironment = true; }),
       "has entitlement "
       "com.apple.security.cs.allow-dyld-environment-variables"},
      {"entitlements unreadable",
       with([](auto& c) { c.entitlementsUnknown = true; }),
       "entitlements could not be read"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool admitted = std::string(r.why).empty();
    LineClient c = connect(r.name, r.check);
    c.Write(testing::VersionLine(1));
    EXPECT_THAT(c.Response(), IsLine(testing::VersionAnswer(1)));
    c.Write(R"({"id":1,"method":"status"})"
            "\n");
    EXPECT_THAT(c.Response(), IsLine(HasSubstr(R"("result")")));

    c.Write(StartLine(1, script));
    auto started = c.Response();
    ASSERT_TRUE(started.ok()) << started.error().message();
    // The engine's line reaches an admitted client (before the answer or
    // after it).
    const std::string hello = testing::LogLine("info", "hello");
    if (admitted && c.logs.empty()) {
      EXPECT_THAT(c.ReadLine(), IsLine(hello));
    }
    c.Write(R"({"id":1,"method":"details"})"
            "\n");
    auto details = c.Response();
    c.Write(R"({"id":1,"method":"history"})"
            "\n");
    auto history = c.Response();
    c.Write(R"({"id":1,"method":"stop"})"
            "\n");
    auto stopped = c.Response();
    if (admitted) {
      EXPECT_THAT(*started, HasSubstr(R"("status":"running")"));
      EXPECT_THAT(details, IsLine(HasSubstr("tarnixPath")));
      EXPECT_THAT(history, IsLine(HasSubstr(R"("lines")")));
      EXPECT_THAT(stopped, IsLine(R"({"id":1,"result":{"status":"stopped"}})"));
      continue;
    }
    EXPECT_EQ(*started, denied(r.why));
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_THAT(details, IsLine(Not(HasSubstr("tarnixPath"))));
    EXPECT_THAT(
        history,
        IsLine(
            R"({"id":1,"error":{"code":-32004,"message":"permission denied: uid )" +
            std::to_string(user->uid) +
            R"( is not allowed to read the engine's output: )" + r.why +
            R"("}})"));
    EXPECT_THAT(stopped, IsLine(denied(r.why)));
    // "access" tells the refused client the same, and who it was taken for.
    c.Write(R"({"id":1,"method":"access"})"
            "\n");
    auto told = c.Response();
    EXPECT_THAT(told, IsLine(HasSubstr(R"({"id":1,"result":{"uid":)" +
                                       std::to_string(user->uid) + ",")));
    EXPECT_THAT(
        told, IsLine(HasSubstr(
                  std::string(R"("receivesOutput":false,"outputRefusal":")") +
                  r.why + R"(","mayControl":false,"controlRefusal":")" + r.why +
                  R"(","rules":{"signatures":"requirement",)"
                  R"("enginesLimited":false,"maxClients":)")));
    EXPECT_THAT(log.messages("Client check: start refused for uid " +
                             std::to_string(user->uid)),
                ::testing::Contains(HasSubstr(std::string("): ") + r.why)));
    EXPECT_THAT(log.messages("Client check: stop refused"),
                ::testing::Contains(HasSubstr(r.why)));
  }

  // A refused client receives none of the engine's output.
  LineClient outsider =
      connect("outsider", with([](auto& c) { c.satisfies = false; }));
  LineClient member = connect("member");
  member.Write(StartLine(2, script));
  EXPECT_THAT(member.Response(), IsLine(HasSubstr("running")));
  // Once the member has the line, it was queued for every member.
  if (member.logs.empty()) {
    EXPECT_THAT(member.ReadLine(), IsLine(testing::LogLine("info", "hello")));
  }
  outsider.Write(testing::VersionLine(4));
  EXPECT_THAT(outsider.Response(), IsLine(testing::VersionAnswer(4)));
  EXPECT_THAT(outsider.logs, ::testing::IsEmpty());
}

// The process at the other end is asked again at every "start" and
// "stop": a request sent before the helper read who was there (and so
// perhaps by the process's earlier incarnation) is refused, as is one from
// a process whose token names another incarnation than at the connect, or
// whose code no longer passes; nothing is taken from a cached answer. Root
// is admitted without a check.
TEST_F(SignatureAccessTest, AsksAgainAtEachRequest) {
  startServer();
  const std::string script = dir.Write("pause", "pause\n");

  // Bytes that were waiting when the token was read.
  FakeCodeSigning::Peer early;
  early.token.val[5] = 4242;
  early.holdFirstToken = std::make_shared<base::Notification>();
  auto hold = early.holdFirstToken;
  signing->SetPeer("early", early);
  LineClient c(testing::ConnectNamed(socketPath, dir.path(), "early", &*user));
  c.Write(StartLine(1, script));
  // Let the bytes arrive before the server asks who sent them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hold->Notify();
  EXPECT_THAT(c.ReadLine(), IsLine(kGreeting));
  EXPECT_THAT(c.Response(), IsLine(denied("request sent before the greeting")));
  EXPECT_THAT(
      log.messages("start refused"),
      ::testing::Contains(HasSubstr("request sent before the greeting")));
  // After the greeting, the same client is admitted.
  c.Write(StartLine(1, script));
  EXPECT_THAT(c.Response(), IsLine(HasSubstr("running")));

  // The code is checked again, not remembered.
  signing->SetPeerCheck("early", with([](auto& k) { k.debugged = true; }));
  c.Write(R"({"id":1,"method":"stop"})"
          "\n");
  EXPECT_THAT(c.Response(), IsLine(denied("being debugged")));
  EXPECT_TRUE(manager->IsRunning());
  signing->SetPeerCheck("early", PassingCheck());

  // Another incarnation behind the same socket.
  signing->NewIncarnation("early");
  c.Write(R"({"id":1,"method":"stop"})"
          "\n");
  EXPECT_THAT(c.Response(),
              IsLine(denied("another program holds the connection than when it "
                            "was made (reconnect)")));
  EXPECT_THAT(log.messages("stop refused"),
              ::testing::Contains(HasSubstr("): another program holds")));
  EXPECT_TRUE(manager->IsRunning());

  // A backend call that fails refuses.
  LineClient failing = connect("failing");
  FakeCodeSigning::Peer broken;
  broken.fails = true;
  signing->SetPeer("failing", broken);
  failing.Write(R"({"id":1,"method":"stop"})"
                "\n");
  EXPECT_THAT(failing.Response(),
              IsLine(denied("another program holds the connection than when it "
                            "was made (reconnect)")));

  // Root needs no signature.
  LineClient root(socketPath);
  EXPECT_THAT(root.ReadLine(), IsLine(kGreeting));
  root.Write(R"({"id":1,"method":"stop"})"
             "\n");
  EXPECT_THAT(root.Response(),
              IsLine(R"({"id":1,"result":{"status":"stopped"}})"));
}

// Where the requirement could not be had (frameworks missing, a helper
// with no team), root alone may start the engine; with a client group as
// well, a client must pass both checks.
TEST_F(SignatureAccessTest, RootAloneOrBothChecks) {
  const std::string script = dir.Write("pause", "pause\n");
  startServer(access::SignaturePolicy::Mode::kRootOnly);
  {
    LineClient c = connect("anyone", PassingCheck(), /*greeted=*/false);
    c.Write(StartLine(1, script));
    const std::string why =
        "only root is admitted: the helper is not signed by a team";
    EXPECT_THAT(c.Response(), IsLine(denied(why)));
    EXPECT_THAT(log.messages("start refused"),
                ::testing::Contains(HasSubstr(why)));
  }
  server.reset();

  // The other user's own group admits it; the signature must pass too.
  startServer(access::SignaturePolicy::Mode::kRequirement, user->groupName);
  LineClient foreign =
      connect("foreign", with([](auto& c) { c.satisfies = false; }));
  foreign.Write(StartLine(1, script));
  EXPECT_THAT(foreign.Response(),
              IsLine(denied("does not satisfy the requirement anchor apple "
                            "generic")));
  LineClient good = connect("good");
  good.Write(StartLine(1, script));
  EXPECT_THAT(good.Response(), IsLine(HasSubstr("running")));
  good.Write(R"({"id":1,"method":"stop"})"
             "\n");
  EXPECT_THAT(good.Response(),
              IsLine(R"({"id":1,"result":{"status":"stopped"}})"));
}

// The engine must pass too: its file before the launch, and the stopped
// process before it runs (killed and reaped when it fails, nothing left),
// at a start and at each restart.
TEST_F(SignatureAccessTest, EngineMustPass) {
  startServer();
  const std::string script = dir.Write("pause", "pause\n");
  const std::string engine = testing::EnginePath();
  auto notAllowed = [&](const std::string& why) {
    return R"({"id":1,"error":{"code":-32004,"message":"permission denied: engine not allowed: )" +
           engine + ": " + why + R"("}})";
  };
  LineClient root(socketPath);
  EXPECT_THAT(root.ReadLine(), IsLine(kGreeting));

  // The file fails: nothing is spawned.
  platform::CodeCheck unsignedFile;
  signing->SetFileCheck(engine, unsignedFile);
  root.Write(StartLine(1, script));
  EXPECT_THAT(root.Response(), IsLine(notAllowed("not signed")));
  EXPECT_TRUE(signing->EnginesChecked().empty());
  EXPECT_THAT(
      log.messages("Engine check: "),
      ::testing::ElementsAre("Engine check: " + engine + ": not signed"));
  signing->SetFileCheck(engine, PassingCheck());

  // The stopped engine fails.
  struct {
    const char* why;
    platform::CodeCheck check;
  } engines[] = {
      {"no hardened runtime (sign with --options runtime)",
       with([](auto& c) { c.hardenedRuntime = false; })},
      {"has entitlement com.apple.security.cs.disable-library-validation",
       with([](auto& c) { c.disablesLibraryValidation = true; })},
      {"has entitlement com.apple.security.cs.allow-dyld-environment-variables",
       with([](auto& c) { c.allowsDyldEnvironment = true; })},
      {"entitlements could not be read",
       with([](auto& c) { c.entitlementsUnknown = true; })},
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.why);
    signing->QueueEngineCheck(e.check);
    root.Write(StartLine(1, script));
    EXPECT_THAT(root.Response(), IsLine(notAllowed(e.why)));
    EXPECT_FALSE(manager->IsRunning());
    const pid_t refused = signing->EnginesChecked().back();
    // Killed and reaped before the answer.
    EXPECT_EQ(::kill(refused, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_THAT(log.messages("Engine check: "),
                ::testing::Contains("Engine check: " + engine + ": " + e.why));
  }

  // At a restart: the first launch passes, the restarts' engines do not.
  const std::string crash = dir.Write("crash", "exit 1\n");
  for (int i = 0; i < 3; i++) {
    signing->QueueEngineCheck(
        i == 0 ? PassingCheck() : with([](auto& c) { c.debugged = true; }));
  }
  root.Write(R"({"id":1,"method":"start","params":{"tarnixPath":")" + engine +
             R"(","configPath":")" + crash +
             R"(","restart":"on-failure"}})"
             "\n");
  EXPECT_THAT(root.Response(), IsLine(HasSubstr("running")));
  const std::string failed = testing::LogLine(
      "error", "Failed to restart tarnix: engine not allowed: " + engine +
                   ": being debugged");
  for (int i = 0; i < 200 && !manager->Details().restart->gaveUp; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(manager->Details().restart->gaveUp);
  EXPECT_FALSE(manager->IsRunning());
  root.Write(testing::VersionLine(2));
  ASSERT_TRUE(root.Response().ok());
  EXPECT_THAT(root.logs, ::testing::Contains(failed));
  for (pid_t pid : signing->EnginesChecked()) {
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
  }
}

// An engine signed the ordinary way has no kill flag of its own: the
// helper marks the stopped engine first, then checks it, and only then lets
// it run, while it leads a session of its own (so nothing of the helper's
// session could have resumed it early). A mark that does not take refuses.
TEST_F(SignatureAccessTest, MarksThenChecksThenResumes) {
  startServer();
  const std::string script = dir.Write("pause", "pause\n");
  LineClient root(socketPath);
  EXPECT_THAT(root.ReadLine(), IsLine(kGreeting));

  signing->QueueEngineCheck(with([](auto& c) { c.killOnInvalid = false; }));
  root.Write(StartLine(1, script));
  EXPECT_THAT(root.Response(), IsLine(HasSubstr("running")));
  const pid_t pid = static_cast<pid_t>(manager->Status().pid);
  using Event = FakeCodeSigning::EngineEvent;
  EXPECT_EQ(
      signing->EngineEvents(),
      (std::vector<Event>{
          {"mark", pid, false}, {"check", pid, true}, {"resume", pid, false}}));
  root.Write(R"({"id":1,"method":"stop"})"
             "\n");
  EXPECT_THAT(root.Response(), IsLine(HasSubstr("stopped")));

  signing->markFails = true;
  signing->QueueEngineCheck(with([](auto& c) { c.killOnInvalid = false; }));
  root.Write(StartLine(1, script));
  EXPECT_THAT(
      root.Response(),
      IsLine(
          R"({"id":1,"error":{"code":-32004,"message":"permission denied: engine not allowed: )" +
          testing::EnginePath() + R"(: no kill mark"}})"));
  const auto events = signing->EngineEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().what, "mark");  // neither checked nor resumed
  EXPECT_FALSE(manager->IsRunning());
}

// The output of a client admitted by its signature stops within a second
// of its code turning invalid or debugged, for good, and "access" then says
// why; its requests are refused as before.
TEST_F(SignatureAccessTest, OutputStopsOnceTheCodeFails) {
  startServer();
  const std::string script = dir.Write("ticks", "out tick\npause\n");
  LineClient watcher = connect("watcher");
  LineClient root(socketPath);
  EXPECT_THAT(root.ReadLine(), IsLine(kGreeting));
  root.Write(StartLine(1, script));
  EXPECT_THAT(root.Response(), IsLine(HasSubstr("running")));
  EXPECT_THAT(watcher.ReadLine(), IsLine(testing::LogLine("info", "tick")));

  signing->SetPeerCheck("watcher", with([](auto& c) { c.debugged = true; }));
  const auto changed = std::chrono::steady_clock::now();
  watcher.Write(R"({"id":1,"method":"access"})"
                "\n");
  // Lines already queued may still come; the answer comes in order.
  std::string told;
  for (;;) {
    auto line = watcher.ReadLine();
    ASSERT_TRUE(line.ok());
    if (line->find(R"("id":1)") != std::string::npos) {
      told = *line;
      break;
    }
  }
  EXPECT_THAT(
      told,
      HasSubstr(R"("mayControl":false,"controlRefusal":"being debugged")"));
  // Within a second the watch has taken it out of the set.
  bool stopped = false;
  while (std::chrono::steady_clock::now() - changed < std::chrono::seconds(1)) {
    watcher.Write(R"({"id":2,"method":"access"})"
                  "\n");
    auto answer = watcher.Response();
    ASSERT_TRUE(answer.ok());
    if (answer->find(
            R"("receivesOutput":false,"outputRefusal":"being debugged")") !=
        std::string::npos) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(stopped);
  // A good check again does not bring it back.
  signing->SetPeerCheck("watcher", PassingCheck());
  watcher.Write(R"({"id":1,"method":"history"})"
                "\n");
  EXPECT_THAT(watcher.Response(),
              IsLine(HasSubstr("read the engine's output: being debugged")));
  root.Write(R"({"id":1,"method":"stop"})"
             "\n");
  EXPECT_THAT(root.Response(), IsLine(HasSubstr("stopped")));
}

}  // namespace
}  // namespace quorvel::server
