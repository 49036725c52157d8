// Load and fault tests of the real quorvel-helper process (the e2e build):
// many and misbehaving clients, long runs of connections, a helper killed
// outright, descriptors running out, and engines whose pipes and lifetime
// part ways. Each is bounded in time and count. They run one at a time
// (they share the e2e paths and run the daemon).
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvel-helper/e2e_util.h"
#include "gtest/gtest.h"
#include "internal/json/json.h"
#include "internal/platform/resources.h"
#include "internal/protocol/protocol.h"
#include "internal/testing/engine.h"
#include "internal/testing/line_client.h"
#include "internal/testing/protocol_text.h"
#include "internal/testing/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace e2e;
using testing::IsLine;
using testing::LineClient;
using testing::LogLine;
using testing::StartLine;
using testing::VersionAnswer;
using testing::VersionLine;
using testing::WriteFile;
std::string stopLine(int64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"stop"})" + "\n";
}
std::string stopAnswer(int64_t id, const std::string& status) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":{"status":")" +
         status + R"("}})";
}
const std::string kExitNotice = LogLine("info", "tarnix process exited");

// A line read, or nothing at the end of the stream or when none came in
// time: what the checks below compare.
std::optional<std::string> orNone(base::Result<std::string> line) {
  if (!line.ok()) return std::nullopt;
  return std::move(*line);
}

// The engine's PID from a "start" answer; 0 when it is none.
int64_t startedPid(const std::optional<std::string>& answer) {
  if (!answer) return 0;
  auto resp = json::Decode<protocol::Response>(*answer);
  if (!resp.ok() || !resp->Result) return 0;
  auto result = json::Decode<protocol::StartResult>(resp->Result->text);
  return result.ok() ? result->PID : 0;
}

// Reads lines until one equals want; false at the end of the stream or
// when it does not come in time.
bool readUntil(LineClient& c, const std::string& want,
               std::chrono::milliseconds patience = 20s) {
  for (;;) {
    auto line = orNone(c.ReadLine(patience));
    if (!line) return false;
    if (*line == want) return true;
  }
}

// Collects the first failure of many threads.
class Failures {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    if (first.empty()) first = what;
    count++;
  }
  std::string report() {
    std::lock_guard<std::mutex> g(mu);
    return count == 0 ? ""
                      : std::to_string(count) + " failures; first: " + first;
  }

 private:
  std::mutex mu;
  std::string first;
  int count = 0;
};

class HelperLoad : public HelperProcessTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs only as root";
    HelperProcessTest::SetUp();
  }
  void TearDown() override {
    HelperProcessTest::TearDown();
    for (pid_t p : strays) {
      if (ProcessRunning(p)) kill(p, SIGKILL);
    }
  }

  // SIGTERM, and an orderly exit with status 0 in good time. Under the
  // sanitizers a leak or a race found on the way out shows up here.
  void stopHelper() {
    ASSERT_GT(helper, 0);
    kill(helper, SIGTERM);
    EXPECT_EQ(WaitExit(helper, 20s), 0) << ReadFile(kLog);
    helper = -1;
  }

  // One request on a fresh connection; its answer, notifications skipped.
  std::optional<std::string> call(const std::string& line) {
    LineClient c(kSocket);
    if (!c.connected()) return std::nullopt;
    c.Write(line);
    return orNone(c.Response());
  }

  // Samples the helper until two samples a little apart agree.
  Usage settledUsage() {
    Usage last = usageOf(helper);
    for (int i = 0; i < 50; i++) {
      std::this_thread::sleep_for(100ms);
      Usage now = usageOf(helper);
      if (now.fds == last.fds && now.threads == last.threads) return now;
      last = now;
    }
    return last;
  }

  std::vector<pid_t> strays;  // processes to kill should the test fail
};

