#include "internal/process/manager.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/base/notification.h"
#include "internal/platform/files.h"
#include "internal/platform/process_table.h"
#include "internal/platform/signals.h"
#include "internal/process/statefile.h"
#include "internal/testing/engine.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/processes.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::EngineLink;
using testing::EnginePath;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

struct Message {
  std::string level;
  std::string text;
  bool operator==(const Message&) const = default;
};

// Collects every callback message; tests wait on it with deadlines.
class Collector {
 public:
  LogBatchCallback callback() {
    return testing::EachLine([this](std::string level, std::string text) {
      std::lock_guard<std::mutex> g(mu);
      messages.push_back({std::move(level), std::move(text)});
      arrivals.push_back(steady_clock::now());
      cv.notify_all();
    });
  }
  // Waits until pred(messages) holds; false on time-out.
  template <typename Pred>
  bool WaitUntil(Pred pred, milliseconds timeout = milliseconds(10000)) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, timeout, [&] { return pred(messages); });
  }
  bool WaitFor(const Message& m, milliseconds timeout = milliseconds(10000)) {
    return WaitUntil(
        [&](const std::vector<Message>& all) {
          return std::find(all.begin(), all.end(), m) != all.end();
        },
        timeout);
  }
  bool WaitForExit(milliseconds timeout = milliseconds(10000)) {
    return WaitFor({"info", "tarnix process exited"}, timeout);
  }
  // Waits until m has arrived exactly n times; false on time-out.
  bool WaitForCount(const Message& m, size_t n) {
    return WaitUntil([&](const std::vector<Message>& all) {
      return static_cast<size_t>(std::count(all.begin(), all.end(), m)) == n;
    });
  }
  // How often m has arrived so far.
  size_t Count(const Message& m) {
    const std::vector<Message> all = All();
    return static_cast<size_t>(std::count(all.begin(), all.end(), m));
  }
  std::vector<Message> All() {
    std::lock_guard<std::mutex> g(mu);
    return messages;
  }
  // When each message of All() arrived.
  std::vector<steady_clock::time_point> Arrivals() {
    std::lock_guard<std::mutex> g(mu);
    return arrivals;
  }
  // Texts of one level, in arrival order.
  std::vector<std::string> Texts(const std::string& level) {
    std::vector<std::string> out;
    for (const Message& m : All()) {
      if (m.level == level) out.push_back(m.text);
    }
    return out;
  }
  // "key value" lines of the engine's report, keyed by their first word.
  std::map<std::string, std::string> Report() {
    std::map<std::string, std::string> r;
    for (const std::string& line : Texts("info")) {
      size_t sp = line.find(' ');
      std::string key = line.substr(0, sp);
      std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (key == "argv" || key == "stream") {
        size_t sp2 = rest.find(' ');
        key += ' ';
        key += rest.substr(0, sp2);
        rest = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
      }
      r[key] = rest;
    }
    return r;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> messages;
  std::vector<steady_clock::time_point> arrivals;
};

const StopTimeouts kFast{milliseconds(300), milliseconds(300)};

// Runs the test from dir with PATH set to path; the destructor goes back
// to "/" and to the PATH before.
class WorkingDirAndPath {
 public:
  WorkingDirAndPath(const std::string& dir, const std::string& path) {
    const char* old = getenv("PATH");
    savedPath = old ? old : "";
    EXPECT_EQ(chdir(dir.c_str()), 0);
    setenv("PATH", path.c_str(), 1);
  }
  ~WorkingDirAndPath() {
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(chdir("/"), 0);
  }
  WorkingDirAndPath(const WorkingDirAndPath&) = delete;
  WorkingDirAndPath& operator=(const WorkingDirAndPath&) = delete;

 private:
  std::string savedPath;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    statePath = dir.path() + "/state";
    fdsWithoutManager = testing::OpenFds();
    m = NewManager(statePath, kFast);
    m->SetLogCallback(log.callback());
  }
  std::string script(const std::string& body) {
    return dir.Write("script-" + std::to_string(scripts++), body);
  }
  int64_t start(const std::string& body) {
    auto pid = m->Start(EnginePath(), script(body));
    EXPECT_TRUE(pid.ok()) << pid.error().message();
    return pid.ok() ? *pid : 0;
  }
  bool waitStopped(milliseconds timeout = milliseconds(10000)) {
    return testing::Eventually([&] { return !m->IsRunning(); }, timeout);
  }

  TempDir dir;
  std::string statePath;
  Collector log;
  std::unique_ptr<Manager> m;
  std::vector<int> fdsWithoutManager;
  int scripts = 0;
};

TEST_F(ManagerTest, StartFailuresLeaveItStopped) {
  const std::string cfg = script("exit 0");
  const std::string missing = dir.path() + "/missing";
  const std::string plain = dir.Write("plain", "not a program", 0644);
  const std::string dangling = dir.path() + "/dangling";
  fs::create_symlink(missing, dangling);
  fs::create_directory(dir.path() + "/adir");
  // A bare name present in the working directory passes the existence
  // check, but the launch looks for it along PATH only.
  dir.Write("bare-engine", "", 0755);
  std::optional<WorkingDirAndPath> inDir(std::in_place, dir.path(),
                                         "/nonexistent");

  struct Case {
    std::string engine, config, want;
  } cases[] = {
      {missing, cfg, "tarnix binary not found: " + missing},
      {missing, missing, "tarnix binary not found: " + missing},
      {dangling, cfg, "tarnix binary not found: " + dangling},
      {EnginePath(), missing, "config file not found: " + missing},
      {EnginePath(), dangling, "config file not found: " + dangling},
      {dir.path() + "/adir", cfg,
       "failed to start tarnix: exec " + dir.path() +
           "/adir: Permission denied"},
      {plain, cfg,
       "failed to start tarnix: exec " + plain + ": Permission denied"},
      {"bare-engine", cfg,
       "failed to start tarnix: exec \"bare-engine\": executable file not "
       "found in PATH"},
      // A status query failing otherwise than "missing" passes the check.
      {plain + "/x", cfg,
       "failed to start tarnix: exec " + plain + "/x: Not a directory"},
  };
  for (const Case& c : cases) {
    auto pid = m->Start(c.engine, c.config);
    ASSERT_FALSE(pid.ok()) << c.want;
    EXPECT_EQ(pid.error().message(), c.want);
    EXPECT_FALSE(m->IsRunning());
    EngineStatus st = m->Status();
    EXPECT_EQ(st.running, false);
    EXPECT_EQ(st.pid, 0);
  }
  inDir.reset();
  EXPECT_FALSE(fs::exists(statePath));
  EXPECT_TRUE(log.All().empty());
  // The pipes of the failed launches are all closed again.
  m.reset();
  EXPECT_EQ(testing::OpenFds(), fdsWithoutManager);
}

