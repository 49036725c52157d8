// End-to-end tests of the real quorvel-helper process, built with its paths
// under the build tree. They run one at a time (they share those paths, and
// the helper's start-up sweep ends root processes named "tarnix").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvel-helper/e2e_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/client/client.h"
#include "internal/platform/process_table.h"
#include "internal/platform/resources.h"
#include "internal/platform/system.h"
#include "internal/process/config_copy.h"
#include "internal/protocol/protocol.h"
#include "internal/testing/engine.h"
#include "internal/testing/line_client.h"
#include "internal/testing/processes.h"
#include "internal/testing/protocol_text.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/transcript.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

// The first line the helper logs.
const std::string kBanner = std::string("Quorvel Helper v") +
                            protocol::kHelperVersion +
                            " (protocol 1) starting...";

class HelperE2E : public HelperProcessTest {
 protected:
  // Every line the test's clients send and read goes to a transcript, and
  // every one must fit the protocol's schema (docs/protocol/schema.json):
  // the requests its $defs/request, the helper's lines the whole.
  void SetUp() override {
    HelperProcessTest::SetUp();
    if (realDir.empty() || std::string(SCHEMA_CHECK).empty()) return;
    transcript = realDir + "/transcript";
    testing::StartTranscript(transcript);
    testing::LineClient::SetObserver(testing::RecordLine);
  }
  void TearDown() override {
    testing::StopTranscript();
    if (!transcript.empty() && fs::exists(transcript)) {
      const std::string out = realDir + "/schema.out";
      pid_t p =
          SpawnLogged({PYTHON, SCHEMA_CHECK, "--transcript", transcript}, out);
      EXPECT_EQ(WaitExit(p, 60s), 0) << ReadFile(out);
    }
    HelperProcessTest::TearDown();
    for (pid_t p : engines) {
      if (ProcessRunning(p)) kill(-p, SIGKILL);
    }
  }

  // Sends one request line on a fresh connection and returns the answer.
  std::string call(const std::string& request) {
    auto c = testing::LineClient::Connect(kSocket);
    if (!c.ok()) return "connect failed: " + c.error().message();
    auto line = c->Call(request);
    return line.ok() ? *line : "call failed: " + line.error().message();
  }

  // Runs quorvelctl (ctlBin) against the helper's socket, as root or, with
  // asNobody, as uid and gid 65534 with no other groups (a copy of it, by
  // the socket's real path); returns its exit status and its output in
  // *out, and its pid (the client the helper sees) in *pid.
  int ctl(const std::vector<std::string>& args, std::string* out,
          bool asNobody = false, pid_t* pid = nullptr) {
    std::string outPath = kDir + "/ctl.out";
    fs::remove(outPath);
    std::vector<std::string> argv;
    if (asNobody) {
      argv = {"/usr/bin/setpriv", "--reuid=65534",       "--regid=65534",
              "--clear-groups",   reachableCopy(ctlBin), "--socket",
              reachable(kSocket)};
    } else {
      argv = {ctlBin, "--socket", kSocket};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t p = SpawnLogged(argv, outPath);
    if (pid != nullptr) *pid = p;
    int rc = WaitExit(p, 20s);
    *out = ReadFile(outPath);
    return rc;
  }

  // The helper's log lines that contain part.
  std::vector<std::string> logged(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& m : LogMessages(ReadFile(kLog))) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  // Reads from client until a line for which `wanted` holds, at most
  // maxLines of them; false when none did or the stream ended first.
  static bool readUntil(testing::LineClient& client, int maxLines,
                        const std::function<bool(const std::string&)>& wanted) {
    for (int i = 0; i < maxLines; i++) {
      auto line = client.ReadLine();
      if (!line.ok()) return false;
      if (wanted(*line)) return true;
    }
    return false;
  }
  static auto containing(std::string part) {
    return [part = std::move(part)](const std::string& line) {
      return line.find(part) != std::string::npos;
    };
  }

  // Stands in for a helper on listener: serves `connections` clients one
  // after another, reading one request line from each and writing back
  // what answer makes of it.
  static void serveCanned(
      int listener, int connections,
      const std::function<std::string(const std::string&)>& answer) {
    for (int i = 0; i < connections; i++) {
      struct pollfd p = {listener, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return;
      // Blocking, for the plain reads and the write below.
      auto conn = platform::AcceptUnix(listener);
      if (!conn.ok() || !platform::SetNonBlocking(conn->get(), false).ok()) {
        return;
      }
      std::string request;
      char c;
      while (::read(conn->get(), &c, 1) == 1 && c != '\n') request += c;
      const std::string out = answer(request);
      EXPECT_EQ(::write(conn->get(), out.data(), out.size()),
                static_cast<ssize_t>(out.size()));
    }
  }

  // Runs quorvelctl against the socket at path; returns its exit status and
  // its output in *out.
  int ctlAt(const std::string& path, const std::vector<std::string>& args,
            std::string* out) {
    const std::string outPath = kDir + "/ctl.out";
    fs::remove(outPath);
    std::vector<std::string> argv = {CTL_BIN, "--socket", path};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = WaitExit(SpawnLogged(argv, outPath), 20s);
    *out = ReadFile(outPath);
    return rc;
  }

  int64_t startDemo() { return startEngine(DEMO_ENGINE, DEMO_ENGINE); }

  int64_t startEngine(const std::string& engine, const std::string& config) {
    std::string answer =
        call(R"({"id":2,"method":"start","params":{"tarnixPath":")" + engine +
             R"(","configPath":")" + config + R"("}})");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        answer, m,
        std::regex(
            R"(\{"id":2,"result":\{"pid":(\d+),"status":"running"\}\})")))
        << answer;
    if (m.empty()) return 0;
    int64_t pid = std::stoll(m[1]);
    engines.push_back(static_cast<pid_t>(pid));
    return pid;
  }

  std::vector<pid_t> engines;
  std::string transcript;
  std::string ctlBin = CTL_BIN;
};