// Two hundred clients connect, send and leave in a loop, most of them
// rudely (mid-line, with answers unread, at once), while two others start
// and stop a flooding engine, one watches every notification and one never
// reads. If this failed, busy or misbehaving clients could crash or wedge
// the root daemon, garble or cross the answers and lines of well-behaved
// clients, make a client that does not read hold up the others, or leak a
// descriptor or a thread per connection.
TEST_F(HelperLoad, ClientChurnWhileTheEngineFloodsAndRestarts) {
  startHelper();
  const std::string storm =
      WriteFile(kDir + "/storm", "flood 3000 100\nout done\npause\n");
  // One whole launch first: an ended launch keeps its pipes until the next
  // one, so the baseline holds them too.
  ASSERT_GT(startedPid(call(StartLine(1, storm))), 0);
  ASSERT_EQ(call(stopLine(2)), stopAnswer(2, "stopped"));
  const Usage before = settledUsage();

  auto stuck = std::make_unique<LineClient>(kSocket);  // never reads
  auto watcher = std::make_unique<LineClient>(kSocket);
  const std::string stormLine = LogLine("info", std::string(99, 'f'));
  // The last launch's lines, numbered from 0 as the engine's seqpace writes
  // them.
  auto finalLine = [](int n) {
    char number[16];
    snprintf(number, sizeof number, "%010d ", n);
    return LogLine("info", number + std::string(388, 'f'));
  };
  const std::string finalDone = LogLine("info", "final-done");
  Failures failures;
  int finalLines = 0;
  std::thread watch([&] {
    // Every line is a whole notification of one of the known kinds.
    for (;;) {
      auto line = orNone(watcher->ReadLine(60s));
      if (!line) return failures.add("watcher: stream ended or stalled");
      if (*line == stormLine || *line == kExitNotice ||
          *line == LogLine("info", "done")) {
        continue;
      }
      if (*line == finalLine(finalLines)) {
        finalLines++;
      } else if (*line == finalDone) {
        return;
      } else {
        failures.add("watcher got: " + line->substr(0, 200));
      }
    }
  });

  std::vector<std::thread> threads;
  constexpr int kControllers = 2, kLaunches = 10;
  for (int k = 0; k < kControllers; k++) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kLaunches; i++) {
        LineClient c(kSocket);
        const int64_t id = 1000 * (k + 1) + 2 * i;
        c.Write(StartLine(id, storm));
        auto started = orNone(c.Response());
        // The other controller may have an engine running.
        if (startedPid(started) == 0 &&
            (!started ||
             started->find("already running") == std::string::npos)) {
          failures.add("start: " + started.value_or("no answer"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
        c.Write(stopLine(id + 1));
        auto stopped = orNone(c.Response());
        if (stopped != stopAnswer(id + 1, "stopped") &&
            stopped != stopAnswer(id + 1, "not_running")) {
          failures.add("stop: " + stopped.value_or("no answer"));
        }
      }
    });
  }
  constexpr int kClients = 200, kRounds = 8;
  for (int n = 0; n < kClients; n++) {
    threads.emplace_back([&, n] {
      for (int round = 0; round < kRounds; round++) {
        LineClient c(kSocket);
        if (!c.connected()) return failures.add("connect failed");
        const int64_t id = 100000 + 100 * n + round;
        switch ((n + round) % 5) {
          case 0: {  // polite: two requests, both answered, in order
            c.Write(VersionLine(id) + R"({"method":"status"})" + "\n");
            auto a = orNone(c.Response());
            auto b = orNone(c.Response());
            if (a != VersionAnswer(id) || !b ||
                b->rfind(R"({"result":{"running":)", 0) != 0) {
              failures.add("answers: " + a.value_or("none") + " / " +
                           b.value_or("none"));
            }
            break;
          }
          case 1:  // leaves with its answer unread
            c.Write(VersionLine(id));
            break;
          case 2:  // leaves in the middle of a line
            c.Write(R"({"id":5,"method":"vers)");
            break;
          case 3: {  // a burst, of which it reads the first answer only
            std::string burst;
            for (int i = 0; i < 64; i++) burst += VersionLine(id + i);
            c.Write(burst);
            if (orNone(c.Response()) != VersionAnswer(id)) {
              failures.add("first answer of a burst");
            }
            break;
          }
          case 4:  // connects and leaves
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // After the storm a last launch prints well past the bound of unsent
  // output, which the client that never reads cannot escape; the watcher
  // must still get every line of it, in order. Paced (10,000 lines of 400
  // bytes a second, 2.5 s in all), so that only a watcher kept from running
  // for most of that time falls as far behind as the client that never
  // reads.
  const std::string last = WriteFile(
      kDir + "/last", "seqpace 25000 400 10000 50\nout final-done\npause\n");
  int64_t pid = startedPid(call(StartLine(3, last)));
  EXPECT_GT(pid, 0);
  watch.join();
  EXPECT_EQ(finalLines, 25000);
  EXPECT_EQ(failures.report(), "");
  EXPECT_TRUE(stuck->WaitEof());
  EXPECT_GE(countMessages(ReadFile(kLog), "Dropping client that does not read"),
            1u);
  EXPECT_EQ(call(stopLine(4)), stopAnswer(4, "stopped"));

  // Every connection is gone: descriptors and threads are back. An ended
  // launch keeps its pipes until a later launch collects it, and launches
  // still draining when the last one began wait for the one after that: a
  // short launch collects them, leaving its own pipes, as at the start.
  watcher.reset();
  stuck.reset();
  const std::string brief = WriteFile(kDir + "/brief", "exit 0\n");
  const std::string idle = R"({"result":{"running":false,"status":"stopped"}})";
  Usage after;
  EXPECT_TRUE(Eventually(
      [&] {
        if (startedPid(call(StartLine(5, brief))) == 0) return false;
        if (!Eventually(
                [&] {
                  return call(R"({"method":"status"})"
                              "\n") == idle;
                },
                10s)) {
          return false;
        }
        after = usageOf(helper);
        return after.fds == before.fds && after.threads == before.threads;
      },
      20s))
      << "descriptors " << before.fds << " -> " << after.fds << ", threads "
      << before.threads << " -> " << after.threads;
  stopHelper();
}

// Ten thousand connections, one after another, each answered or closed at
// once. The helper's descriptors and threads come back to where they were
// and its memory stays within a margin. If this failed, each connection
// would cost the long-running root daemon a descriptor, a thread or memory
// until it could serve no one.
TEST_F(HelperLoad, TenThousandConnectionsLeaveNothingBehind) {
  // AddressSanitizer holds freed memory back on purpose (its quarantine);
  // kept small, resident memory shows what the helper really keeps.
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=1";
  if (const char* o = getenv("ASAN_OPTIONS")) asan += std::string(":") + o;
  startHelper({asan});
  auto connection = [&](int i) {
    LineClient c(kSocket);
    if (i % 4 == 3) return;  // closed at once
    c.Write(VersionLine(i + 1));
    auto answer = orNone(c.Response());
    EXPECT_EQ(answer, VersionAnswer(i + 1));
  };
  // Warm-up: the allocators' pools and the thread stack cache fill first
  // (the sanitizers' own bookkeeping takes a few thousand connections).
  for (int i = 0; i < 2000; i++) connection(i);
  const Usage before = settledUsage();
  for (int i = 0; i < 10000 && !HasFailure(); i++) connection(i);
  Usage after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = usageOf(helper);
        return after.fds == before.fds && after.threads == before.threads;
      },
      20s))
      << "descriptors " << before.fds << " -> " << after.fds << ", threads "
      << before.threads << " -> " << after.threads;
  EXPECT_LE(after.rssKb, before.rssKb + 8 * 1024)
      << "resident memory " << before.rssKb << " kB -> " << after.rssKb
      << " kB";
  stopHelper();
}

// A thousand clients connect and close at once, in a burst that leaves many
// of them gone before the helper takes them in, while another client asks
// for the version throughout. Each gone client is its own loss: no log line,
// no back-off, and the other client is answered every time. If this failed,
// any local user could slow every other client's connecting, and fill the
// log, with a loop of connect-and-close (macOS refuses options on such a
// socket, so a per-accept setsockopt turned each into a failed accept).
TEST_F(HelperLoad, ClientsThatConnectAndCloseCostOthersNothing) {
  startHelper();
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 1000; i++) {
      auto fd = platform::ConnectUnix(kSocket);  // closed at once
      if (!fd.ok()) ADD_FAILURE() << fd.error().message();
    }
    done = true;
  });
  LineClient asker(kSocket);
  int answered = 0;
  for (int id = 1; !done.load() || answered == 0; id++) {
    asker.Write(VersionLine(id));
    ASSERT_THAT(asker.Response(), IsLine(VersionAnswer(id)));
    answered++;
  }
  churn.join();
  const std::string log = ReadFile(kLog);
  EXPECT_EQ(countMessages(log, "Error accepting connection"), 0u) << log;
  EXPECT_EQ(countMessages(log, "Error reading client credentials"), 0u);
  stopHelper();
}