TEST_F(ManagerTest, BareNameIsLookedUpOnPath) {
  TempDir bin;
  EngineLink(bin.path(), "quorvel-bare-engine");
  // The working directory holds a same-named file that is no program: the
  // launch must not use it.
  dir.Write("quorvel-bare-engine", "not a program", 0644);
  const std::string cfg = script("report");
  base::Result<int64_t> pid = base::Error::Msg("unset");
  {
    WorkingDirAndPath inDir(dir.path(), "/nonexistent:" + bin.path());
    pid = m->Start("quorvel-bare-engine", cfg);
  }
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  ASSERT_TRUE(log.WaitForExit());
  ASSERT_TRUE(log.WaitUntil([](auto& all) { return all.size() > 10; }));
  EXPECT_EQ(log.Report()["argv 0"], "quorvel-bare-engine");
}

// The engine reports what it was given; the test thread first makes the
// state that must not leak: ignored and blocked signals, an environment
// mark and a working directory.
TEST_F(ManagerTest, LaunchAttributes) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  setenv("QUORVEL_TEST_MARK", "mark-7", 1);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // A config path with a space and an engine path through a link, both
  // handed over unchanged.
  const std::string cfg = dir.Write("my config", "report\nout ready\npause\n");
  const std::string engine = EngineLink(dir.path(), "engine link");

  const auto before = std::chrono::system_clock::now();
  auto pid = m->Start(engine, cfg);
  const auto after = std::chrono::system_clock::now();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  ASSERT_TRUE(log.WaitFor({"info", "ready"}));

  auto r = log.Report();
  const std::string p = std::to_string(*pid);
  EXPECT_EQ(r["argc"], "5");
  EXPECT_EQ(r["argv 0"], engine);
  EXPECT_EQ(r["argv 1"], "run");
  EXPECT_EQ(r["argv 2"], "--disable-color");
  EXPECT_EQ(r["argv 3"], "-c");
  EXPECT_EQ(r["argv 4"], cfg);
  EXPECT_EQ(r["pid"], p);
  EXPECT_EQ(r["pgid"], p);
  EXPECT_EQ(r["sid"], p) << "a session of its own";
  EXPECT_EQ(r["fds"], "0,1,2");
  EXPECT_EQ(r["stream 0"], "null");
  EXPECT_EQ(r["stream 1"], "pipe");
  EXPECT_EQ(r["stream 2"], "pipe");
  EXPECT_EQ(r["cwd"], fs::canonical(dir.path()).string());
  EXPECT_EQ(r["mark"], "mark-7");
  EXPECT_EQ(r["blocked"], "");
  EXPECT_EQ(r["nondefault"], "");
  ASSERT_EQ(chdir("/"), 0);

  EngineStatus st = m->Status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, *pid);

  // The record: compact, in field order, the PID twice, and the kernel's
  // start stamp of the engine.
  auto text = platform::ReadWholeFile(statePath);
  ASSERT_TRUE(text.ok());
  auto rec = readStateFile(statePath);
  ASSERT_TRUE(rec.ok());
  const int64_t t0 =
      std::chrono::duration_cast<seconds>(before.time_since_epoch()).count();
  const int64_t t1 =
      std::chrono::duration_cast<seconds>(after.time_since_epoch()).count();
  EXPECT_GE(rec->StartedAtUnix, t0);
  EXPECT_LE(rec->StartedAtUnix, t1);
  auto stamp = platform::ProcessStartOf(static_cast<pid_t>(*pid));
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(rec->ProcessStart, static_cast<int64_t>(stamp->stamp));
  EXPECT_EQ(*text,
            "{\"pid\":" + p + ",\"pgid\":" + p + ",\"tarnixPath\":\"" + engine +
                "\",\"startedAtUnix\":" + std::to_string(rec->StartedAtUnix) +
                ",\"processStart\":" + std::to_string(rec->ProcessStart) + "}");

  EXPECT_TRUE(m->Stop().ok());
  ASSERT_TRUE(log.WaitForExit());
  EXPECT_FALSE(fs::exists(statePath));
  st = m->Status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.pid, 0);
}

TEST_F(ManagerTest, RelaysLinesOfBothStreams) {
  // At the exit notice the state file is already gone.
  std::atomic<int> fileAtNotice{-1};
  m->SetLogCallback([&, cb = log.callback()](std::span<const LogLine> batch) {
    for (const LogLine& line : batch) {
      if (line.message == "tarnix process exited")
        fileAtNotice = fs::exists(statePath);
    }
    cb(batch);
  });
  start(
      "rawout a\\r\\n\\nx\\ry\\n\n"
      "err first error\n"
      "rawerr \\r\\n\n"
      "bytes out 65535 L\n"
      "rawout \\n\n"
      "bytes out 70000 M\n"
      "rawout \\r\\n\n"
      "rawout \\xff\\x00end\\n\n"
      "rawout z\n"
      "rawerr tail\\r\n");
  ASSERT_TRUE(log.WaitForExit());
  const std::vector<std::string> wantOut = {"a",
                                            "",
                                            "x\ry",
                                            std::string(65535, 'L'),
                                            std::string(65535, 'M'),
                                            std::string(70000 - 65535, 'M'),
                                            std::string("\xff\0end", 5),
                                            "z"};
  const std::vector<std::string> wantErr = {"first error", "", "tail"};
  ASSERT_TRUE(log.WaitUntil([&](auto& all) {
    return all.size() >= wantOut.size() + wantErr.size() + 1;
  }));
  // Lines keep their order, and the exit notice comes after the last one.
  EXPECT_EQ(log.All().back(), (Message{"info", "tarnix process exited"}));
  std::vector<std::string> out = log.Texts("info");
  out.pop_back();
  EXPECT_TRUE(out == wantOut) << out.size();
  EXPECT_EQ(log.Texts("error"), wantErr);
  EXPECT_TRUE(log.Texts("warn").empty());
  EXPECT_EQ(fileAtNotice.load(), 0);
}

// With no callback the output is consumed and dropped: an engine that
// writes far more than a pipe holds still runs to its end.
TEST_F(ManagerTest, NoCallbackDrainsAndSendsNothing) {
  m->SetLogCallback(nullptr);
  start("flood 50000 100\nerr done\n");
  EXPECT_TRUE(waitStopped());
  EXPECT_TRUE(log.All().empty());
}