TEST_F(HelperE2E, RefusesToRunWithoutRoot) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  fs::create_directory(kRunDir);
  std::ofstream(kState) << R"({"pid":1234567,"pgid":1234567})";
  pid_t p = SpawnLogged({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups", reachableCopy(HELPER_BIN)},
                        kLog);
  EXPECT_EQ(WaitExit(p, 10s), 1);
  EXPECT_EQ(
      LogMessages(ReadFile(kLog)),
      (std::vector<std::string>{kBanner, "This helper must run as root"}));
  EXPECT_FALSE(fs::exists(kSocket));
  EXPECT_EQ(ReadFile(kState), R"({"pid":1234567,"pgid":1234567})");
}

// A stale socket file from a killed instance is replaced; the new socket is
// open to every local user whatever the umask; SIGINT while idle shuts down
// at once with the two closing lines and status 0.
TEST_F(HelperE2E, StaleSocketModeAndIdleShutdown) {
  fs::create_directory(kRunDir);
  std::ofstream(kSocket) << "stale";
  mode_t old = umask(077);
  startHelper();
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(kSocket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  auto t0 = Clock::now();
  kill(helper, SIGINT);
  EXPECT_EQ(WaitExit(helper, 5s), 0);
  helper = -1;
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(fs::exists(kSocket));
  auto msgs = LogMessages(ReadFile(kLog));
  ASSERT_GE(msgs.size(), 4u) << ReadFile(kLog);
  EXPECT_EQ(msgs.front(), kBanner);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Server started successfully"),
            msgs.end());
  EXPECT_EQ(msgs[msgs.size() - 2],
            "Received signal interrupt, shutting down...");
  EXPECT_EQ(msgs.back(), "Server stopped");
}

// Before it serves, the helper raises its open file limit to the hard limit
// and makes the missing directory of its socket and state file (root's, mode
// 0755 whatever the umask), so a launch is recorded. If this failed, the
// helper would serve only as many clients as a low inherited limit allows,
// or run without a state record where a packager put it.
TEST_F(HelperE2E, StartUpRaisesTheFileLimitAndMakesItsDirectory) {
  struct rlimit inherited;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &inherited), 0);
  struct rlimit low = inherited;
  low.rlim_cur = std::min<rlim_t>(256, inherited.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  mode_t oldMask = umask(077);
  startHelper();
  umask(oldMask);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &inherited), 0);

  // What this platform raises a process to from that low limit (on macOS
  // the kernel's per-process maximum may be lower than the hard limit).
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto want = platform::RaiseOpenFileLimit();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_TRUE(want.ok()) << want.error().message();
  if (auto running = platform::OpenFileLimitOf(helper); running.ok()) {
    EXPECT_EQ(running->rlim_cur, *want);
  } else {
    EXPECT_EQ(running.error().code(), ENOSYS) << running.error().message();
  }
  EXPECT_EQ(
      logged("Open file limit"),
      (std::vector<std::string>{"Open file limit: " + std::to_string(*want)}));

  struct stat st {};
  ASSERT_EQ(stat(kRunDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_GT(startDemo(), 0);
  EXPECT_TRUE(fs::exists(kState));
  EXPECT_EQ(call(R"({"id":4,"method":"stop"})"),
            R"({"id":4,"result":{"status":"stopped"}})");
}

// The whole road of a client: version, start, output as notifications,
// status, stop, and the exit notice.
TEST_F(HelperE2E, StartWatchStatusStop) {
  startHelper();
  EXPECT_EQ(call(R"({"id":1,"method":"version"})"), testing::VersionAnswer(1));
  EXPECT_EQ(call(R"({"method":"status"})"),
            R"({"result":{"running":false,"status":"stopped"}})");

  auto watcher = testing::LineClient::Connect(kSocket);
  ASSERT_TRUE(watcher.ok());
  int64_t pid = startDemo();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fs::exists(kState));

  auto tick = watcher->ReadLine();
  ASSERT_TRUE(tick.ok());
  EXPECT_TRUE(std::regex_match(
      *tick,
      std::regex(
          R"(\{"method":"log","params":\{"level":"info","message":"demo engine: .*"\}\})")))
      << *tick;

  EXPECT_EQ(call(R"({"id":3,"method":"status"})"),
            R"({"id":3,"result":{"running":true,"pid":)" + std::to_string(pid) +
                R"(,"status":"running"}})");
  EXPECT_EQ(call(R"({"id":4,"method":"stop"})"),
            R"({"id":4,"result":{"status":"stopped"}})");
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(pid); }, 10s));
  // The watcher sees the exit notice after whatever output came first.
  EXPECT_TRUE(readUntil(*watcher, 50, [](const std::string& line) {
    return line ==
           R"({"method":"log","params":{"level":"info","message":"tarnix process exited"}})";
  }));
  EXPECT_TRUE(Eventually([] { return !fs::exists(kState); }, 10s));
  // The daemon log names how it ended (the demo engine ends on SIGTERM with
  // status 0).
  EXPECT_EQ(
      logged("Tarnix process"),
      std::vector<std::string>{"Tarnix process " + std::to_string(pid) +
                               " exited with status 0 after a stop request"})
      << ReadFile(kLog);
}

