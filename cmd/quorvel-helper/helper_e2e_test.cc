// End-to-end tests of the real quorvel-helper process, built with its paths
// under the build tree. They run one at a time (they share those paths, and
// the helper's start-up sweep ends root processes named "tarnix").
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvel-helper/e2e_util.h"
#include "cmd/quorvelctl/client.h"
#include "gtest/gtest.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

class HelperE2E : public HelperProcessTest {
 protected:
  void TearDown() override {
    HelperProcessTest::TearDown();
    for (pid_t p : engines) {
      if (alive(p)) kill(-p, SIGKILL);
    }
  }

  // Sends one request line on a fresh connection and returns the answer.
  std::string call(const std::string& request) {
    auto c = ctl::Client::Connect(kSocket);
    if (!c.ok()) return "connect failed: " + c.error().message();
    auto line = c->Call(request);
    return line.ok() ? *line : "call failed: " + line.error().message();
  }

  // Runs quorvelctl against the helper's socket, as root or, with asNobody,
  // as uid and gid 65534 with no other groups; returns its exit status and
  // its output in *out, and its pid (the client the helper sees) in *pid.
  int ctl(const std::vector<std::string>& args, std::string* out,
          bool asNobody = false, pid_t* pid = nullptr) {
    std::string outPath = kDir + "/ctl.out";
    fs::remove(outPath);
    std::vector<std::string> argv;
    if (asNobody) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups"};
    }
    argv.insert(argv.end(), {CTL_BIN, "--socket", kSocket});
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t p = spawn(argv, outPath);
    if (pid != nullptr) *pid = p;
    int rc = waitExit(p, 20s);
    *out = readFile(outPath);
    return rc;
  }

  // The helper's log lines that contain part.
  std::vector<std::string> logged(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& m : messages(readFile(kLog))) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  int64_t startDemo() {
    std::string answer =
        call(R"({"id":2,"method":"start","params":{"tarnixPath":")" +
             std::string(DEMO_ENGINE) + R"(","configPath":")" +
             std::string(DEMO_ENGINE) + R"("}})");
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
};

TEST_F(HelperE2E, RefusesToRunWithoutRoot) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  std::ofstream(kState) << R"({"pid":1234567,"pgid":1234567})";
  pid_t p = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                   "--clear-groups", HELPER_BIN},
                  kLog);
  EXPECT_EQ(waitExit(p, 10s), 1);
  EXPECT_EQ(messages(readFile(kLog)),
            (std::vector<std::string>{
                "Quorvel Helper v1.2.0 (protocol 1) starting...",
                "This helper must run as root"}));
  EXPECT_FALSE(fs::exists(kSocket));
  EXPECT_EQ(readFile(kState), R"({"pid":1234567,"pgid":1234567})");
}

// A stale socket file from a killed instance is replaced; the new socket is
// open to every local user whatever the umask; SIGINT while idle shuts down
// at once with the two closing lines and status 0.
TEST_F(HelperE2E, StaleSocketModeAndIdleShutdown) {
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
  EXPECT_EQ(waitExit(helper, 5s), 0);
  helper = -1;
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(fs::exists(kSocket));
  auto msgs = messages(readFile(kLog));
  ASSERT_GE(msgs.size(), 4u) << readFile(kLog);
  EXPECT_EQ(msgs.front(), "Quorvel Helper v1.2.0 (protocol 1) starting...");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Server started successfully"),
            msgs.end());
  EXPECT_EQ(msgs[msgs.size() - 2],
            "Received signal interrupt, shutting down...");
  EXPECT_EQ(msgs.back(), "Server stopped");
}

// The whole road of a client: version, start, output as notifications,
// status, stop, and the exit notice.
TEST_F(HelperE2E, StartWatchStatusStop) {
  startHelper();
  EXPECT_EQ(call(R"({"id":1,"method":"version"})"),
            R"({"id":1,"result":{"version":"1.2.0","protocol":1}})");
  EXPECT_EQ(call(R"({"method":"status"})"),
            R"({"result":{"running":false,"status":"stopped"}})");

  auto watcher = ctl::Client::Connect(kSocket);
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
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(pid)); }));
  // The watcher sees the exit notice after whatever output came first.
  bool sawExit = false;
  for (int i = 0; i < 50 && !sawExit; i++) {
    auto l = watcher->ReadLine();
    ASSERT_TRUE(l.ok());
    sawExit =
        *l ==
        R"({"method":"log","params":{"level":"info","message":"tarnix process exited"}})";
  }
  EXPECT_TRUE(sawExit);
  EXPECT_TRUE(eventually([] { return !fs::exists(kState); }));
  // The daemon log names how it ended (the demo engine ends on SIGTERM with
  // status 0).
  EXPECT_EQ(
      logged("Tarnix process"),
      std::vector<std::string>{"Tarnix process " + std::to_string(pid) +
                               " exited with status 0 after a stop request"})
      << readFile(kLog);
}

