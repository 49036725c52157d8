#include "internal/process/statefile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/platform/files.h"
#include "internal/platform/pipe.h"
#include "internal/platform/process_table.h"
#include "internal/platform/signals.h"
#include "internal/platform/spawn.h"
#include "internal/testing/engine.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/processes.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

// A stand-in engine started by the test in a group of its own, reaped by a
// waiter thread that notes when it ended.
class Engine {
 public:
  Engine(const std::string& program, const std::string& scriptPath) {
    platform::SpawnRequest r;
    r.program = program;
    r.argv = {program, "run", "--disable-color", "-c", scriptPath};
    r.newProcessGroup = true;
    auto p = platform::MakePipe();
    r.stdoutFd = p->writeEnd.get();
    auto spawned = platform::Spawn(r);
    p->writeEnd.Reset();
    EXPECT_TRUE(spawned.ok()) << spawned.error().message();
    pid = spawned.ok() ? *spawned : 0;
    // Collects the lines up to the script's "out ready".
    std::string line;
    char c;
    while (read(p->readEnd.get(), &c, 1) == 1) {
      if (c != '\n') {
        line += c;
      } else if (line == "ready") {
        break;
      } else {
        lines.push_back(std::exchange(line, ""));
      }
    }
    out = std::move(p->readEnd);
    waiter = std::thread([this] {
      auto st = platform::Reap(pid);
      status = st.ok() ? *st : -1;
      endedAt = steady_clock::now();
      ended = true;
    });
  }
  ~Engine() {
    if (!ended) (void)platform::SignalGroup(pid, SIGKILL);
    waiter.join();
  }
  bool WaitEnded(milliseconds timeout) {
    return testing::Eventually([&] { return ended.load(); }, timeout);
  }

  pid_t pid = 0;
  std::vector<std::string> lines;  // printed before "ready"
  std::atomic<bool> ended{false};
  int status = 0;
  steady_clock::time_point endedAt;

 private:
  platform::UniqueFd out;
  std::thread waiter;
};