// Started with descriptors 0, 1 and 2 closed (by hand, from a script that
// closed them), the helper still relays both of the engine's streams: none
// of its pipes takes one of those numbers, so the engine gets both.
TEST_F(HelperE2E, StartedWithStandardStreamsClosedRelaysBothEngineStreams) {
  helper = SpawnLogged({HELPER_BIN}, kLog, {}, /*closedStreams=*/true);
  ASSERT_TRUE(
      Eventually([] { return platform::ConnectUnix(kSocket).ok(); }, 10s));
  // Its first step put /dev/null there, before anything else took them.
  for (int fd = 0; fd <= 2; fd++) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helper) + "/fd/" +
                                   std::to_string(fd),
                               ec),
              "/dev/null")
        << fd;
  }
  auto watcher = testing::LineClient::Connect(kSocket);
  ASSERT_TRUE(watcher.ok());
  testing::TempDir scripts;
  const std::string script =
      scripts.Write("both", "out to stdout\nerr to stderr\npause\n");
  ASSERT_GT(startEngine(testing::EnginePath(), script), 0);

  // The two streams are read apart, so either line may come first.
  const std::string out = testing::LogLine("info", "to stdout");
  const std::string err = testing::LogLine("error", "to stderr");
  bool sawOut = false, sawErr = false;
  EXPECT_TRUE(readUntil(*watcher, 20,
                        [&](const std::string& line) {
                          sawOut |= line == out;
                          sawErr |= line == err;
                          return sawOut && sawErr;
                        }))
      << "stdout seen: " << sawOut << ", stderr seen: " << sawErr;
  EXPECT_EQ(call(R"({"id":4,"method":"stop"})"),
            R"({"id":4,"result":{"status":"stopped"}})");
}

// SIGTERM while the engine runs: the engine's group ends, clients are
// disconnected, the socket is gone; a second signal during the shutdown is
// ignored; exit status 0.
TEST_F(HelperE2E, SigtermStopsEngineAndDisconnects) {
  startHelper();
  auto client = testing::LineClient::Connect(kSocket);
  ASSERT_TRUE(client.ok());
  int64_t pid = startDemo();
  ASSERT_GT(pid, 0);
  // Its first line comes once it handles SIGTERM; before that the signal
  // would end it outright.
  ASSERT_TRUE(readUntil(*client, 10, containing("demo engine: started")));

  kill(helper, SIGTERM);
  std::this_thread::sleep_for(50ms);
  kill(helper, SIGINT);  // during the shutdown: neither ends it nor repeats it
  EXPECT_EQ(WaitExit(helper, 15s), 0);
  helper = -1;
  EXPECT_FALSE(ProcessRunning(pid));
  EXPECT_FALSE(fs::exists(kSocket));
  // The client reads whatever was queued, then the end of the stream.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; i++) closed = !client->ReadLine().ok();
  EXPECT_TRUE(closed);

  auto msgs = LogMessages(ReadFile(kLog));
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& m) {
                            return m.rfind("Received signal", 0) == 0;
                          }),
            1);
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 3],
            "Received signal terminated, shutting down...");
  EXPECT_EQ(msgs[msgs.size() - 2], "Tarnix process " + std::to_string(pid) +
                                       " exited with status 0 after a stop "
                                       "request");
  EXPECT_EQ(msgs.back(), "Server stopped");
}

// A helper killed outright leaves its engine, its state file and any
// private config copy behind; the next instance reaps the engine's group and
// removes the file and the copies before it listens.
TEST_F(HelperE2E, OrphanOfKilledHelperIsReaped) {
  startHelper();
  auto watcher = testing::LineClient::Connect(kSocket);
  ASSERT_TRUE(watcher.ok());
  // An engine that prints one line and then nothing: with the helper gone,
  // a later line would end it with SIGPIPE before the next helper could
  // reap it. Killed only once that line is out, so it is not the one.
  const std::string script = kDir + "/quiet";
  std::ofstream(script) << "out ready\npause\n";
  int64_t pid = startEngine(testing::EngineLink(kDir, "quiet-tarnix"), script);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(readUntil(*watcher, 10, containing(R"("message":"ready")")));
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  helper = -1;
  ASSERT_TRUE(ProcessRunning(pid));
  ASSERT_TRUE(fs::exists(kState));
  // A private config copy of that engine's, as a restricted build keeps.
  const std::string copies = process::ConfigCopyDir(kState);
  fs::create_directory(copies);
  std::ofstream(copies + "/config-a1b2c3.json") << "{}";

  startHelper();
  EXPECT_FALSE(ProcessRunning(pid));
  EXPECT_FALSE(fs::exists(kState));
  EXPECT_TRUE(fs::is_empty(copies));
  auto msgs = LogMessages(ReadFile(kLog));
  std::regex reaping("reaping orphan tarnix \\(pid " + std::to_string(pid) +
                     ", started \\d+\\) from previous helper instance");
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [&](const std::string& m) {
                            return std::regex_match(m, reaping);
                          }),
            1)
      << ReadFile(kLog);
}

// One helper at a time, and an engine known whatever its name. A second
// helper started beside a running one exits 1 at once, touching nothing:
// the first keeps its engine, socket and state file. The engine is a
// wrapper that exec'd a program of another name ("sleep"): once the helper
// is killed outright, the next one takes the lock at once and reaps it by
// its recorded start, not by its name.
TEST_F(HelperE2E, OneHelperAtATimeAndOrphansOfAnyName) {
  startHelper();
  const std::string script =
      testing::WriteFile(kDir + "/wrapper", "out ready\nexec /bin/sleep 600\n");
  auto watcher = testing::LineClient::Connect(kSocket);
  ASSERT_TRUE(watcher.ok());
  const int64_t pid = startEngine(testing::EnginePath(), script);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(readUntil(*watcher, 10, containing(R"("message":"ready")")));
  ASSERT_TRUE(Eventually(
      [&] {
        return ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
      },
      10s));

  const std::string secondLog = kDir + "/second.log";
  const pid_t second = SpawnLogged({HELPER_BIN}, secondLog);
  EXPECT_EQ(WaitExit(second, 20s), 1);
  const auto said = LogMessages(ReadFile(secondLog));
  EXPECT_THAT(said, ::testing::Contains(
                        "Another helper is running (held by pid " +
                        std::to_string(helper) + "; lock " + kState + ".lock)"))
      << ReadFile(secondLog);
  EXPECT_THAT(said, ::testing::Not(
                        ::testing::Contains(::testing::HasSubstr("reaping"))));
  EXPECT_TRUE(ProcessRunning(pid));
  EXPECT_TRUE(fs::exists(kState));
  EXPECT_NE(call(R"({"id":1,"method":"status"})").find("\"running\""),
            std::string::npos);

  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  helper = -1;
  ASSERT_TRUE(ProcessRunning(pid));
  startHelper();
  EXPECT_FALSE(ProcessRunning(pid));
  EXPECT_FALSE(fs::exists(kState));
  EXPECT_EQ(countMessages(ReadFile(kLog), "reaping orphan tarnix (pid " +
                                              std::to_string(pid) + ", "),
            1u)
      << ReadFile(kLog);
}