// Every line of a flood arrives, in order, while callbacks are swapped.
TEST_F(ManagerTest, FloodLosesNothing) {
  std::atomic<long> lines{0};
  std::atomic<bool> ok{true};
  auto counter = [&](std::string level, std::string text) {
    if (level != "info" || text == "tarnix process exited") return;
    if (text.size() != 99 || text.find_first_not_of('f') != std::string::npos) {
      ok = false;
    }
    lines++;
  };
  m->SetLogCallback(testing::EachLine(counter));
  start("flood 200000 100\n");
  // Replacing the callback meanwhile is safe and loses nothing.
  for (int i = 0; i < 50; i++) m->SetLogCallback(testing::EachLine(counter));
  EXPECT_TRUE(waitStopped());
  (void)testing::Eventually([&] { return lines >= 200000; }, seconds(20));
  EXPECT_EQ(lines.load(), 200000);
  EXPECT_TRUE(ok.load());
}

// A changed callback takes effect from the next line on; a cleared one
// drops lines.
TEST_F(ManagerTest, CallbackChangesApplyToTheNextLine) {
  Collector second;
  start("out one\nsleep 300\nout two\nsleep 300\nout three\npause\n");
  ASSERT_TRUE(log.WaitFor({"info", "one"}));
  m->SetLogCallback(second.callback());
  ASSERT_TRUE(second.WaitFor({"info", "two"}));
  m->SetLogCallback(nullptr);
  std::this_thread::sleep_for(milliseconds(600));  // "three" goes nowhere
  m->SetLogCallback(log.callback());
  EXPECT_TRUE(m->Stop().ok());
  ASSERT_TRUE(log.WaitForExit());
  EXPECT_EQ(log.Texts("info"),
            (std::vector<std::string>{"one", "tarnix process exited"}));
  EXPECT_EQ(second.Texts("info"), std::vector<std::string>{"two"});
}

TEST_F(ManagerTest, SecondStartIsRefused) {
  int64_t pid = start("pause");
  ASSERT_GT(pid, 0);
  auto before = platform::ReadWholeFile(statePath);
  auto again = m->Start(EnginePath(), script("exit 0"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "tarnix is already running with PID " + std::to_string(pid));
  EXPECT_EQ(m->Status().pid, pid);
  EXPECT_EQ(*platform::ReadWholeFile(statePath), *before);
  EXPECT_TRUE(m->Stop().ok());
}

TEST_F(ManagerTest, EngineThatExitsAtOnce) {
  for (int i = 0; i < 3; i++) {
    int64_t pid = start("exit 3");
    EXPECT_GT(pid, 1);
    ASSERT_TRUE(log.WaitForCount({"info", "tarnix process exited"},
                                 static_cast<size_t>(i) + 1));
    EXPECT_TRUE(waitStopped());
    EXPECT_FALSE(fs::exists(statePath));
    EXPECT_TRUE(m->Stop().ok());  // nothing runs
  }
}

// Every engine end is recorded and reported once, whoever ended it: the
// exit status or the signal, and whether Stop asked for it.
TEST_F(ManagerTest, LastExitTellsHowTheEngineEnded) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ExitRecord> seen;
  std::vector<size_t> noticesAtObserver;
  EngineObservers observers;
  observers.exit = [&](const ExitRecord& e) {
    // Called before the exit notice of the same end goes out.
    const size_t notices = log.Count({"info", "tarnix process exited"});
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(e);
    noticesAtObserver.push_back(notices);
    cv.notify_all();
  };
  m = NewManager(statePath, kFast, nullptr, nullptr, {}, std::move(observers));
  m->SetLogCallback(log.callback());
  EXPECT_FALSE(m->Details().lastExit.has_value());

  enum class End { kItself, kStop, kOutside };
  const struct {
    const char* script;
    End how;
    std::optional<int> exitCode;
    std::optional<int> signal;
    bool stopRequested;
  } cases[] = {
      {"exit 0", End::kItself, 0, {}, false},
      {"exit 3", End::kItself, 3, {}, false},
      {"pause", End::kStop, {}, SIGTERM, true},
      // Ignores SIGTERM: the grace runs out and SIGKILL ends it.
      {"term ignore\nout ready\npause", End::kStop, {}, SIGKILL, true},
      // Someone else's signal: not a stop request.
      {"out ready\npause", End::kOutside, {}, SIGINT, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.script);
    const size_t readyBefore = log.Count({"info", "ready"});
    const std::string cfg = script(c.script);
    const int64_t before =
        std::chrono::duration_cast<seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto pid = m->Start(EnginePath(), cfg);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    if (c.how != End::kItself) {
      EngineDetails d = m->Details();
      if (d.status.running) {
        EXPECT_EQ(d.status.pid, *pid);
        EXPECT_EQ(d.enginePath, EnginePath());
        EXPECT_EQ(d.configPath, cfg);
        EXPECT_GE(d.startedAt, before);
      }
      // Wait until the engine has set up its signals.
      if (std::string(c.script).find("ready") != std::string::npos) {
        ASSERT_TRUE(log.WaitForCount({"info", "ready"}, readyBefore + 1));
      }
    }
    if (c.how == End::kStop) {
      ASSERT_TRUE(m->Stop().ok());
    }
    if (c.how == End::kOutside) {
      ASSERT_EQ(kill(static_cast<pid_t>(*pid), SIGINT), 0);
    }
    {
      std::unique_lock<std::mutex> g(mu);
      ASSERT_TRUE(cv.wait_for(g, seconds(10), [&] { return seen.size() > i; }));
      EXPECT_EQ(seen.size(), i + 1);
      const ExitRecord& e = seen[i];
      EXPECT_EQ(e.pid, *pid);
      EXPECT_EQ(e.exitCode, c.exitCode);
      EXPECT_EQ(e.signal, c.signal);
      EXPECT_EQ(e.stopRequested, c.stopRequested);
      EXPECT_GE(e.endedAt, before);
      EXPECT_EQ(noticesAtObserver[i], i);
    }
    ASSERT_TRUE(log.WaitForCount({"info", "tarnix process exited"}, i + 1));
    ASSERT_TRUE(waitStopped());
    EngineDetails d = m->Details();
    EXPECT_FALSE(d.status.running);
    EXPECT_EQ(d.status.pid, 0);
    EXPECT_TRUE(d.enginePath.empty());
    EXPECT_TRUE(d.configPath.empty());
    EXPECT_EQ(d.startedAt, 0);
    ASSERT_TRUE(d.lastExit.has_value());
    EXPECT_EQ(d.lastExit->pid, *pid);
    EXPECT_EQ(d.lastExit->exitCode, c.exitCode);
    EXPECT_EQ(d.lastExit->signal, c.signal);
    EXPECT_EQ(d.lastExit->stopRequested, c.stopRequested);
  }
}