// The line for a record without a start stamp whose PID is not the engine.
std::string notTarnix(const std::string& pid) {
  return "state file: pid " + pid +
         " is not running, or not as tarnix (a record without its start "
         "time): left alone";
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    statePath = dir.path() + "/state";
    opts.grace = milliseconds(400);
    opts.probeInterval = milliseconds(50);
    opts.psPath = fakeTool("ps");
    opts.pgrepPath = fakeTool("pgrep");
    setTool("ps", "", 1);
    setTool("pgrep", "", 1);
  }
  // A stand-in for a system tool: records its arguments (and whether the
  // state file exists at that moment) and prints a chosen output.
  std::string fakeTool(const std::string& name) {
    const std::string d = dir.path() + "/" + name;
    return dir.Write(name + ".sh",
                     "#!/bin/sh\n"
                     "echo \"$*\" >> " +
                         d +
                         ".calls\n"
                         "test -e " +
                         statePath + " && echo state-present >> " + d +
                         ".calls\n"
                         "cat " +
                         d +
                         ".out\n"
                         "exit $(cat " +
                         d + ".status)\n",
                     0755);
  }
  void setTool(const std::string& name, const std::string& out, int status) {
    dir.Write(name + ".out", out);
    dir.Write(name + ".status", std::to_string(status));
  }
  std::vector<std::string> calls(const std::string& name) {
    auto text = platform::ReadWholeFile(dir.path() + "/" + name + ".calls");
    std::vector<std::string> lines;
    if (!text.ok()) return lines;
    size_t start = 0, nl;
    while ((nl = text->find('\n', start)) != std::string::npos) {
      lines.push_back(text->substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  std::string script(const std::string& body) {
    return dir.Write("script-" + std::to_string(scripts++), body);
  }

  TempDir dir;
  std::string statePath;
  ReapOptions opts;
  int scripts = 0;
};

TEST_F(StateFileTest, WriteFormatModeAndTruncation) {
  dir.Write("state", std::string(300, '#'), 0644);  // a longer leftover
  LogCapture log;
  writeStateFile(statePath, 4242, 4242, "/opt/t\"x<&>\n/tarnix", -5);
  EXPECT_EQ(*platform::ReadWholeFile(statePath),
            "{\"pid\":4242,\"pgid\":4242,\"tarnixPath\":"
            "\"/opt/t\\\"x\\u003c\\u0026\\u003e\\n/tarnix\","
            "\"startedAtUnix\":-5}");
  struct stat st;
  ASSERT_EQ(stat(statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its mode";

  fs::remove(statePath);
  writeStateFile(statePath, 7, 8, "", 0);
  ASSERT_EQ(stat(statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = readStateFile(statePath);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->PID, 7);
  EXPECT_EQ(back->PGID, 8);

  const std::string bad = dir.path() + "/missing/state";
  writeStateFile(bad, 7, 7, "x", 1);
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre("state file: write failed: open " + bad +
                                     ": No such file or directory"));
}

TEST_F(StateFileTest, Read) {
  struct Good {
    std::string text;
    processState want;
  } good[] = {
      {R"({"pid":12,"pgid":13,"tarnixPath":"/t","startedAtUnix":99})",
       {12, 13, "/t", 99}},
      // keys in any case, extra keys ignored, white space around
      {" \n{\"PID\":12,\"Pgid\":0,\"extra\":[1,{}],\"STARTEDATUNIX\":-1}\t",
       {12, 0, "", -1}},
      {R"({"pid":null})", {0, 0, "", 0}},
      {"{}", {0, 0, "", 0}},
      {"null", {0, 0, "", 0}},
      {R"({"pid":9223372036854775807})", {INT64_MAX, 0, "", 0}},
      // a member that matches no key is only checked for syntax: a number
      // no double can hold does not cost the record (found by fuzzing)
      {R"({"qid":1,"pid":7,"x":11e1700000000,"y":[-1e999]})", {7, 0, "", 0}},
  };
  for (const Good& g : good) {
    dir.Write("state", g.text);
    auto r = readStateFile(statePath);
    ASSERT_TRUE(r.ok()) << g.text << ": " << r.error().message();
    EXPECT_EQ(r->PID, g.want.PID) << g.text;
    EXPECT_EQ(r->PGID, g.want.PGID) << g.text;
    EXPECT_EQ(r->TarnixPath, g.want.TarnixPath) << g.text;
    EXPECT_EQ(r->StartedAtUnix, g.want.StartedAtUnix) << g.text;
  }
  const char* bad[] = {
      "",  // empty file
      "not json",
      R"({"pid":1.5})",                  // fraction
      R"({"pid":1e3})",                  // exponent
      R"({"pid":"12"})",                 // quoted
      R"({"pid":9223372036854775808})",  // beyond 64 bits
      R"({"tarnixPath":5})",             // wrong type
      R"({"pid":1} {})",                 // text after the object
      "[]",
  };
  for (const char* text : bad) {
    dir.Write("state", text);
    auto r = readStateFile(statePath);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().IsNotFound()) << text;
    }
  }
  fs::remove(statePath);
  EXPECT_TRUE(readStateFile(statePath).error().IsNotFound());
}

TEST_F(StateFileTest, Remove) {
  LogCapture log;
  removeStateFile(statePath);  // absent: silent
  dir.Write("state", "{}");
  removeStateFile(statePath);
  EXPECT_FALSE(fs::exists(statePath));
  fs::create_directories(statePath + "/sub");  // cannot be removed
  removeStateFile(statePath);
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("state file: remove failed: "));
  EXPECT_THAT(lines[0], HasSubstr(statePath));
}

// Whatever is planted at the state path other than a regular file of its
// own (a symbolic link to a file or to nothing, a second name of a file, a
// FIFO) is neither followed nor waited on: writing fails instead of
// truncating (or creating) the target, reading fails at once instead of
// acting on the target's record or blocking on the FIFO, and the start-up
// reaping removes the occupant itself and still sweeps. The target stays as
// it was. If this failed, whoever can plant a name there could make root
// truncate a file of their choice, or keep the helper from ever listening.
TEST_F(StateFileTest, OtherOccupantsOfThePathAreNeitherFollowedNorWaitedOn) {
  const std::string self = std::to_string(getpid());
  // A record that a followed read would act on: ps would be asked about it.
  const std::string record = R"({"pid":)" + self + "}";
  const std::string target = dir.path() + "/precious";
  setTool("ps", "bash", 0);
  struct Row {
    const char* what;
    bool targetExists;
    std::function<int()> plant;
  } rows[] = {
      {"link to a file", true,
       [&] { return symlink(target.c_str(), statePath.c_str()); }},
      {"dangling link", false,
       [&] { return symlink(target.c_str(), statePath.c_str()); }},
      {"hard link", true,
       [&] { return link(target.c_str(), statePath.c_str()); }},
      {"FIFO", false, [&] { return mkfifo(statePath.c_str(), 0600); }},
  };
  // Runs step apart, so that an open blocking on the FIFO fails the test
  // instead of hanging it: opening the FIFO's other end releases it.
  auto unblocked = [&](const std::function<void()>& step) {
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
      return;
    }
    ADD_FAILURE() << "blocked on what stands at the state path";
    while (done.wait_for(milliseconds(10)) != std::future_status::ready) {
      close(open(statePath.c_str(), O_RDWR | O_NONBLOCK));
    }
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove(target);
    if (r.targetExists) dir.Write("precious", record, 0640);
    ASSERT_EQ(r.plant(), 0);
    auto targetUntouched = [&] {
      if (!r.targetExists) {
        EXPECT_FALSE(fs::exists(target)) << "created through the link";
        return;
      }
      EXPECT_EQ(*platform::ReadWholeFile(target), record);
      struct stat st;
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    };

    LogCapture log;
    unblocked([&] { writeStateFile(statePath, 4242, 4242, "/opt/tarnix", 1); });
    targetUntouched();
    unblocked([&] {
      auto read = readStateFile(statePath);
      EXPECT_FALSE(read.ok());
      if (!read.ok()) {
        EXPECT_FALSE(read.error().IsNotFound());
      }
    });

    fs::remove(dir.path() + "/ps.calls");
    fs::remove(dir.path() + "/pgrep.calls");
    unblocked([&] { ReapOrphan(statePath, opts); });
    targetUntouched();
    struct stat lst;
    EXPECT_NE(lstat(statePath.c_str(), &lst), 0) << "still at the path";
    EXPECT_THAT(calls("ps"), IsEmpty()) << "the target's record was read";
    EXPECT_THAT(calls("pgrep"), ::testing::ElementsAre("-x -U 0 tarnix"));

    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("state file: write failed: open " +
                                      statePath + ": "));
    EXPECT_THAT(lines[1],
                ::testing::StartsWith("state file: read failed: open " +
                                      statePath + ": "));
  }
}