// quorvelctl against a running helper and against none: output and exit
// statuses.
TEST_F(HelperE2E, ControlClient) {
  std::string out;
  EXPECT_EQ(ctl({"status"}, &out), 4);
  EXPECT_NE(out.find("not running"), std::string::npos) << out;
  EXPECT_NE(out.find(kSocket), std::string::npos) << out;

  startHelper();
  EXPECT_EQ(ctl({"version"}, &out), 0);
  EXPECT_EQ(out, std::string("quorvel-helper ") + protocol::kHelperVersion +
                     " (protocol 1, build " + protocol::kHelperBuild + ")\n");
  EXPECT_EQ(ctl({"status"}, &out), 3);
  EXPECT_EQ(out, "stopped; 1 client connected\n");  // itself
  EXPECT_EQ(ctl({"start", "/nonexistent/engine", "/nonexistent/config"}, &out),
            1);
  EXPECT_NE(out.find("tarnix binary not found: /nonexistent/engine"),
            std::string::npos)
      << out;
  EXPECT_EQ(ctl({"start", DEMO_ENGINE, DEMO_ENGINE}, &out), 0);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(out, m, std::regex("started \\(pid (\\d+)\\)\n")))
      << out;
  const std::string pid = m[1];  // m points into out, which is reused below
  engines.push_back(static_cast<pid_t>(std::stoll(pid)));
  EXPECT_EQ(ctl({"--json", "status"}, &out), 0);
  const std::string demo = DEMO_ENGINE;
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\{"id":1,"result":\{"running":true,"pid":)" + pid +
                      R"(,"status":"running","tarnixPath":")" + demo +
                      R"(","configPath":")" + demo +
                      R"(","startedAt":\d+,"clients":1,)"
                      R"("restart":\{"policy":"never"\}\}\}\n)")))
      << out;
  EXPECT_EQ(ctl({"status"}, &out), 0);
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex("running \\(pid " + pid +
                 "\\) since \\d\\d:\\d\\d:\\d\\d: " + demo +
                 " run --disable-color -c " + demo + "; 1 client connected\n")))
      << out;
  // logs follows the engine's output until it is interrupted.
  const std::string logsPath = kDir + "/ctl-logs.out";
  pid_t follower =
      SpawnLogged({CTL_BIN, "--socket", kSocket, "logs"}, logsPath);
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(logsPath).find("[info] demo engine: tick") !=
               std::string::npos;
      },
      10s))
      << ReadFile(logsPath);
  kill(follower, SIGINT);
  waitpid(follower, nullptr, 0);

  EXPECT_EQ(ctl({"stop"}, &out), 0);
  EXPECT_EQ(out, "stopped\n");
  // The demo engine ends on SIGTERM with status 0.
  EXPECT_EQ(ctl({"status"}, &out), 3);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("stopped; 1 client connected\nlast run: pid " + pid +
                      " exited with status 0 after a stop request, "
                      "\\d\\d:\\d\\d:\\d\\d\n")))
      << out;
  // A word that is no command, or no option, is named: exit status 2.
  EXPECT_EQ(ctl({"bogus"}, &out), 2);
  // (The list grows with the commands.)
  EXPECT_TRUE(std::regex_match(
      out, std::regex("quorvelctl: unknown command \"bogus\" \\(the commands: "
                      "version, status, start, stop, logs[^)]*\\)\n"
                      "Run with --help for more information\\.\n")))
      << out;
  EXPECT_EQ(ctl({"--bogus"}, &out), 2);
  EXPECT_EQ(out,
            "quorvelctl: unknown option \"--bogus\"\nRun with --help for "
            "more information.\n");
}