// The helper is killed outright in the middle of a flood. The next instance
// ends the engine left behind, whether it outlived its pipe or died with it,
// removes the state file and serves a new launch. If this failed, a crash of
// the helper would leave a root engine running that nobody can stop, or a
// stale record for the next start-up to trip over.
TEST_F(HelperLoad, KilledMidFloodAndRestarted) {
  // Orphans come to this process, which reaps them the way init does. (Where
  // init does not reap, an ended engine would stay a zombie, which signal 0
  // still finds.)
  if (base::Error err = platform::BecomeChildSubreaper(); !err.ok()) {
    if (err.code() == ENOSYS) GTEST_SKIP() << err.message();
    FAIL() << err.message();
  }
  // A name with "tarnix" in it, which the orphan check looks for.
  const std::string engine = testing::EngineLink(kDir, "flood-tarnix");
  struct Case {
    const char* name;
    const char* sigpipe;
  } cases[] = {
      {"the engine dies with its pipe", "default"},
      {"the engine outlives its pipe", "ignore"},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHelper();
    const std::string script = WriteFile(
        kDir + "/flood-" + c.sigpipe,
        std::string("sigpipe ") + c.sigpipe + "\nflood 10000000 100\npause\n");
    LineClient watcher(kSocket);
    watcher.Write(StartLine(1, script, engine));
    const pid_t pid =
        static_cast<pid_t>(startedPid(orNone(watcher.Response())));
    ASSERT_GT(pid, 0);
    strays.push_back(pid);
    ASSERT_TRUE(readUntil(watcher, LogLine("info", std::string(99, 'f'))));

    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    helper = -1;
    ASSERT_TRUE(fs::exists(kState));
    std::atomic<bool> reaped{false};
    std::thread reaper([&] { reaped = waitpid(pid, nullptr, 0) == pid; });

    startHelper();  // the clean-up is over once it listens
    EXPECT_TRUE(Eventually([&] { return reaped.load(); }, 5s))
        << "the engine outlived the restart";
    if (!reaped) kill(pid, SIGKILL);
    reaper.join();
    strays.pop_back();
    EXPECT_FALSE(fs::exists(kState));
    if (std::string(c.sigpipe) == "ignore") {
      EXPECT_EQ(countMessages(ReadFile(kLog), "reaping orphan tarnix (pid " +
                                                  std::to_string(pid) + ","),
                1u)
          << ReadFile(kLog);
    }
    const std::string quiet = WriteFile(kDir + "/quiet", "out up\npause\n");
    EXPECT_GT(startedPid(call(StartLine(++id, quiet))), 0);
    ++id;
    EXPECT_EQ(call(stopLine(id)), stopAnswer(id, "stopped"));
    stopHelper();
  }
}