// A ps or pgrep that never finishes is killed at the deadline and its step
// fails, with a log line: the record is not acted on, the file still goes,
// the sweep still runs and ends. If this failed, a tool stuck on one
// process would keep the helper from ever listening.
TEST_F(StateFileTest, StuckToolsAreKilledAtTheDeadline) {
  auto stuck = [&](const std::string& name) {
    return dir.Write(name,
                     "#!/bin/sh\necho $$ > " + dir.path() + "/" + name +
                         ".pid\nexec sleep 600\n",
                     0755);
  };
  opts.psPath = stuck("stuck-ps");
  opts.pgrepPath = stuck("stuck-pgrep");
  opts.toolDeadline = milliseconds(300);
  const std::string self = std::to_string(getpid());
  dir.Write("state", R"({"pid":)" + self + "}");
  LogCapture log;
  const auto t0 = steady_clock::now();
  ReapOrphan(statePath, opts);
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, 2 * opts.toolDeadline);
  EXPECT_LT(took, 2 * opts.toolDeadline + milliseconds(1500));
  EXPECT_FALSE(fs::exists(statePath));
  EXPECT_THAT(
      log.messages(),
      ::testing::ElementsAre("probing pid " + self + " failed: run " +
                                 opts.psPath + ": timed out after 300 ms",
                             notTarnix(self),
                             "sweep for stray root tarnix failed: run " +
                                 opts.pgrepPath + ": timed out after 300 ms"));
  for (const char* name : {"stuck-ps", "stuck-pgrep"}) {
    auto pid = platform::ReadWholeFile(dir.path() + "/" + name + ".pid");
    ASSERT_TRUE(pid.ok()) << name;
    EXPECT_FALSE(testing::ProcessRunning(std::stol(*pid))) << name;
  }
}