// What a client or the engine chose reaches quorvelctl's output escaped:
// a config named with terminal escapes (erase the line, go up one, forge a
// "stopped" line, retitle the window) in status, an engine line with the
// same and a C1 control in logs, followed and retained, an engine path in
// an error message. Printable UTF-8 stays as it is, a backslash is doubled,
// and --json prints the helper's line as it came. If this failed, whoever
// named a config or wrote an engine line could rewrite root's terminal.
TEST_F(HelperE2E, ControlClientPrintsEscapesEscaped) {
  const std::string forged =
      "\x1b[2K\x1b[1Astopped\x1b]0;owned\x07 caf\xc3\xa9";
  const std::string forgedShown =
      "\\x1b[2K\\x1b[1Astopped\\x1b]0;owned\\x07 caf\xc3\xa9";
  const std::string go = kDir + "/go";
  const std::string config = testing::WriteFile(
      kDir + "/" + forged + ".script",
      "waitfile " + go + "\n" +
          // The same escapes, U+009B (a CSI), a backslash, and a byte that
          // is not UTF-8, which the helper passes on as U+FFFD.
          R"(out \x1b[2K\x1b[1Astopped\x1b]0;owned\x07 caf)"
          "\xc3\xa9"
          R"( \xc2\x9b31m a\\n \xff)"
          "\npause\n");
  const std::string lineShown =
      "[info] " + forgedShown + " \\xc2\\x9b31m a\\\\n \xef\xbf\xbd\n";
  auto noRawControl = [](const std::string& out) {
    return std::none_of(out.begin(), out.end(), [](char c) {
      return (c != '\n' && static_cast<unsigned char>(c) < 0x20) || c == 0x7f;
    });
  };
  startHelper();
  std::string out;
  ASSERT_EQ(ctl({"start", testing::EnginePath(), config}, &out), 0) << out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(out, m, std::regex("started \\(pid (\\d+)\\)\n")))
      << out;
  engines.push_back(static_cast<pid_t>(std::stoll(m[1])));

  EXPECT_EQ(ctl({"status"}, &out), 0);
  EXPECT_NE(out.find(" run --disable-color -c " + kDir + "/" + forgedShown +
                     ".script; 1 client connected\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(noRawControl(out)) << out;
  EXPECT_EQ(ctl({"--json", "status"}, &out), 0);
  EXPECT_EQ(out, call(R"({"id":1,"method":"details"})") + "\n");

  // Followed, then retained.
  const std::string logsPath = kDir + "/ctl-logs.out";
  pid_t follower =
      SpawnLogged({CTL_BIN, "--socket", kSocket, "logs"}, logsPath);
  ASSERT_TRUE(Eventually(
      [&] {
        return call(R"({"id":1,"method":"details"})").find(R"("clients":2)") !=
               std::string::npos;
      },
      10s));
  testing::WriteFile(go, "");
  EXPECT_TRUE(Eventually(
      [&] {
        // The line as followed: at the start of a line, with no time.
        std::string shown = "\n";
        shown += ReadFile(logsPath);
        return shown.find('\n' + lineShown) != std::string::npos;
      },
      10s))
      << ReadFile(logsPath);
  kill(follower, SIGINT);
  waitpid(follower, nullptr, 0);
  EXPECT_TRUE(noRawControl(ReadFile(logsPath))) << ReadFile(logsPath);
  EXPECT_EQ(ctl({"logs", "--no-follow"}, &out), 0);
  EXPECT_NE(out.find(" " + lineShown), std::string::npos) << out;
  EXPECT_TRUE(noRawControl(out)) << out;

  EXPECT_EQ(ctl({"stop"}, &out), 0);
  EXPECT_EQ(ctl({"start", "/nonexistent/" + forged, config}, &out), 1);
  EXPECT_EQ(out,
            "quorvelctl: error -32003: tarnix binary not found: "
            "/nonexistent/" +
                forgedShown + "\n");
}

// quorvelctl logs: what the helper retained, each line with its local time,
// then the lines that follow, every line exactly once; -n and --no-follow.
TEST_F(HelperE2E, LogsShowsTheHistoryThenFollows) {
  // 300 lines at once, then 300 more, a few milliseconds apart.
  std::string body;
  char text[32];
  for (int i = 0; i < 600; i++) {
    if (i >= 300) body += "sleep 3\n";
    std::snprintf(text, sizeof text, "out line %04d\n", i);
    body += text;
  }
  const std::string script = testing::WriteFile(kDir + "/lines.script", body);
  startHelper();
  std::string started =
      call(R"({"id":2,"method":"start","params":{"tarnixPath":")" +
           testing::EnginePath() + R"(","configPath":")" + script + R"("}})");
  ASSERT_NE(started.find(R"("status":"running")"), std::string::npos)
      << started;
  ASSERT_TRUE(Eventually(
      [&] {
        return call(R"({"id":1,"method":"history"})").find("line 0299") !=
               std::string::npos;
      },
      10s));

  const std::string logsPath = kDir + "/ctl-logs.out";
  pid_t follower =
      SpawnLogged({CTL_BIN, "--socket", kSocket, "logs"}, logsPath);
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(logsPath).find("line 0599") != std::string::npos; },
      10s))
      << ReadFile(logsPath);
  kill(follower, SIGINT);
  waitpid(follower, nullptr, 0);

  const std::regex retained(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \[info\] line (\d{4}))");
  const std::regex followed(R"(\[info\] line (\d{4}))");
  std::istringstream in(ReadFile(logsPath));
  std::string line;
  int next = 0, fromHistory = 0, live = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, retained)) {
      EXPECT_EQ(live, 0) << "history after followed lines: " << line;
      fromHistory++;
    } else if (std::regex_match(line, m, followed)) {
      live++;
    } else {
      // The exit notice may come before the last lines.
      EXPECT_EQ(line, "[info] tarnix process exited");
      continue;
    }
    EXPECT_EQ(std::stoi(m[1]), next) << line;
    next = std::stoi(m[1]) + 1;
  }
  EXPECT_EQ(next, 600);
  EXPECT_GE(fromHistory, 300);
  EXPECT_GT(live, 0);

  // Once the engine has ended: everything retained, then exit.
  ASSERT_TRUE(Eventually(
      [&] {
        return call(R"({"id":3,"method":"status"})")
                   .find(R"("running":false)") != std::string::npos;
      },
      10s));
  std::string all, last;
  ASSERT_EQ(ctl({"logs", "--no-follow"}, &all), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 601) << all;
  EXPECT_NE(all.find("[info] tarnix process exited\n"), std::string::npos);
  ASSERT_EQ(ctl({"logs", "-n", "2", "--no-follow"}, &last), 0);
  size_t cut = all.size() - 1;
  for (int i = 0; i < 2; i++) cut = all.rfind('\n', cut - 1);
  EXPECT_EQ(last, all.substr(cut + 1));
  EXPECT_EQ(ctl({"logs", "-n", "0", "--no-follow"}, &last), 0);
  EXPECT_EQ(last, "");
}