// Descriptors run out in the helper (a low RLIMIT_NOFILE set on the running
// process). Accepting fails: the helper logs it a bounded number of times
// while it backs off instead of spinning, answers a launch that needs pipes
// with an error, and serves the clients that waited once descriptors are
// free again. If this failed, a local user holding connections open could
// make the root daemon spin, flood its log, crash, or stop accepting for
// good.
TEST_F(HelperLoad, DescriptorExhaustionBacksOffAndRecovers) {
  startHelper();
  const Usage idle = settledUsage();
  constexpr int kHeadroom = 4;
  auto old = platform::OpenFileLimitOf(helper);
  if (!old.ok() && old.error().code() == ENOSYS) {
    GTEST_SKIP() << old.error().message();
  }
  ASSERT_TRUE(old.ok()) << old.error().message();
  struct rlimit low = *old;
  low.rlim_cur = static_cast<rlim_t>(idle.fds + kHeadroom);
  ASSERT_TRUE(platform::SetOpenFileLimitOf(helper, low).ok());

  // Served clients take up the headroom.
  std::vector<std::unique_ptr<LineClient>> holders;
  for (int i = 0; i < kHeadroom; i++) {
    holders.push_back(std::make_unique<LineClient>(kSocket));
    holders.back()->Write(VersionLine(i + 1));
    ASSERT_THAT(holders.back()->Response(), IsLine(VersionAnswer(i + 1)));
  }
  const std::string quiet = WriteFile(kDir + "/quiet", "out up\npause\n");
  holders[0]->Write(StartLine(10, quiet));
  auto refused = orNone(holders[0]->Response());
  ASSERT_TRUE(refused.has_value()) << ReadFile(kLog);
  EXPECT_NE(refused->find(R"("code":-32003)"), std::string::npos) << *refused;

  // Later clients wait in the listen queue.
  std::vector<std::unique_ptr<LineClient>> waiting;
  for (int i = 0; i < 3; i++) {
    waiting.push_back(std::make_unique<LineClient>(kSocket));
    waiting.back()->Write(VersionLine(20 + i));
  }
  std::this_thread::sleep_for(1500ms);
  const size_t failures =
      countMessages(ReadFile(kLog), "Error accepting connection");
  EXPECT_GE(failures, 1u);
  // Pauses of 5, 10, 20 ... ms up to 1 s: about ten in 1.5 s, not thousands.
  EXPECT_LE(failures, 15u);

  holders.clear();
  for (int i = 0; i < 3; i++) {
    EXPECT_THAT(waiting[i]->Response(), IsLine(VersionAnswer(20 + i)));
  }
  ASSERT_TRUE(platform::SetOpenFileLimitOf(helper, *old).ok());
  EXPECT_GT(startedPid(call(StartLine(30, quiet))), 0);
  EXPECT_EQ(call(stopLine(31)), stopAnswer(31, "stopped"));
  stopHelper();
}