TEST_F(StateFileTest, ProcessLooksLikeTarnix) {
  struct Case {
    std::string psOut;
    int psStatus;
    bool want;
  } cases[] = {
      {"tarnix\n", 0, true},
      {"  /usr/local/bin/tarnix-engine  \n", 0, true},  // inside a longer name
      {"Tarnix\n", 0, false},                           // case matters
      {"tarni x\n", 0, false},
      {"", 0, false},
      {"tarnix\n", 1, false},  // ps failed
  };
  const int64_t self = getpid();  // alive, and never signalled but with 0
  for (const Case& c : cases) {
    setTool("ps", c.psOut, c.psStatus);
    EXPECT_EQ(processLooksLikeTarnix(self, opts), c.want) << c.psOut;
  }
  EXPECT_EQ(calls("ps").back(), "-o comm= -p " + std::to_string(self));
  // A PID that names no process is not even shown to ps.
  const size_t before = calls("ps").size();
  setTool("ps", "tarnix", 0);
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
    EXPECT_FALSE(processLooksLikeTarnix(pid, opts)) << pid;
  }
  opts.psPath = dir.path() + "/no-such-tool";
  EXPECT_FALSE(processLooksLikeTarnix(self, opts));
  EXPECT_EQ(calls("ps").size(), before);
}