// Against a helper that predates "history" and "details" (it answers them
// -32601), quorvelctl does what it did before.
TEST_F(HelperE2E, ControlClientFallsBackForAnOlderHelper) {
  const std::string path = kDir + "/old.sock";
  ::unlink(path.c_str());
  auto listener = platform::ListenUnix(path, 8);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // Answers as an older helper would, with a notification on either side.
  auto serve = [&](int connections) {
    serveCanned(listener->get(), connections, [](const std::string& request) {
      std::string out =
          R"({"method":"log","params":{"level":"info","message":"early"}})"
          "\n";
      if (request.find(R"("method":"status")") != std::string::npos) {
        out += R"({"id":1,"result":{"running":false,"status":"stopped"}})";
      } else {
        out +=
            R"({"id":1,"error":{"code":-32601,"message":"Method not found"}})";
      }
      out += "\n";
      out += R"({"method":"log","params":{"level":"error","message":"later"}})"
             "\n";
      return out;
    });
  };

  std::string out;
  std::thread server(serve, 2);  // "details", then "status"
  EXPECT_EQ(ctlAt(path, {"status"}, &out), 3);
  server.join();
  EXPECT_EQ(out, "stopped\n");

  server = std::thread(serve, 1);
  // Follows as before, from what came while it asked, until the helper
  // closes the connection.
  EXPECT_EQ(ctlAt(path, {"logs"}, &out), 4);
  server.join();
  EXPECT_EQ(out,
            "[info] early\n[error] later\n"
            "quorvelctl: the helper closed the connection\n");
  ::unlink(path.c_str());
}

// A failing engine started with --restart on-failure comes back on the real
// schedule (1 s, then 2 s). Every client sees each exit and then the
// restart notice, and so does the history; quorvelctl status shows the
// pending restart; a stop during the wait drops it; a SIGTERM to the helper
// during a wait ends the helper at once, with no engine and no state file
// left. If this failed, an engine that crashes would stay down unseen, or
// come back after the user stopped it or the helper went away.
TEST_F(HelperE2E, RestartOnFailureOnTheRealSchedule) {
  const std::string script =
      testing::WriteFile(kDir + "/failing.script", "out up\nexit 1\n");
  startHelper();
  auto watcher = testing::LineClient::Connect(kSocket);
  ASSERT_TRUE(watcher.ok());
  std::string out;
  ASSERT_EQ(
      ctl({"start", "--restart", "on-failure", testing::EnginePath(), script},
          &out),
      0)
      << out;
  ASSERT_TRUE(readUntil(
      *watcher, 20, containing("Restarting tarnix in 2 s (attempt 2 of 5)")));
  EXPECT_EQ(ctl({"status"}, &out), 3);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("stopped; 2 clients connected\n"
                      "last run: pid \\d+ exited with status 1, "
                      "\\d\\d:\\d\\d:\\d\\d\n"
                      "restarting (in [1-3] s|now), attempt 2 of 5\n")))
      << out;
  EXPECT_EQ(ctl({"stop"}, &out), 0);
  EXPECT_EQ(out, "stopped\n");
  EXPECT_EQ(ctl({"--json", "status"}, &out), 3);
  EXPECT_NE(
      out.find(
          R"("restart":{"policy":"on-failure","attempt":2,"maxAttempts":5}}})"),
      std::string::npos)
      << out;
  EXPECT_EQ(ctl({"stop"}, &out), 0);
  EXPECT_EQ(out, "not running\n");

  // The history holds every line and notice, in order.
  ASSERT_EQ(ctl({"logs", "--no-follow"}, &out), 0);
  std::vector<std::string> shown;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    shown.push_back(l.substr(l.find(" [") + 1));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "[info] up",
                       "[info] tarnix process exited",
                       "[info] Restarting tarnix in 1 s (attempt 1 of 5)",
                       "[info] up",
                       "[info] tarnix process exited",
                       "[info] Restarting tarnix in 2 s (attempt 2 of 5)",
                   }));
  const auto notices = logged("Restarting tarnix");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      notices[0], std::regex(R"(Restarting tarnix in 1 s \(attempt 1 of 5\) )"
                             R"(\(pid \d+ exited with status 1\))")))
      << notices[0];

  // A shutdown during a wait.
  ASSERT_EQ(
      ctl({"start", "--restart", "on-failure", testing::EnginePath(), script},
          &out),
      0)
      << out;
  ASSERT_TRUE(readUntil(
      *watcher, 20, containing("Restarting tarnix in 1 s (attempt 1 of 5)")));
  const auto t0 = Clock::now();
  kill(helper, SIGTERM);
  EXPECT_EQ(WaitExit(helper, 5s), 0);
  helper = -1;
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(fs::exists(kState));
  EXPECT_EQ(logged("Restarted tarnix").size(), 1u);
  for (const std::string& line : logged("Tarnix process ")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(process (\d+))")));
    EXPECT_FALSE(ProcessRunning(static_cast<pid_t>(std::stoll(m[1]))));
  }
}