// An ended launch gives its pipes back as soon as its relays have read them
// out, without waiting for the next Start: otherwise an idle helper would
// keep descriptors of an engine that is long gone.
TEST_F(ManagerTest, EndedLaunchHoldsNoDescriptors) {
  const std::vector<int> idle = testing::OpenFds();
  start("out bye\nexit 0");
  ASSERT_TRUE(log.WaitForExit());
  (void)testing::Eventually([&] { return testing::OpenFds() == idle; },
                            seconds(10));
  EXPECT_EQ(testing::OpenFds(), idle);
}

// A launch right after the previous engine's reset keeps its record: the
// watcher never removes a later launch's state file.
TEST_F(ManagerTest, WatcherKeepsTheNextLaunchsRecord) {
  const std::string quick = script("exit 0");
  const std::string slow = script("pause");
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(m->Start(EnginePath(), quick).ok());
    int64_t pid = 0;
    while (pid == 0) {
      auto r = m->Start(EnginePath(), slow);
      if (r.ok()) pid = *r;
    }
    auto rec = readStateFile(statePath);
    ASSERT_TRUE(rec.ok()) << "round " << i << ": " << rec.error().message();
    EXPECT_EQ(rec->PID, pid);
    ASSERT_TRUE(m->Stop().ok());
    ASSERT_TRUE(waitStopped());
  }
}

TEST_F(ManagerTest, StopEscalation) {
  struct Case {
    const char* name;
    std::string script;
    bool warn;
  } cases[] = {
      {"ends on SIGTERM", "out ready\npause\n", false},
      {"ends on SIGTERM after reporting",
       "term report-exit\nout ready\npause\n", false},
      // The child shares the engine's group: both get both signals.
      {"ignores SIGTERM, with a child",
       "term report\nchild report\nsleep 50\nout ready\npause\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector cl;
    m->SetLogCallback(cl.callback());
    int64_t pid = start(c.script);
    ASSERT_TRUE(cl.WaitFor({"info", "ready"}));
    auto t0 = steady_clock::now();
    EXPECT_TRUE(m->Stop().ok());
    auto took = steady_clock::now() - t0;
    ASSERT_TRUE(cl.WaitForExit());
    EXPECT_FALSE(m->IsRunning());
    const std::string warn = "tarnix process " + std::to_string(pid) +
                             " didn't exit gracefully, forcing with SIGKILL";
    if (!c.warn) {
      EXPECT_TRUE(cl.Texts("warn").empty());
      EXPECT_LT(took, kFast.afterTerm);
      continue;
    }
    EXPECT_EQ(cl.Texts("warn"), std::vector<std::string>{warn});
    EXPECT_GE(took, kFast.afterTerm);
    EXPECT_LT(took, kFast.afterTerm + kFast.afterKill);
    long child = 0;
    for (const std::string& t : cl.Texts("info")) {
      if (t.rfind("child ", 0) == 0) child = std::stol(t.substr(6));
    }
    ASSERT_GT(child, 0);
    auto got = cl.Texts("info");
    for (long p : {static_cast<long>(pid), child}) {
      EXPECT_NE(
          std::find(got.begin(), got.end(), "got SIGTERM " + std::to_string(p)),
          got.end())
          << p;
    }
    // SIGKILL reached the child too.
    EXPECT_TRUE(testing::Eventually(
        [&] { return !testing::ProcessRunning(child); }, seconds(5)));
  }
}

// The real graces: the warning comes 5 s after SIGTERM, and Stop returns
// once the SIGKILL has been seen to work.
TEST_F(ManagerTest, RealEscalationTiming) {
  m = NewManager(statePath);
  m->SetLogCallback(log.callback());
  start("term ignore\nout ready\npause\n");
  ASSERT_TRUE(log.WaitFor({"info", "ready"}));
  auto t0 = steady_clock::now();
  std::thread stopper([&] { EXPECT_TRUE(m->Stop().ok()); });
  ASSERT_TRUE(log.WaitUntil(
      [](auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const Message& x) { return x.level == "warn"; });
      },
      seconds(8)));
  auto warnAt = steady_clock::now() - t0;
  stopper.join();
  auto stoppedAt = steady_clock::now() - t0;
  EXPECT_GE(warnAt, milliseconds(5000));
  EXPECT_LT(warnAt, milliseconds(6000));
  EXPECT_LT(stoppedAt, milliseconds(7000));
  EXPECT_TRUE(log.WaitForExit());
}

// What the fake signaller of StopSignalFailures does with one signal.
enum class FakeSignal {
  kPass,       // sends it for real
  kEperm,      // fails with EPERM
  kEsrch,      // fails with ESRCH
  kSwallowed,  // reports success, sends nothing
};

base::Error fakeSignal(FakeSignal what, int64_t pgid, int sig) {
  switch (what) {
    case FakeSignal::kPass:
      return platform::SignalGroup(pgid, sig);
    case FakeSignal::kEperm:
      return base::Error::FromErrno("", EPERM);
    case FakeSignal::kEsrch:
      return base::Error::FromErrno("", ESRCH);
    case FakeSignal::kSwallowed:
      break;
  }
  return base::Error();
}

// Stop's failure branches, reached through a signaller that fails on
// purpose.
TEST_F(ManagerTest, StopSignalFailures) {
  using F = FakeSignal;
  struct Case {
    const char* name;
    FakeSignal term, kill;
    std::string want;  // "" for success
    bool warn;
    bool stillRunning;
  } cases[] = {
      {"SIGTERM not permitted", F::kEperm, F::kPass,
       "failed to send SIGTERM: Operation not permitted", false, true},
      {"SIGTERM finds no group", F::kEsrch, F::kPass, "", false, true},
      {"SIGKILL not permitted", F::kPass, F::kEperm,
       "failed to kill tarnix: Operation not permitted", true, true},
      {"SIGKILL finds no group, no exit follows", F::kPass, F::kEsrch,
       "failed to stop tarnix after SIGKILL", true, true},
      {"SIGKILL has no effect", F::kPass, F::kSwallowed,
       "failed to stop tarnix after SIGKILL", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    auto signaller = [&](int64_t pgid, int sig) {
      calls++;
      return fakeSignal(sig == SIGTERM ? c.term : c.kill, pgid, sig);
    };
    Collector cl;
    m = NewManager(statePath, kFast, signaller);
    m->SetLogCallback(cl.callback());
    auto pid = m->Start(EnginePath(), script("term ignore\nout ready\npause"));
    ASSERT_TRUE(pid.ok());
    ASSERT_TRUE(cl.WaitFor({"info", "ready"}));
    auto t0 = steady_clock::now();
    base::Error err = m->Stop();
    auto took = steady_clock::now() - t0;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.ok(), c.want.empty());
    EXPECT_EQ(cl.Texts("warn").size(), c.warn ? 1u : 0u);
    EXPECT_EQ(calls.load(), c.warn ? 2 : 1);
    if (!c.warn) {
      EXPECT_LT(took, milliseconds(200)) << "no wait";
    }
    if (c.want == "failed to stop tarnix after SIGKILL") {
      EXPECT_GE(took, kFast.afterTerm + kFast.afterKill);
    }
    EngineStatus st = m->Status();
    EXPECT_EQ(st.running, c.stillRunning);
    EXPECT_EQ(st.pid, *pid);
    m.reset();  // kills the engine for real
    EXPECT_TRUE(platform::SignalProcess(*pid, 0).IsNoSuchProcess());
  }
}