// SIGTERM while the engine runs: the engine's group ends, clients are
// disconnected, the socket is gone; a second signal during the shutdown is
// ignored; exit status 0.
TEST_F(HelperE2E, SigtermStopsEngineAndDisconnects) {
  startHelper();
  auto client = ctl::Client::Connect(kSocket);
  ASSERT_TRUE(client.ok());
  int64_t pid = startDemo();
  ASSERT_GT(pid, 0);

  kill(helper, SIGTERM);
  std::this_thread::sleep_for(50ms);
  kill(helper, SIGINT);  // during the shutdown: neither ends it nor repeats it
  EXPECT_EQ(waitExit(helper, 15s), 0);
  helper = -1;
  EXPECT_FALSE(alive(static_cast<pid_t>(pid)));
  EXPECT_FALSE(fs::exists(kSocket));
  // The client reads whatever was queued, then the end of the stream.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; i++) closed = !client->ReadLine().ok();
  EXPECT_TRUE(closed);

  auto msgs = messages(readFile(kLog));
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

// A helper killed outright leaves its engine and state file behind; the
// next instance reaps the engine's group and removes the file before it
// listens.
TEST_F(HelperE2E, OrphanOfKilledHelperIsReaped) {
  startHelper();
  int64_t pid = startDemo();
  ASSERT_GT(pid, 0);
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  helper = -1;
  ASSERT_TRUE(alive(static_cast<pid_t>(pid)));
  ASSERT_TRUE(fs::exists(kState));

  startHelper();
  EXPECT_FALSE(alive(static_cast<pid_t>(pid)));
  EXPECT_FALSE(fs::exists(kState));
  auto msgs = messages(readFile(kLog));
  std::regex reaping("reaping orphan tarnix \\(pid " + std::to_string(pid) +
                     ", started \\d+\\) from previous helper instance");
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [&](const std::string& m) {
                            return std::regex_match(m, reaping);
                          }),
            1)
      << readFile(kLog);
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
  EXPECT_EQ(out, "quorvel-helper 1.2.0 (protocol 1)\n");
  EXPECT_EQ(ctl({"status"}, &out), 3);
  EXPECT_EQ(out, "stopped\n");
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
  EXPECT_EQ(out, R"({"id":1,"result":{"running":true,"pid":)" + pid +
                     R"(,"status":"running"}})"
                     "\n");
  // logs follows the engine's output until it is interrupted.
  const std::string logsPath = kDir + "/ctl-logs.out";
  pid_t follower = spawn({CTL_BIN, "--socket", kSocket, "logs"}, logsPath);
  EXPECT_TRUE(eventually([&] {
    return readFile(logsPath).find("[info] demo engine: tick") !=
           std::string::npos;
  })) << readFile(logsPath);
  kill(follower, SIGINT);
  waitpid(follower, nullptr, 0);

  EXPECT_EQ(ctl({"stop"}, &out), 0);
  EXPECT_EQ(out, "stopped\n");
  EXPECT_EQ(ctl({"bogus"}, &out), 2);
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
  EXPECT_EQ(ctl({"stop"}, &out, false, &stopper), 0) << out;
  EXPECT_EQ(
      logged("requested by"),
      (std::vector<std::string>{
          "Start requested by uid 65534 (pid " + std::to_string(starter) +
              "): " + DEMO_ENGINE + " -c " + DEMO_ENGINE,
          "Stop requested by uid 0 (pid " + std::to_string(stopper) + ")"}));
  EXPECT_TRUE(logged("group").empty()) << readFile(kLog);
}

// Built with a client group ("root" here), the helper lets only root and that
// group's members start and stop the engine; anyone else may still watch.
TEST_F(HelperE2E, LockedDownBuildAdmitsOnlyTheGroup) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  helper = spawn({LOCKED_HELPER_BIN}, kLog);
  // The socket accepts connections (into its backlog) as soon as it listens,
  // a moment before the start-up lines are written: wait for those.
  ASSERT_TRUE(eventually([&] { return !logged("group").empty(); }))
      << readFile(kLog);
  EXPECT_EQ(logged("group"), (std::vector<std::string>{
                                 "Engine control limited to root and group "
                                 "root"}));
  const std::string denied =
      "permission denied: uid 65534 is not allowed to control the engine";
  std::string out;
  EXPECT_EQ(ctl({"start", DEMO_ENGINE, DEMO_ENGINE}, &out, true), 1);
  EXPECT_NE(out.find(denied), std::string::npos) << out;
  EXPECT_EQ(ctl({"status"}, &out, true), 3) << out;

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
  EXPECT_NE(out.find(denied), std::string::npos) << out;
  EXPECT_TRUE(alive(engine));
  EXPECT_EQ(ctl({"--json", "version"}, &out, true), 0) << out;
  EXPECT_EQ(ctl({"status"}, &out, true), 0) << out;
  pid_t stopper = 0;
  EXPECT_EQ(ctl({"stop"}, &out, false, &stopper), 0) << out;
  EXPECT_TRUE(eventually([&] { return !alive(engine); }));

  // The refused requests left no trace.
  EXPECT_EQ(
      logged("requested by"),
      (std::vector<std::string>{
          "Start requested by uid 0 (pid " + std::to_string(root) +
              "): " + DEMO_ENGINE + " -c " + DEMO_ENGINE,
          "Stop requested by uid 0 (pid " + std::to_string(stopper) + ")"}));
}

}  // namespace
}  // namespace quorvel