// The engine is its whole group, on the real graces and schedule. A wrapper
// whose child holds what every launch needs (a port, standing in for a
// tunnel device) and ignores SIGTERM is killed from outside: its child is
// ended (SIGKILL, 5 s after SIGTERM) before the restart 1 s later, which
// gets the port; status and the daemon log say what was left and how it
// ended; stop leaves nothing of the group. If this failed, every restart
// would find the port taken and give up, while the old child ran on as
// root, untracked.
TEST_F(HelperE2E, TheEnginesGroupEndsWithItBeforeARestart) {
  const int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string script = testing::WriteFile(
      kDir + "/holder",
      "childlisten " + std::to_string(port) + " ignore\nout up\npause\n");
  startHelper();
  auto watcher = testing::LineClient::Connect(kSocket);
  ASSERT_TRUE(watcher.ok());
  std::string out;
  ASSERT_EQ(
      ctl({"start", "--restart", "on-failure", testing::EnginePath(), script},
          &out),
      0)
      << out;
  ASSERT_TRUE(readUntil(*watcher, 10, containing(R"("message":"up")")));
  const auto first = logged("Start requested");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(testing::EnginePath() + " run --disable-color -c " +
                          script),
            std::string::npos)
      << first[0];
  ASSERT_EQ(ctl({"--json", "status"}, &out), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"("pid":(\d+))"))) << out;
  const pid_t engine = static_cast<pid_t>(std::stol(m[1]));
  engines.push_back(engine);

  const auto t0 = Clock::now();
  ASSERT_EQ(kill(engine, SIGKILL), 0);
  ASSERT_TRUE(readUntil(
      *watcher, 20, containing("Restarting tarnix in 1 s (attempt 1 of 5)")));
  EXPECT_GE(Clock::now() - t0, 5s) << "the child's grace came first";
  ASSERT_TRUE(readUntil(*watcher, 20, containing(R"("message":"up")")))
      << ReadFile(kLog);
  EXPECT_EQ(ctl({"status"}, &out), 0);
  EXPECT_NE(out.find("last run: pid " + std::to_string(engine) +
                     " ended by SIGKILL, and 1 more process of its group, "
                     "ended by SIGKILL, "),
            std::string::npos)
      << out;
  EXPECT_EQ(logged("Tarnix process " + std::to_string(engine) +
                   " ended by SIGKILL, and 1 more process of its group, "
                   "ended by SIGKILL")
                .size(),
            1u)
      << ReadFile(kLog);

  ASSERT_EQ(ctl({"--json", "status"}, &out), 0);
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"("pid":(\d+))"))) << out;
  const pid_t second = static_cast<pid_t>(std::stol(m[1]));
  engines.push_back(second);
  EXPECT_NE(second, engine);
  EXPECT_EQ(ctl({"stop"}, &out), 0);
  EXPECT_EQ(out, "stopped\n");
  EXPECT_TRUE(Eventually(
      [&] { return platform::LiveGroupMembers(second)->empty(); }, 10s));
}

// quorvelctl calls a helper busy only when it is. Linux refuses a connect
// to a full queue with EAGAIN, which the client tries again for
// kConnectWait, and one to a socket nobody listens on with ECONNREFUSED: a
// busy helper, then one that is not running. A Mac refuses both with
// ECONNREFUSED: the client tries both for kConnectWait, and quorvelctl says
// it is either.
TEST_F(HelperE2E, ControlClientSaysBusyOnlyWhenItIs) {
  const bool mac = platform::kThisSystem == platform::System::kMacOS;
  const std::string path = kDir + "/busy.sock";
  ::unlink(path.c_str());
  auto listener = platform::ListenUnix(path, 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  std::vector<platform::UniqueFd> queued;
  for (;;) {
    auto fd = platform::ConnectUnixNonBlocking(path);
    if (!fd.ok()) {
      ASSERT_EQ(fd.error().code(), mac ? ECONNREFUSED : EAGAIN)
          << fd.error().message();
      break;
    }
    queued.push_back(std::move(*fd));
    ASSERT_LT(queued.size(), 64u) << "the queue never filled";
  }
  const std::string either = "quorvelctl: the helper at " + path +
                             " took no connection in 5 s: it is busy, or not "
                             "running and its socket was left behind\n";
  std::string out;
  auto t0 = Clock::now();
  EXPECT_EQ(ctlAt(path, {"status"}, &out), 4);
  EXPECT_GE(Clock::now() - t0, client::kConnectWait) << "gave up early";
  EXPECT_EQ(out, mac ? either
                     : "quorvelctl: the helper at " + path +
                           " is busy: it took no new connection in 5 s\n");

  listener->Reset();  // the socket stays, nobody listens
  t0 = Clock::now();
  EXPECT_EQ(ctlAt(path, {"status"}, &out), 4);
  if (mac) {
    EXPECT_EQ(out, either);
  } else {
    EXPECT_LT(Clock::now() - t0, client::kConnectWait) << "waited for no one";
    EXPECT_EQ(out, "quorvelctl: the helper is not running (no one at " + path +
                       ")\n");
  }
  ::unlink(path.c_str());
}

// quorvelctl status tells a pending restart and a give-up as "details"
// gives them, and says nothing of restarts that were not asked for.
TEST_F(HelperE2E, StatusTellsTheRestarts) {
  const std::string path = kDir + "/canned.sock";
  ::unlink(path.c_str());
  auto listener = platform::ListenUnix(path, 8);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const std::string stopped =
      R"({"id":1,"result":{"running":false,"status":"stopped","clients":1,)";
  const int64_t in3s = time(nullptr) + 3;
  const struct {
    std::string restart;
    std::string want;  // a pattern of the line after "stopped; ..."
  } rows[] = {
      {R"("restart":{"policy":"on-failure","attempt":2,"maxAttempts":5,"nextAt":)" +
           std::to_string(in3s) + "}",
       "restarting in [23] s, attempt 2 of 5\n"},
      // Past, as after the machine slept through the wait: the helper's
      // delays count awake time.
      {R"("restart":{"policy":"on-failure","attempt":2,"maxAttempts":5,"nextAt":)" +
           std::to_string(in3s - 3600) + "}",
       "restarting now, attempt 2 of 5\n"},
      {R"("restart":{"policy":"on-failure","attempt":5,"maxAttempts":5,"gaveUp":true})",
       "not restarting: it failed 5 times in a row\n"},
      {R"("restart":{"policy":"on-failure","attempt":0,"maxAttempts":5})", ""},
      {R"("restart":{"policy":"never"})", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.restart);
    std::thread server([&] {
      serveCanned(listener->get(), 1, [&](const std::string&) {
        return stopped + r.restart + "}}\n";
      });
    });
    std::string out;
    EXPECT_EQ(ctlAt(path, {"status"}, &out), 3);
    server.join();
    EXPECT_TRUE(std::regex_match(
        out, std::regex("stopped; 1 client connected\n" + r.want)))
        << out;
  }
  ::unlink(path.c_str());
}

// As built by default, any local user may start and stop the engine; the
// log names who did, by the uid and pid the kernel saw.
TEST_F(HelperE2E, AnyUserMayControlByDefaultAndIsAudited) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  startHelper();
  std::string out;
  pid_t starter = 0, stopper = 0;
  ASSERT_EQ(ctl({"start", DEMO_ENGINE, DEMO_ENGINE}, &out, true, &starter), 0)
      << out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(out, m, std::regex("started \\(pid (\\d+)\\)\n")))
      << out;
  engines.push_back(static_cast<pid_t>(std::stoll(m[1])));
  // Its output and paths are open to all as well, and the engine reads the
  // config at the path named.
  ASSERT_TRUE(Eventually(
      [&] {
        return ctl({"logs", "--no-follow"}, &out, true) == 0 &&
               out.find(std::string("demo engine: started with config ") +
                        DEMO_ENGINE) != std::string::npos;
      },
      10s))
      << out;
  EXPECT_EQ(ctl({"status"}, &out, true), 0) << out;
  EXPECT_NE(out.find(std::string(DEMO_ENGINE) + " run --disable-color -c " +
                     DEMO_ENGINE),
            std::string::npos)
      << out;
  EXPECT_EQ(ctl({"stop"}, &out, false, &stopper), 0) << out;
  EXPECT_EQ(
      logged("requested by"),
      (std::vector<std::string>{
          "Start requested by uid 65534 (pid " + std::to_string(starter) +
              "): " + DEMO_ENGINE + " run --disable-color -c " + DEMO_ENGINE,
          "Stop requested by uid 0 (pid " + std::to_string(stopper) + ")"}));
  EXPECT_TRUE(logged("group").empty()) << ReadFile(kLog);
}