// The start-up clean-up when no engine is to be reaped: which line is
// logged, that the file goes and that the sweep runs last, every time.
TEST_F(StateFileTest, ReapOrphanWithoutEngine) {
  const std::string self = std::to_string(getpid());
  struct Row {
    std::string name;
    std::optional<std::string> content;
    std::string psOut;
    std::string wantLog;
    bool prefix;
  } rows[] = {
      {"no file", std::nullopt, "", "", false},
      {"empty file", "", "", "state file: read failed: ", true},
      {"not JSON", "tarnix", "", "state file: read failed: ", true},
      {"fraction", R"({"pid":1.5})", "", "state file: read failed: ", true},
      {"quoted", R"({"pid":"12"})", "", "state file: read failed: ", true},
      // Records that would widen a signal: never signalled, not even probed.
      {"empty object", "{}", "tarnix",
       "state file: invalid record (pid 0, pgid 0)", false},
      {"pid 1", R"({"pid":1})", "tarnix",
       "state file: invalid record (pid 1, pgid 0)", false},
      {"negative pid", R"({"pid":-7,"pgid":-7})", "tarnix",
       "state file: invalid record (pid -7, pgid -7)", false},
      {"pgid 1", R"({"pid":)" + self + R"(,"pgid":1})", "tarnix",
       "state file: invalid record (pid " + self + ", pgid 1)", false},
      {"negative pgid", R"({"pid":)" + self + R"(,"pgid":-3})", "tarnix",
       "state file: invalid record (pid " + self + ", pgid -3)", false},
      {"pid wraps to -1", R"({"pid":4294967295})", "tarnix",
       "state file: invalid record (pid 4294967295, pgid 0)", false},
      {"pgid wraps", R"({"pid":)" + self + R"(,"pgid":4294967297})", "tarnix",
       "state file: invalid record (pid " + self + ", pgid 4294967297)", false},
      // A record without a start stamp whose live PID is some other
      // program: nothing signalled, and the reason logged.
      {"other program", R"({"pid":)" + self + "}", "bash", notTarnix(self),
       false},
      {"ps fails", R"({"pid":)" + self + "}", "", notTarnix(self), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(dir.path() + "/ps.calls");
    fs::remove(dir.path() + "/pgrep.calls");
    if (r.content) dir.Write("state", *r.content);
    setTool("ps", r.psOut, r.name == "ps fails" ? 1 : 0);
    LogCapture log;
    ReapOrphan(statePath, opts);
    auto lines = log.messages();
    if (r.wantLog.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      if (r.prefix) {
        EXPECT_THAT(lines[0], ::testing::StartsWith(r.wantLog));
        EXPECT_GT(lines[0].size(), r.wantLog.size()) << "names the cause";
      } else {
        EXPECT_EQ(lines[0], r.wantLog);
      }
    }
    EXPECT_FALSE(fs::exists(statePath));
    // The sweep ran once, last, after the file was gone.
    EXPECT_THAT(calls("pgrep"), ::testing::ElementsAre("-x -U 0 tarnix"));
    if (r.content && r.content->find("pid\":" + self) != std::string::npos &&
        r.wantLog == notTarnix(self)) {
      EXPECT_EQ(calls("ps").size(), 2u) << "probed (and state was present)";
    } else {
      EXPECT_THAT(calls("ps"), IsEmpty());
    }
  }
}

// A recorded engine that ends on SIGTERM is reaped without SIGKILL, soon
// after it exits; one that ignores SIGTERM gets SIGKILL after the grace.
// Real /bin/ps sees the engine under the name "tarnix".
TEST_F(StateFileTest, ReapOrphanEndsTheRecordedGroup) {
  const std::string tarnix = testing::EngineLink(dir.path(), "tarnix");
  opts.psPath = "/bin/ps";
  struct Case {
    const char* script;
    bool pgidZero;  // a pgid of 0 stands for the pid
    bool killed;
  } cases[] = {
      {"out ready\npause\n", true, false},
      {"term ignore\nout ready\npause\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Engine engine(tarnix, script(c.script));
    ASSERT_GT(engine.pid, 1);
    writeStateFile(statePath, engine.pid, c.pgidZero ? 0 : engine.pid, tarnix,
                   1234);
    LogCapture log;
    auto t0 = steady_clock::now();
    ReapOrphan(statePath, opts);
    auto took = steady_clock::now() - t0;
    ASSERT_TRUE(engine.WaitEnded(milliseconds(2000)));
    EXPECT_THAT(log.messages(),
                ::testing::ElementsAre("reaping orphan tarnix (pid " +
                                       std::to_string(engine.pid) +
                                       ", started 1234) from previous helper "
                                       "instance"));
    EXPECT_FALSE(fs::exists(statePath));
    ASSERT_TRUE(WIFSIGNALED(engine.status));
    auto died = engine.endedAt - t0;
    if (c.killed) {
      EXPECT_EQ(WTERMSIG(engine.status), SIGKILL);
      EXPECT_GE(died, opts.grace);
      // Slack for a loaded machine (sanitizers, parallel tests); a reaper
      // that waited another grace would still be caught.
      EXPECT_LT(died, opts.grace + opts.probeInterval + milliseconds(300));
    } else {
      EXPECT_EQ(WTERMSIG(engine.status), SIGTERM);
      // Moves on within a probe interval of the exit.
      EXPECT_LT(took, died + opts.probeInterval + milliseconds(300));
    }
  }
}

// Strays are handled one after another; fields that are not PIDs above 1
// are skipped. The stand-ins ignore SIGTERM, so each costs one grace.
TEST_F(StateFileTest, SweepRootTarnixes) {
  const std::string tarnix = testing::EngineLink(dir.path(), "tarnix");
  Engine a(tarnix, script("term ignore\nout ready\npause\n"));
  Engine b(tarnix, script("term ignore\nout ready\npause\n"));
  const std::string pa = std::to_string(a.pid), pb = std::to_string(b.pid);
  setTool("pgrep",
          "x12\n1\n0\n-" + pa + "\n" + pa + " \t" + pb + "\n4294967297\n", 0);
  LogCapture log;
  auto t0 = steady_clock::now();
  sweepRootTarnixes(opts);
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre("sweeping stray root tarnix pid " + pa,
                                     "sweeping stray root tarnix pid " + pb));
  ASSERT_TRUE(a.WaitEnded(milliseconds(2000)));
  ASSERT_TRUE(b.WaitEnded(milliseconds(2000)));
  EXPECT_EQ(WTERMSIG(a.status), SIGKILL);
  EXPECT_EQ(WTERMSIG(b.status), SIGKILL);
  EXPECT_GE(a.endedAt - t0, opts.grace);
  // b's grace began only once a was gone.
  EXPECT_GE(b.endedAt - t0, 2 * opts.grace) << "one after another";

  // pgrep failing (or finding nothing) ends the sweep quietly.
  Engine c(tarnix, script("out ready\npause\n"));
  setTool("pgrep", std::to_string(c.pid) + "\n", 1);
  LogCapture quiet;
  sweepRootTarnixes(opts);
  EXPECT_THAT(quiet.messages(), IsEmpty());
  EXPECT_FALSE(c.WaitEnded(milliseconds(100)));
}

// A record with a start stamp: the process at its PID is the engine only
// if its stamp matches, and once the engine has gone, its group is ended
// only if every member is tied to it.
TEST(JudgeOrphan, Verdicts) {
  processState rec;
  rec.PID = 500;
  rec.ProcessStart = 1000;
  using platform::GroupMember;
  using platform::ProcessStart;
  using V = OrphanVerdict;
  auto member = [](uid_t uid, uint64_t stamp) {
    return GroupMember{600, uid, ProcessStart{stamp, 0}};
  };
  struct Row {
    const char* name;
    std::optional<ProcessStart> atPid;
    std::optional<std::vector<GroupMember>> members;
    V want;
  } rows[] = {
      {"the engine itself", ProcessStart{1000, 0}, std::nullopt,
       V::kReapEngine},
      {"a later process got the PID", ProcessStart{1001, 0}, std::nullopt,
       V::kAnotherProgram},
      {"an earlier one (another boot)", ProcessStart{10, 0}, std::nullopt,
       V::kAnotherProgram},
      {"gone, group empty", std::nullopt, std::vector<GroupMember>{},
       V::kNothingLeft},
      {"gone, its children left", std::nullopt,
       std::vector<GroupMember>{member(0, 1000), member(0, 2000)},
       V::kReapGroup},
      {"gone, a member not root's", std::nullopt,
       std::vector<GroupMember>{member(0, 2000), member(501, 2000)},
       V::kUntiedGroup},
      {"gone, a member older than the engine", std::nullopt,
       std::vector<GroupMember>{member(0, 999)}, V::kUntiedGroup},
      {"group cannot be listed", std::nullopt, std::nullopt, V::kUnknown},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(JudgeOrphan(rec, r.atPid, r.members), r.want) << r.name;
  }
}

// With real processes: an engine that exec'd a program of another name is
// still known by its start; a PID that a later process got is left alone
// and logged; what is left of a group whose engine has gone is ended.
TEST_F(StateFileTest, ReapOrphanKnowsTheEngineByItsStart) {
  auto stampOf = [](pid_t pid) -> int64_t {
    auto s = platform::ProcessStartOf(pid);
    EXPECT_TRUE(s.ok()) << pid;
    return s.ok() ? static_cast<int64_t>(s->stamp) : 0;
  };
  const std::string sleepy = script("out ready\nexec /bin/sleep 600\n");
  {
    SCOPED_TRACE("exec'd under another name");
    Engine e(testing::EnginePath(), sleepy);
    writeStateFile(statePath, e.pid, e.pid, "/opt/vpn/wrapper", 77,
                   stampOf(e.pid));
    LogCapture log;
    ReapOrphan(statePath, opts);
    ASSERT_TRUE(e.WaitEnded(milliseconds(2000)));
    EXPECT_EQ(WTERMSIG(e.status), SIGTERM);
    EXPECT_THAT(log.messages(),
                ::testing::ElementsAre(
                    "reaping orphan tarnix (pid " + std::to_string(e.pid) +
                    ", started 77) from previous helper instance"));
    EXPECT_FALSE(fs::exists(statePath));
    EXPECT_THAT(calls("ps"), IsEmpty()) << "no name test";
  }
  {
    SCOPED_TRACE("the PID is another program now");
    Engine e(testing::EnginePath(), sleepy);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    writeStateFile(statePath, e.pid, e.pid, "/opt/vpn/wrapper", now - 60,
                   stampOf(e.pid) - 1);
    LogCapture log;
    ReapOrphan(statePath, opts);
    EXPECT_FALSE(e.WaitEnded(milliseconds(200))) << "never signalled";
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_THAT(log.messages()[0],
                ::testing::MatchesRegex(
                    "state file: pid " + std::to_string(e.pid) +
                    " is now another program \\(started "
                    "[0-9:-]+( [0-9:]+)?, recorded [0-9:-]+( [0-9:]+)?\\): "
                    "left alone"));
    EXPECT_FALSE(fs::exists(statePath));
  }
  {
    SCOPED_TRACE("the engine gone, a child left");
    Engine e(testing::EnginePath(),
             script("child ignore\nsleep 50\nout ready\npause\n"));
    ASSERT_EQ(e.lines.size(), 1u);
    const pid_t child = static_cast<pid_t>(std::stol(e.lines[0].substr(6)));
    const int64_t stamp = stampOf(e.pid);
    ASSERT_EQ(kill(e.pid, SIGKILL), 0);
    ASSERT_TRUE(e.WaitEnded(milliseconds(2000)));  // reaped by the fixture
    ASSERT_TRUE(testing::ProcessRunning(child));
    writeStateFile(statePath, e.pid, e.pid, "/opt/vpn/wrapper", 77, stamp);
    LogCapture log;
    const auto t0 = steady_clock::now();
    ReapOrphan(statePath, opts);
    EXPECT_GE(steady_clock::now() - t0, opts.grace) << "SIGTERM ignored";
    EXPECT_TRUE(testing::Eventually(
        [&] { return !testing::ProcessRunning(child); }, milliseconds(2000)));
    EXPECT_THAT(log.messages(),
                ::testing::ElementsAre(
                    "reaping what is left of orphan tarnix (pid " +
                    std::to_string(e.pid) + " has ended; 1 more of group " +
                    std::to_string(e.pid) + ") from previous helper instance"));

    // And once nothing of it is left: logged, nothing signalled.
    writeStateFile(statePath, e.pid, e.pid, "/opt/vpn/wrapper", 77, stamp);
    LogCapture gone;
    ReapOrphan(statePath, opts);
    ASSERT_EQ(gone.messages().size(), 1u);
    EXPECT_THAT(gone.messages()[0],
                ::testing::MatchesRegex(
                    "state file: pid " + std::to_string(e.pid) +
                    " \\(recorded .*\\) has ended, and nothing of its "
                    "group is left"));
  }
}

TEST_F(StateFileTest, KillGroupWithGraceReachesTheWholeGroup) {
  // Refused and vanished groups: no wait at all.
  auto t0 = steady_clock::now();
  for (int64_t g : {int64_t{1}, int64_t{0}, int64_t{-1}}) {
    killGroupWithGrace(g, milliseconds(1000), opts);
  }
  EXPECT_LT(steady_clock::now() - t0, milliseconds(100));

  // Engine and child ignore SIGTERM, so the group gets SIGKILL after the
  // grace, and the child with it.
  Engine e(testing::EnginePath(),
           script("term ignore\nchild ignore\nsleep 50\nout ready\npause\n"));
  ASSERT_EQ(e.lines.size(), 1u);
  ASSERT_EQ(e.lines[0].rfind("child ", 0), 0u);
  const long child = std::stol(e.lines[0].substr(6));
  t0 = steady_clock::now();
  killGroupWithGrace(e.pid, milliseconds(300), opts);
  ASSERT_TRUE(e.WaitEnded(milliseconds(2000)));
  EXPECT_EQ(WTERMSIG(e.status), SIGKILL);
  EXPECT_GE(e.endedAt - t0, milliseconds(300));
  EXPECT_TRUE(testing::Eventually(
      [&] { return !testing::ProcessRunning(child); }, milliseconds(2000)));
}

}  // namespace
}  // namespace quorvel::process