TEST_F(ManagerTest, StopWithNothingRunningSendsNothing) {
  std::atomic<int> calls{0};
  m = NewManager(statePath, kFast, [&](int64_t, int) {
    calls++;
    return base::Error();
  });
  EXPECT_TRUE(m->Stop().ok());
  ASSERT_TRUE(m->Start(EnginePath(), script("exit 0")).ok());
  ASSERT_TRUE(waitStopped());
  EXPECT_TRUE(m->Stop().ok());
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ManagerTest, ConcurrentStarts) {
  const std::string cfg = script("pause");
  std::vector<base::Result<int64_t>> results(8, base::Error::Msg("unset"));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < results.size(); i++) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = m->Start(EnginePath(), cfg);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int64_t pid = 0;
  for (auto& r : results) {
    if (r.ok()) {
      EXPECT_EQ(pid, 0) << "two launches";
      pid = *r;
    }
  }
  ASSERT_GT(pid, 0);
  for (auto& r : results) {
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(),
                "tarnix is already running with PID " + std::to_string(pid));
    }
  }
  EXPECT_TRUE(m->Stop().ok());
}

// Two Stops at once both succeed; Status answers at once during the wait
// and still reports the engine.
TEST_F(ManagerTest, ConcurrentStopsAndStatus) {
  m = NewManager(statePath, {milliseconds(1000), milliseconds(2000)});
  m->SetLogCallback(log.callback());
  int64_t pid = start("term ignore\nout ready\npause\n");
  ASSERT_TRUE(log.WaitFor({"info", "ready"}));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; i++) {
    stoppers.emplace_back([&] { EXPECT_TRUE(m->Stop().ok()); });
  }
  std::this_thread::sleep_for(milliseconds(200));
  auto t0 = steady_clock::now();
  EngineStatus st = m->Status();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(50));
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, pid);
  EXPECT_TRUE(m->IsRunning());
  for (auto& t : stoppers) t.join();
  ASSERT_TRUE(waitStopped());
  EXPECT_FALSE(m->Status().running);
}