// Built with a client group ("root" here) and an engine allow-list (the demo
// engine), as a packager would, the helper lets only root and that group's
// members start and stop the engine, and only the listed one; anyone else
// may still watch. quorvelctl, built with the same group, tells a refused
// non-member how to be let in, and root refused for its engine nothing more.
TEST_F(HelperE2E, LockedDownBuildAdmitsOnlyTheGroup) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  ctlBin = LOCKED_CTL_BIN;
  helper = SpawnLogged({LOCKED_HELPER_BIN}, kLog);
  // The socket accepts connections (into its backlog) as soon as it listens,
  // a moment before the start-up lines are written: wait for those.
  ASSERT_TRUE(Eventually([&] { return !logged("group").empty(); }, 10s))
      << ReadFile(kLog);
  EXPECT_EQ(logged("group"), (std::vector<std::string>{
                                 "Engine control limited to root and group "
                                 "root"}));
  // The refusal names its rule.
  const std::string denied =
      "permission denied: uid 65534 is not allowed to control the engine: "
      "not a member of group root";
  const std::string refusedNonMember =
      "quorvelctl: error -32004: " + denied +
      "\nquorvelctl: only root and members of group root may start and stop "
      "the engine; an administrator adds you with: sudo adduser nobody root "
      "(then log in again)\n";
  std::string out;
  EXPECT_EQ(ctl({"start", DEMO_ENGINE, DEMO_ENGINE}, &out, true), 1);
  EXPECT_EQ(out, refusedNonMember);
  EXPECT_EQ(ctl({"status"}, &out, true), 3) << out;
  // Root is told what it may do, and the build's rules (in the transcript,
  // so the schema checks the answer too).
  const std::string told = call(R"({"id":1,"method":"access"})");
  EXPECT_NE(told.find(R"("receivesOutput":true,"mayControl":true,"rules":)"
                      R"({"group":"root","signatures":"off",)"
                      R"("enginesLimited":true,)"),
            std::string::npos)
      << told;

  pid_t refused = 0;
  EXPECT_EQ(ctl({"start", "/bin/true", DEMO_ENGINE}, &out, false, &refused), 1);
  EXPECT_EQ(out,
            "quorvelctl: error -32004: permission denied: engine not allowed: "
            "/bin/true: not on the list of engines: " DEMO_ENGINE "\n");
  EXPECT_EQ(logged("Start refused"),
            (std::vector<std::string>{
                "Start refused for uid 0 (pid " + std::to_string(refused) +
                "): engine not allowed: /bin/true: not on the list of "
                "engines: " DEMO_ENGINE}));

  pid_t root = 0;
  ASSERT_EQ(ctl({"start", DEMO_ENGINE, DEMO_ENGINE}, &out, false, &root), 0)
      << out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(out, m, std::regex("started \\(pid (\\d+)\\)\n")))
      << out;
  const pid_t engine = static_cast<pid_t>(std::stoll(m[1]));
  engines.push_back(engine);

  EXPECT_EQ(ctl({"stop"}, &out, true), 1);
  EXPECT_EQ(out, refusedNonMember);
  EXPECT_TRUE(ProcessRunning(engine));
  EXPECT_EQ(ctl({"--json", "version"}, &out, true), 0) << out;
  // Others may watch that it runs, not what it prints or which files it has.
  EXPECT_EQ(ctl({"status"}, &out, true), 0) << out;
  EXPECT_EQ(out.rfind("running (pid ", 0), 0u) << out;
  EXPECT_EQ(out.find(DEMO_ENGINE), std::string::npos) << out;
  EXPECT_EQ(ctl({"logs", "--no-follow"}, &out, true), 1);
  EXPECT_NE(out.find("permission denied: uid 65534 is not allowed to read the "
                     "engine's output"),
            std::string::npos)
      << out;
  pid_t stopper = 0;
  EXPECT_EQ(ctl({"stop"}, &out, false, &stopper), 0) << out;
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(engine); }, 10s));

  // The refused requests left no trace.
  EXPECT_EQ(
      logged("requested by"),
      (std::vector<std::string>{
          "Start requested by uid 0 (pid " + std::to_string(root) +
              "): " + fs::canonical(DEMO_ENGINE).string() +
              " run --disable-color -c " + DEMO_ENGINE,
          "Stop requested by uid 0 (pid " + std::to_string(stopper) + ")"}));
}

}  // namespace
}  // namespace quorvel