// Engines whose pipes and lifetime part ways: one closes its pipes and runs
// on; two exit while a child of theirs (in their group, or in a session of
// its own) still holds the pipes. The helper stops the first, ends the
// child in the group with its engine, notices and announces the others'
// exit, launches again at once and shuts down without waiting for the
// pipes the child in its own session holds. If this failed, a "stop" or the
// helper's shutdown could hang for good, the helper would take a gone
// engine for running and refuse every new launch, or a child of the
// engine's group would outlive it.
TEST_F(HelperLoad, EnginePipesAndLifetimeApart) {
  startHelper();
  LineClient watcher(kSocket);
  struct Case {
    const char* name;
    const char* script;
    bool exits;
  } cases[] = {
      {"closes its pipes and runs on", "out bye\nclosepipes\npause\n", false},
      {"exits, a child in its group holds the pipes",
       "child default\nsleep 100\nout bye\nexit 0\n", true},
      {"exits, a child in its own session holds the pipes",
       "linger 60000\nsleep 100\nout bye\nexit 0\n", true},
  };
  std::vector<pid_t> holders;  // the children that keep pipes open
  std::vector<pid_t> grouped;  // those of them in the engine's group
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        WriteFile(kDir + "/case" + std::to_string(id), c.script);
    ASSERT_GT(startedPid(call(StartLine(++id, script))), 0);
    bool bye = false, exited = false;
    auto next = [&] {
      auto line = orNone(watcher.ReadLine());
      if (!line) return false;
      for (const char* kind : {"child ", "linger "}) {
        const std::string tag = std::string(R"("message":")") + kind;
        if (size_t at = line->find(tag); at != std::string::npos) {
          const pid_t p = std::atoi(line->c_str() + at + tag.size());
          (kind[0] == 'c' ? grouped : holders).push_back(p);
          strays.push_back(p);
        }
      }
      bye |= *line == LogLine("info", "bye");
      exited |= *line == kExitNotice;
      return true;
    };
    while (!bye) ASSERT_TRUE(next());
    if (!c.exits) {
      auto t0 = Clock::now();
      ++id;
      EXPECT_EQ(call(stopLine(id)), stopAnswer(id, "stopped"));
      EXPECT_LT(Clock::now() - t0, 4s);
    }
    // (The notice may come before the engine's last line.)
    while (!exited) ASSERT_TRUE(next()) << "no exit notice";
    EXPECT_EQ(call(R"({"method":"status"})"
                   "\n"),
              R"({"result":{"running":false,"status":"stopped"}})");
    ++id;
    EXPECT_EQ(call(stopLine(id)), stopAnswer(id, "not_running"));
  }
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_FALSE(ProcessRunning(grouped[0])) << "ended with its engine";
  ASSERT_EQ(holders.size(), 1u);

  // The pipes of the earlier launches are still held: a new launch and its
  // output are not held up by them, and neither is the shutdown.
  const std::string again = WriteFile(kDir + "/again", "out again\npause\n");
  EXPECT_GT(startedPid(call(StartLine(++id, again))), 0);
  EXPECT_TRUE(readUntil(watcher, LogLine("info", "again")));
  for (pid_t h : holders) EXPECT_TRUE(ProcessRunning(h));
  auto t0 = Clock::now();
  stopHelper();
  EXPECT_LT(Clock::now() - t0, 10s);
}