// Starts, Stops and queries from several threads at once; the state stays
// consistent and nothing leaks.
TEST_F(ManagerTest, StartStopChurn) {
  const std::string cfg = script("out hi\npause");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; i++) {
        auto r = m->Start(EnginePath(), cfg);
        if (!r.ok()) {
          EXPECT_THAT(r.error().message(),
                      ::testing::StartsWith("tarnix is already running"));
        }
        EngineStatus st = m->Status();
        EXPECT_EQ(st.running, st.pid > 0);
        EXPECT_TRUE(m->Stop().ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(m->Stop().ok());
  ASSERT_TRUE(waitStopped());
  m.reset();
  EXPECT_FALSE(fs::exists(statePath));
  EXPECT_EQ(testing::OpenFds(), fdsWithoutManager);
}

// An engine that closes its pipes still runs and is stopped as usual; a
// descendant that keeps the pipes open after the engine's exit cannot hang
// the Manager's destruction.
TEST_F(ManagerTest, PipesOutliveOrPrecedeTheEngine) {
  start("out bye\nclosepipes\npause\n");
  ASSERT_TRUE(log.WaitFor({"info", "bye"}));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(m->IsRunning());
  EXPECT_TRUE(m->Stop().ok());
  ASSERT_TRUE(log.WaitForExit());

  Collector cl;
  m->SetLogCallback(cl.callback());
  start("linger 3000\nsleep 50\nexit 0\n");
  ASSERT_TRUE(cl.WaitForExit());
  long lingerer = 0;
  ASSERT_TRUE(cl.WaitUntil([&](auto& all) {
    for (const Message& x : all) {
      if (x.text.rfind("linger ", 0) == 0)
        lingerer = std::stol(x.text.substr(7));
    }
    return lingerer > 0;
  }));
  EXPECT_TRUE(testing::ProcessRunning(lingerer)) << "still holds the pipes";
  auto t0 = steady_clock::now();
  m.reset();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
}

// A launch holds the lock only to reserve and to publish: Status answers
// while the engine is being launched. Shutdown waits for that launch, so
// the engine it starts is running when Shutdown returns; every Start after
// it is refused.
TEST_F(ManagerTest, ShutdownWaitsForTheLaunchUnderWay) {
  base::Notification inLaunch, release;
  // A gate whose spawn waits to be let go.
  class HeldGate final : public EngineGate {
   public:
    HeldGate(base::Notification& in, base::Notification& go)
        : inLaunch(in), release(go) {}
    base::Result<ApprovedEngine> Approve(
        const std::string& named) const override {
      return approve(named, named);
    }
    base::Result<pid_t> Spawn(const ApprovedEngine&,
                              const platform::SpawnRequest& r) const override {
      inLaunch.Notify();
      release.Wait();
      return platform::Spawn(r);
    }

   private:
    base::Notification& inLaunch;
    base::Notification& release;
  };
  m = NewManager(statePath, kFast, nullptr,
                 std::make_shared<const HeldGate>(inLaunch, release));
  base::Result<int64_t> started = base::Error::Msg("unset");
  std::thread starter(
      [&] { started = m->Start(EnginePath(), script("pause")); });
  ASSERT_TRUE(inLaunch.WaitFor(seconds(10)));

  base::Notification answered, shutDown;
  std::thread asker([&] {
    EXPECT_FALSE(m->Status().running);
    answered.Notify();
  });
  std::thread stopper([&] {
    m->Shutdown();
    shutDown.Notify();
  });
  EXPECT_TRUE(answered.WaitFor(seconds(10))) << "Status waited for a launch";
  EXPECT_FALSE(shutDown.WaitFor(milliseconds(100)));
  release.Notify();
  for (std::thread* t : {&starter, &asker, &stopper}) t->join();

  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(m->IsRunning());
  auto again = m->Start(EnginePath(), script("exit 0"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "helper is shutting down");
  EXPECT_TRUE(m->Stop().ok());
  ASSERT_TRUE(waitStopped());
  again = m->Start(EnginePath(), script("exit 0"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "helper is shutting down");
}

TEST_F(ManagerTest, DestructorKillsTheEngine) {
  int64_t pid = start("term ignore\npause");
  ASSERT_GT(pid, 0);
  m.reset();
  // Killed, and reaped by the watcher before the destructor returned.
  EXPECT_TRUE(platform::SignalProcess(pid, 0).IsNoSuchProcess());
  EXPECT_FALSE(fs::exists(statePath));
}

TEST_F(ManagerTest, StateFileFailureDoesNotFailTheLaunch) {
  const std::string badPath = dir.path() + "/no-such-dir/state";
  m = NewManager(badPath, kFast);
  LogCapture daemonLog;
  auto pid = m->Start(EnginePath(), script("pause"));
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(m->IsRunning());
  EXPECT_TRUE(m->Stop().ok());
  EXPECT_THAT(daemonLog.text(),
              ::testing::HasSubstr("state file: write failed: open " + badPath +
                                   ": No such file or directory\n"));
}

// The engine is its whole group. An engine that exits by itself, or is
// killed from outside, leaves no child of its group behind: the rest of the
// group is ended (SIGTERM, then SIGKILL after the grace) before the end is
// recorded and announced, and the record says so; a Stop leaves nothing of
// the group either.
TEST_F(ManagerTest, TheGroupEndsWithTheEngine) {
  std::mutex endsMu;
  std::vector<ExitRecord> ends;
  EngineObservers observers;
  observers.exit = [&](const ExitRecord& e) {
    std::lock_guard<std::mutex> g(endsMu);
    ends.push_back(e);
  };
  m = NewManager(statePath, kFast, nullptr, nullptr, {}, std::move(observers));
  m->SetLogCallback(log.callback());
  struct Case {
    const char* name;
    std::string body;
    bool killLeader;  // end the engine from outside, as `kill -9` does
    bool stop;
    std::string how;
  } cases[] = {
      {"exits, child ends on SIGTERM", "child default\nsleep 50\nexit 0\n",
       false, false,
       "exited with status 0, and 1 more process of its group, ended by "
       "SIGTERM"},
      {"killed, children ignore SIGTERM",
       "child ignore\nchild ignore\nsleep 50\nout up\npause\n", true, false,
       "ended by SIGKILL, and 2 more processes of its group, ended by "
       "SIGKILL"},
      {"stopped, a child ignores SIGTERM",
       "child ignore\nsleep 50\nout up\npause\n", false, true,
       "ended by SIGTERM after a stop request, and 1 more process of its "
       "group, ended by SIGKILL"},
      {"alone", "out up\npause\n", true, false, "ended by SIGKILL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector cl;
    m->SetLogCallback(cl.callback());
    auto pid = m->Start(EnginePath(), script(c.body));
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    std::vector<long> children;
    ASSERT_TRUE(cl.WaitUntil([&](auto& all) {
      children.clear();
      bool up = false;
      for (const Message& x : all) {
        if (x.text.rfind("child ", 0) == 0)
          children.push_back(std::stol(x.text.substr(6)));
        up |= x.text == "up" || x.text == "tarnix process exited";
      }
      return up;
    }));
    if (c.killLeader) {
      ASSERT_EQ(kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    }
    if (c.stop) {
      EXPECT_TRUE(m->Stop().ok());
    }
    ASSERT_TRUE(cl.WaitForExit());
    // By the time the end is announced, nothing of the group is left.
    for (long child : children) {
      EXPECT_FALSE(testing::ProcessRunning(child)) << child;
    }
    EXPECT_THAT(*platform::LiveGroupMembers(static_cast<pid_t>(*pid)),
                IsEmpty());
    ASSERT_TRUE(waitStopped());
    std::lock_guard<std::mutex> g(endsMu);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(DescribeEnd(ends.back()), c.how);
  }
}

// Restarts. The schedules are short so the tests run quickly; the real one
// (1 s, doubling, 5 attempts) is what the end-to-end tests meet.
const RestartOptions kOnFailure{RestartPolicy::kOnFailure};

std::string restartingIn(const std::string& delay, int attempt, int max) {
  return "Restarting tarnix in " + delay + " s (attempt " +
         std::to_string(attempt) + " of " + std::to_string(max) + ")";
}

std::string givingUp(int max) {
  return "Not restarting tarnix: it failed " + std::to_string(max) +
         " times in a row";
}

class RestartTest : public ManagerTest {
 protected:
  void restartWith(RestartTimings timings, EngineObservers observers = {}) {
    m = NewManager(statePath, kFast, nullptr, nullptr, timings,
                   std::move(observers));
    m->SetLogCallback(log.callback());
  }
  int64_t startRestarting(const std::string& body) {
    auto pid = m->Start(EnginePath(), script(body), std::nullopt, kOnFailure);
    EXPECT_TRUE(pid.ok()) << pid.error().message();
    return pid.ok() ? *pid : 0;
  }
};

// An engine that fails at once is launched again after growing delays, with
// the exit notice and then the restart notice each time, until the
// maxAttempts-th failure in a row gives up; Details and the daemon log tell
// the same. If this failed, a crashing engine would stay down, be restarted
// in a tight loop, or be restarted for good without anyone being told.
TEST_F(RestartTest, FailuresAreRestartedWithBackoffThenGivenUp) {
  std::mutex observedMu;
  std::vector<std::string> observed;
  EngineObservers observers;
  observers.restart = [&](std::string_view line) {
    std::lock_guard<std::mutex> g(observedMu);
    observed.emplace_back(line);
  };
  restartWith({milliseconds(100), milliseconds(250), 5, seconds(60)},
              std::move(observers));
  startRestarting("out hello\nexit 1");
  ASSERT_TRUE(log.WaitFor({"error", givingUp(5)}));

  const std::vector<std::string> delays = {"0.1", "0.2", "0.25", "0.25"};
  std::vector<Message> want;
  for (int k = 1; k <= 5; k++) {
    want.push_back({"info", "hello"});
    want.push_back({"info", "tarnix process exited"});
    want.push_back(k < 5 ? Message{"info", restartingIn(delays[k - 1], k, 5)}
                         : Message{"error", givingUp(5)});
  }
  EXPECT_EQ(log.All(), want);
  // Each launch comes no sooner than its notice said.
  const auto at = log.Arrivals();
  for (size_t k = 0; k + 1 < 5 && at.size() == want.size(); k++) {
    const milliseconds delay(k == 0 ? 100 : k == 1 ? 200 : 250);
    EXPECT_GE(at[3 * k + 3] - at[3 * k + 2], delay) << "restart " << k + 1;
  }

  EngineDetails d = m->Details();
  EXPECT_FALSE(d.status.running);
  ASSERT_TRUE(d.restart.has_value());
  EXPECT_EQ(d.restart->policy, RestartPolicy::kOnFailure);
  EXPECT_EQ(d.restart->attempt, 5);
  EXPECT_EQ(d.restart->maxAttempts, 5);
  EXPECT_EQ(d.restart->nextAt, 0);
  EXPECT_TRUE(d.restart->gaveUp);
  EXPECT_EQ(d.lastExit->exitCode, 1);
  EXPECT_FALSE(m->RestartPending());
  EXPECT_FALSE(fs::exists(statePath));
  // Given up is given up.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(log.Count({"info", "hello"}), 5u);

  // For the daemon log: each notice with the pid and how it ended, and
  // each restart's new pid.
  std::vector<std::string> notices;
  {
    std::lock_guard<std::mutex> g(observedMu);
    notices = observed;
  }
  ASSERT_EQ(notices.size(), 9u) << ::testing::PrintToString(notices);
  for (size_t i = 0; i < notices.size(); i++) {
    const std::string& line = notices[i];
    if (i % 2 == 1) {
      EXPECT_THAT(line,
                  ::testing::MatchesRegex("Restarted tarnix: pid [0-9]+"));
    } else {
      EXPECT_THAT(line, ::testing::MatchesRegex(
                            "(Restarting|Not restarting) tarnix.* \\(pid "
                            "[0-9]+ exited with status 1\\)"));
    }
  }
}

// What ends an engine decides whether it comes back: only a failure does,
// and only when the start asked for it.
// A wrapper whose child holds what every launch needs (a port standing in
// for a tunnel device) and ignores SIGTERM, killed from outside: the child
// is ended (SIGKILL after the grace) before the restart, so the restarted
// engine gets the port. If this failed, every restart would find the port
// taken, and the old child would run on, untracked.
TEST_F(RestartTest, ARestartedEngineGetsWhatTheOldGroupHeld) {
  restartWith({milliseconds(50), milliseconds(50), 5, seconds(60)});
  const int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string listening = " listening " + std::to_string(port);
  auto countListening = [&](const std::vector<Message>& all) {
    return std::count_if(all.begin(), all.end(), [&](const Message& x) {
      return x.text.find(listening) != std::string::npos;
    });
  };
  const int64_t first = startRestarting("childlisten " + std::to_string(port) +
                                        " ignore\npause\n");
  ASSERT_TRUE(
      log.WaitUntil([&](auto& all) { return countListening(all) == 1; }));
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(log.WaitUntil([&](auto& all) {
    return countListening(all) == 2;
  })) << ::testing::PrintToString(log.Texts("error"));
  EXPECT_THAT(log.Texts("error"), IsEmpty()) << "no failed restart";
  EngineDetails d = m->Details();
  ASSERT_TRUE(d.status.running);
  EXPECT_NE(d.status.pid, first);
  ASSERT_TRUE(d.lastExit.has_value());
  EXPECT_EQ(DescribeEnd(*d.lastExit),
            "ended by SIGKILL, and 1 more process of its group, ended by "
            "SIGKILL");

  const int64_t second = d.status.pid;
  EXPECT_TRUE(m->Stop().ok());
  ASSERT_TRUE(log.WaitForCount({"info", "tarnix process exited"}, 2));
  EXPECT_THAT(*platform::LiveGroupMembers(static_cast<pid_t>(second)),
              IsEmpty());
}

TEST_F(RestartTest, OnlyFailuresComeBack) {
  restartWith({milliseconds(50), milliseconds(50), 5, seconds(60)});
  enum class End { kItself, kStop, kKilled };
  const struct {
    const char* what;
    const char* script;
    End how;
    RestartPolicy policy;
    bool restarted;
  } cases[] = {
      {"exit 0", "exit 0", End::kItself, RestartPolicy::kOnFailure, false},
      {"exit 1 without restarts", "exit 1", End::kItself, RestartPolicy::kNever,
       false},
      {"stop", "out ready\npause", End::kStop, RestartPolicy::kOnFailure,
       false},
      {"a SIGKILL the helper did not send", "out ready\npause", End::kKilled,
       RestartPolicy::kOnFailure, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Collector cl;
    m->SetLogCallback(cl.callback());
    auto pid = m->Start(EnginePath(), script(c.script), std::nullopt,
                        RestartOptions{c.policy});
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    if (c.how != End::kItself) {
      ASSERT_TRUE(cl.WaitFor({"info", "ready"}));
    }
    if (c.how == End::kStop) {
      ASSERT_TRUE(m->Stop().ok());
    }
    if (c.how == End::kKilled) {
      ASSERT_EQ(kill(-static_cast<pid_t>(*pid), SIGKILL), 0);
    }
    ASSERT_TRUE(cl.WaitForExit());
    if (c.restarted) {
      ASSERT_TRUE(cl.WaitFor({"info", restartingIn("0.05", 1, 5)}));
      ASSERT_TRUE(cl.WaitForCount({"info", "ready"}, 2));
      EXPECT_TRUE(m->IsRunning());
      EXPECT_NE(m->Status().pid, *pid);
      // A stop is for good.
      ASSERT_TRUE(m->Stop().ok());
      ASSERT_TRUE(cl.WaitForCount({"info", "tarnix process exited"}, 2));
    }
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(m->IsRunning());
    EXPECT_FALSE(m->RestartPending());
    EXPECT_EQ(cl.Count({"info", restartingIn("0.05", 1, 5)}),
              c.restarted ? 1u : 0u);
    EXPECT_EQ(cl.Count({"info", "ready"}), c.how == End::kItself ? 0u
                                           : c.restarted         ? 2u
                                                                 : 1u);
    const EngineDetails d = m->Details();
    ASSERT_TRUE(d.restart.has_value());
    EXPECT_EQ(d.restart->policy, c.policy);
    EXPECT_FALSE(d.restart->gaveUp);
    EXPECT_EQ(d.restart->nextAt, 0);
  }
}

// A launch that ran resetAfter or longer before failing was working: the
// count starts again at 1.
TEST_F(RestartTest, ALongRunStartsTheCountAgain) {
  restartWith({milliseconds(150), seconds(10), 5, milliseconds(400)});
  const std::string gate = dir.path() + "/gate";
  dir.Write("gate", "");
  startRestarting("out up\nwaitfile " + gate + "\nexit 1");
  ASSERT_TRUE(log.WaitFor({"info", restartingIn("0.3", 2, 5)}));
  fs::remove(gate);  // the third launch waits
  ASSERT_TRUE(log.WaitForCount({"info", "up"}, 3));
  std::this_thread::sleep_for(milliseconds(500));
  dir.Write("gate", "");
  ASSERT_TRUE(log.WaitForCount({"info", restartingIn("0.15", 1, 5)}, 2));
  std::vector<std::string> restarts;
  for (const std::string& t : log.Texts("info")) {
    if (t.rfind("Restarting", 0) == 0) restarts.push_back(t);
  }
  EXPECT_EQ(restarts, (std::vector<std::string>{restartingIn("0.15", 1, 5),
                                                restartingIn("0.3", 2, 5),
                                                restartingIn("0.15", 1, 5)}));
  ASSERT_TRUE(m->Stop().ok());
}

// While a restart waits no engine runs: Status says stopped, Details when
// the restart is due. Stop drops it; Start drops it and starts anew; so
// does Shutdown, and the Manager then goes at once.
TEST_F(RestartTest, StopStartAndShutdownDuringAWait) {
  restartWith({seconds(30), seconds(30), 5, seconds(60)});
  const std::string notice = restartingIn("30", 1, 5);
  auto unixNow = [] {
    return std::chrono::duration_cast<seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  startRestarting("exit 1");
  ASSERT_TRUE(log.WaitFor({"info", notice}));
  EXPECT_TRUE(m->RestartPending());
  EXPECT_FALSE(m->IsRunning());
  EXPECT_FALSE(m->Status().running);
  EngineDetails d = m->Details();
  ASSERT_TRUE(d.restart.has_value());
  EXPECT_EQ(d.restart->attempt, 1);
  EXPECT_GE(d.restart->nextAt, unixNow() + 28);
  EXPECT_LE(d.restart->nextAt, unixNow() + 31);
  auto t0 = steady_clock::now();
  ASSERT_TRUE(m->Stop().ok());
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
  EXPECT_FALSE(m->RestartPending());
  d = m->Details();
  EXPECT_EQ(d.restart->attempt, 1);
  EXPECT_EQ(d.restart->nextAt, 0);
  EXPECT_FALSE(d.restart->gaveUp);

  startRestarting("exit 1");
  ASSERT_TRUE(log.WaitForCount({"info", notice}, 2));
  auto pid = m->Start(EnginePath(), script("out ready\npause"));
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_FALSE(m->RestartPending());
  d = m->Details();
  EXPECT_EQ(d.restart->policy, RestartPolicy::kNever);
  EXPECT_EQ(d.restart->attempt, 0);
  ASSERT_TRUE(log.WaitFor({"info", "ready"}));
  ASSERT_TRUE(m->Stop().ok());
  ASSERT_TRUE(log.WaitForCount({"info", "tarnix process exited"}, 3));

  startRestarting("exit 1");
  ASSERT_TRUE(log.WaitForCount({"info", notice}, 3));
  t0 = steady_clock::now();
  m->Shutdown();
  EXPECT_FALSE(m->RestartPending());
  m.reset();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
  EXPECT_FALSE(fs::exists(statePath));
  EXPECT_EQ(log.Count({"info", "tarnix process exited"}), 4u);
}

// A start on a private copy of its config launches every restart on that
// same copy, which goes when the restarts end: at the give-up, or once a
// stopped engine has ended.
TEST_F(RestartTest, PrivateCopyLivesUntilTheRestartsEnd) {
  restartWith({milliseconds(50), milliseconds(50), 3, seconds(60)});
  const std::string named = script("never read");
  const std::string copies = ConfigCopyDir(statePath);
  auto copiesLeft = [&] {
    std::error_code ec;
    return fs::exists(copies, ec) && !fs::is_empty(copies, ec);
  };
  ASSERT_TRUE(m->Start(EnginePath(), named, "report\nexit 1", kOnFailure).ok());
  ASSERT_TRUE(log.WaitFor({"error", givingUp(3)}));
  std::vector<std::string> configs;
  for (const std::string& t : log.Texts("info")) {
    if (t.rfind("argv 4 ", 0) == 0) configs.push_back(t.substr(7));
  }
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0].rfind(copies + "/config-", 0), 0u) << configs[0];
  EXPECT_EQ(configs[1], configs[0]);
  EXPECT_EQ(configs[2], configs[0]);
  EXPECT_FALSE(copiesLeft());

  ASSERT_TRUE(
      m->Start(EnginePath(), named, "out ready\npause", kOnFailure).ok());
  ASSERT_TRUE(log.WaitFor({"info", "ready"}));
  EXPECT_TRUE(copiesLeft());
  ASSERT_TRUE(m->Stop().ok());
  EXPECT_TRUE(testing::Eventually([&] { return !copiesLeft(); }, seconds(5)));
}

// Stop and Start from other threads race the timer's restarts, which come
// after 1 or 2 ms: no engine outlives the last Stop, nothing is left on
// disk, no descriptor leaks (and ThreadSanitizer sees no race).
TEST_F(RestartTest, StopAndStartRaceTheTimer) {
  restartWith({milliseconds(1), milliseconds(2), 1000, seconds(60)});
  const std::string failing = script("exit 1");
  for (int round = 0; round < 30; round++) {
    (void)m->Start(EnginePath(), failing, std::nullopt, kOnFailure);
    // From before the first exit to well into the restarts.
    std::this_thread::sleep_for(milliseconds(round % 5 * 5));
    std::thread stopper([&] { EXPECT_TRUE(m->Stop().ok()); });
    std::thread starter([&] {
      auto r = m->Start(EnginePath(), failing, std::nullopt, kOnFailure);
      if (!r.ok()) {
        EXPECT_THAT(r.error().message(),
                    ::testing::StartsWith("tarnix is already running"));
      }
    });
    stopper.join();
    starter.join();
  }
  ASSERT_TRUE(m->Stop().ok());
  EXPECT_FALSE(m->IsRunning());
  EXPECT_FALSE(m->RestartPending());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(m->IsRunning());
  EXPECT_FALSE(fs::exists(statePath));
  m.reset();
  EXPECT_EQ(testing::OpenFds(), fdsWithoutManager);
}

}  // namespace
}  // namespace quorvel::process