// Whether the helper's resident memory says what the helper keeps:
// ThreadSanitizer's allocator and shadow memory keep much of what it frees.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsTheHelpers = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kResidentMemoryIsTheHelpers = false;
#else
constexpr bool kResidentMemoryIsTheHelpers = true;
#endif
#else
constexpr bool kResidentMemoryIsTheHelpers = true;
#endif

// One unprivileged user's 64 connections (the per-user limit), each with a
// small receive buffer, pipelining requests and never reading: half of them
// short invalid lines, half 1 MiB method names of "<" (six times longer
// once escaped). The helper's resident memory grows by less than 256 MiB,
// root is answered throughout, and once the user has gone the memory goes
// back to the system. If this failed, any local user could make the root
// daemon hold gigabytes (answers queued unsent, their bookkeeping, echoes
// of the method names) until the system ran out. Under ThreadSanitizer
// only the answering is checked.
TEST_F(HelperLoad, PipeliningWithoutReadingStaysWithinItsMemoryBound) {
  // AddressSanitizer holds freed memory back on purpose (its quarantine);
  // kept small, resident memory shows what the helper really keeps.
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=1";
  if (const char* o = getenv("ASAN_OPTIONS")) asan += std::string(":") + o;
  startHelper({asan});
  {
    // The allocator's first arenas and pools, before the baseline.
    LineClient warm(kSocket);
    warm.Write(VersionLine(1));
    ASSERT_THAT(warm.Response(), IsLine(VersionAnswer(1)));
  }
  const long before = settledUsage().rssKb;

  // Everything the flooding child needs is made before it is forked: it
  // only makes system calls.
  constexpr int kConnections = 64;
  std::string shortLines;
  for (int i = 0; i < 130000; i++) shortLines += "x\n";
  const std::string longLine =
      R"({"method":")" + std::string(protocol::kMaxRequestBytes - 64, '<') +
      "\"}\n";
  std::string longLines;
  for (int i = 0; i < 8; i++) longLines += longLine;
  const std::string path = reachable(kSocket);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.data(), path.size());

  const pid_t flood = fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fds[kConnections];
    size_t sent[kConnections] = {};
    for (int i = 0; i < kConnections; i++) {
      fds[i] = socket(AF_UNIX, SOCK_STREAM, 0);
      const int small = 4096;
      setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (connect(fds[i], reinterpret_cast<struct sockaddr*>(&addr),
                  sizeof addr) != 0) {
        _exit(4);
      }
      fcntl(fds[i], F_SETFL, O_NONBLOCK);
    }
    // Writes for three seconds, or until everything is written; a writer
    // that is held up waits in poll.
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= 3) break;
      struct pollfd pfds[kConnections];
      int waiting = 0;
      for (int i = 0; i < kConnections; i++) {
        const std::string& data = i % 2 ? longLines : shortLines;
        if (sent[i] == data.size()) continue;
        ssize_t n = send(fds[i], data.data() + sent[i], data.size() - sent[i],
                         MSG_NOSIGNAL);
        if (n > 0) sent[i] += static_cast<size_t>(n);
        // Dropped: that connection is done.
        if (n < 0 && errno != EAGAIN) sent[i] = data.size();
        pfds[waiting++] = {fds[i], POLLOUT, 0};
      }
      if (waiting == 0) break;
      poll(pfds, static_cast<nfds_t>(waiting), 100);
    }
    _exit(0);  // closes every connection
  }
  strays.push_back(flood);

  // Root asks all along, while the helper's memory is sampled.
  LineClient root(kSocket);
  long peak = before;
  int status = 0;
  for (int id = 1; waitpid(flood, &status, WNOHANG) == 0; id++) {
    peak = std::max(peak, usageOf(helper).rssKb);
    root.Write(VersionLine(id));
    ASSERT_THAT(root.Response(), IsLine(VersionAnswer(id)));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  peak = std::max(peak, usageOf(helper).rssKb);
  if (!kResidentMemoryIsTheHelpers) {
    stopHelper();
    return;
  }
  EXPECT_LT(peak - before, 256 * 1024)
      << "resident memory " << before << " kB -> " << peak << " kB";

  // Gone with the user: within a margin of where it was.
  long after = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        after = usageOf(helper).rssKb;
        return after <= before + 32 * 1024;
      },
      20s))
      << "resident memory " << before << " kB -> peak " << peak << " kB -> "
      << after << " kB";
  root.Write(VersionLine(1));
  EXPECT_THAT(root.Response(), IsLine(VersionAnswer(1)));
  stopHelper();
}

}  // namespace
}  // namespace quorvel
