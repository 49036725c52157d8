#include "internal/platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "internal/platform/pipe.h"
#include "internal/platform/signals.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    if (const char* p = getenv("PATH")) savedPath = p;
  }
  void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }
  // Runs argv with both streams into one pipe; returns what it printed.
  std::string run(std::vector<std::string> argv, bool newGroup = false,
                  pid_t* pidOut = nullptr) {
    auto p = MakePipe();
    EXPECT_TRUE(p.ok());
    SpawnRequest r;
    r.program = argv[0];
    r.argv = std::move(argv);
    r.stdoutFd = r.stderrFd = p->writeEnd.get();
    r.newProcessGroup = newGroup;
    auto pid = Spawn(r);
    p->writeEnd.Reset();
    EXPECT_TRUE(pid.ok()) << pid.error().message();
    if (!pid.ok()) return "";
    if (pidOut != nullptr) *pidOut = *pid;
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p->readEnd.get(), buf, sizeof buf)) > 0)
      out.append(buf, n);
    EXPECT_TRUE(Reap(*pid).ok());
    return out;
  }
  testing::TempDir temp;
  const std::string dir = temp.path();
  std::string savedPath;
};

TEST_F(SpawnTest, LaunchFailuresAreErrorsNotDeadChildren) {
  temp.Write("plain", "data\n", 0644);
  temp.Write("garbage", "\x01\x02 not a program\n", 0755);
  fs::create_directory(dir + "/adir");
  setenv("PATH", dir.c_str(), 1);
  struct Case {
    std::string program;
    int err;
    std::string message;
  } cases[] = {
      // exec of a directory and of a file without execute permission
      {dir + "/adir", EACCES, "exec " + dir + "/adir: Permission denied"},
      {dir + "/plain", EACCES, "exec " + dir + "/plain: Permission denied"},
      // executable bit but no known format (no fallback to a shell)
      {dir + "/garbage", ENOEXEC,
       "exec " + dir + "/garbage: Exec format error"},
      {dir + "/missing", ENOENT,
       "exec " + dir + "/missing: No such file or directory"},
      // bare names are resolved on PATH by us, so "not found" is ours
      {"missing", ENOENT,
       "exec \"missing\": executable file not found in PATH"},
      {"plain", EACCES, "exec \"plain\": no executable file found in PATH"},
      {"adir", ENOENT, "exec \"adir\": executable file not found in PATH"},
  };
  for (const Case& c : cases) {
    SpawnRequest r;
    r.program = c.program;
    r.argv = {c.program};
    auto pid = Spawn(r);
    ASSERT_FALSE(pid.ok()) << c.program;
    EXPECT_EQ(pid.error().code(), c.err) << c.program;
    EXPECT_EQ(pid.error().message(), c.message);
  }
}

TEST_F(SpawnTest, LookPathOrder) {
  temp.Write("tool", "#!/bin/sh\n", 0644);  // first on PATH, but not executable
  fs::create_directory(dir + "/b");
  temp.Write("b/tool", "#!/bin/sh\n", 0755);
  fs::create_directory(dir + "/c");
  fs::create_directory(dir + "/c/tool");  // a directory is no candidate
  setenv("PATH", (dir + "/c:" + dir + ":" + dir + "/b").c_str(), 1);
  auto found = LookPath("tool");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, dir + "/b/tool");
  // A name with a slash is taken as a path, unchecked.
  EXPECT_EQ(*LookPath("./nowhere/tool"), "./nowhere/tool");
  // An empty entry stands for the working directory.
  setenv("PATH", ":/nonexistent", 1);
  ASSERT_EQ(chdir((dir + "/b").c_str()), 0);
  EXPECT_EQ(*LookPath("tool"), "./tool");
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(SpawnTest, StreamsGroupAndStdin) {
  pid_t pid = 0;
  // cat reads stdin: /dev/null ends it at once instead of blocking.
  std::string out = run(
      {"/bin/sh", "-c", "echo out; echo err >&2; cat; echo done"}, false, &pid);
  EXPECT_EQ(out, "out\nerr\ndone\n");

  // The new group exists as soon as Spawn returns.
  auto p = MakePipe();
  ASSERT_TRUE(p.ok());
  SpawnRequest r;
  r.program = "/bin/sh";
  r.argv = {"/bin/sh", "-c", "read x"};  // waits for our signal
  r.newProcessGroup = true;
  r.stdoutFd = p->writeEnd.get();
  auto child = Spawn(r);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(getpgid(*child), *child);
  EXPECT_NE(getpgid(*child), getpgrp());
  // stdin is /dev/null, so "read" ends by itself; make sure it is gone.
  auto status = Reap(*child);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(*status));
}

// A child spawned stopped does nothing until resumed, and one killed while
// stopped is reaped like any other; DYLD_ variables can be kept from it.
// If this failed, the engine check would let a refused engine run, or
// leave it stopped for good.
TEST_F(SpawnTest, StartSuspendedAndWithoutLoaderVariables) {
  ASSERT_EQ(setenv("DYLD_INSERT_LIBRARIES", "/tmp/x.dylib", 1), 0);
  ASSERT_EQ(setenv("QUORVEL_KEPT", "yes", 1), 0);
  auto p = MakePipe();
  ASSERT_TRUE(p.ok());
  SpawnRequest r;
  r.program = "/bin/sh";
  // A moment before it prints: time for the stop (macOS stops it before
  // its first instruction; elsewhere it is stopped right after the spawn).
  r.argv = {"/bin/sh", "-c", "sleep 0.3; env"};
  r.stdoutFd = p->writeEnd.get();
  r.newProcessGroup = true;
  r.startSuspended = true;
  r.withoutLoaderVariables = true;
  auto pid = Spawn(r);
  p->writeEnd.Reset();
  unsetenv("DYLD_INSERT_LIBRARIES");
  unsetenv("QUORVEL_KEPT");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // Stopped, and still after the time it would have taken to print.
  siginfo_t info = {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info,
                     WSTOPPED | WNOHANG | WNOWAIT),
            0);
  EXPECT_EQ(info.si_pid, *pid);
  EXPECT_EQ(info.si_code, CLD_STOPPED);
  struct pollfd pfd = {p->readEnd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 600), 0);
  ASSERT_TRUE(ResumeChild(*pid).ok());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p->readEnd.get(), buf, sizeof buf)) > 0) out.append(buf, n);
  auto reaped = Reap(*pid);
  ASSERT_TRUE(reaped.ok());
  EXPECT_TRUE(WIFEXITED(*reaped) && WEXITSTATUS(*reaped) == 0);
  EXPECT_NE(out.find("QUORVEL_KEPT=yes"), std::string::npos) << out;
  EXPECT_EQ(out.find("DYLD_"), std::string::npos) << out;

  // Killed while stopped: reaped as ended by SIGKILL.
  r.stdoutFd = -1;
  r.program = "/bin/sleep";
  r.argv = {"/bin/sleep", "30"};
  auto stopped = Spawn(r);
  ASSERT_TRUE(stopped.ok());
  ASSERT_EQ(::kill(*stopped, SIGKILL), 0);
  auto killed = Reap(*stopped);
  ASSERT_TRUE(killed.ok());
  EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
}

TEST_F(SpawnTest, NoInheritedDescriptors) {
  // A descriptor made without close-on-exec (as a careless library might)
  // still does not reach the child.
  int leaky = dup(STDIN_FILENO);
  ASSERT_GE(leaky, 3);
  auto p = MakePipe();
  ASSERT_TRUE(p.ok());
  std::string probe =
      "for fd in " + std::to_string(leaky) + " " +
      std::to_string(p->readEnd.get()) +
      "; do if { true <&$fd; } 2>/dev/null; then echo open $fd; "
      "fi; done; echo checked";
  EXPECT_EQ(run({"/bin/sh", "-c", probe}), "checked\n");
  close(leaky);
  for (int fd : {p->readEnd.get(), p->writeEnd.get()}) {
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
}

TEST_F(SpawnTest, WaitExitedKeepsTheZombieUntilReaped) {
  SpawnRequest r;
  r.program = "/bin/sh";
  r.argv = {"/bin/sh", "-c", "exit 7"};
  r.newProcessGroup = true;
  auto pid = Spawn(r);
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(WaitExited(*pid).ok());
  // Not reaped: its PID and group still answer.
  EXPECT_TRUE(SignalProcess(*pid, 0).ok());
  EXPECT_TRUE(SignalGroup(*pid, 0).ok());
  auto status = Reap(*pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_TRUE(SignalGroup(*pid, 0).IsNoSuchProcess());
  EXPECT_EQ(Reap(*pid).error().code(), ECHILD);
  EXPECT_EQ(WaitExited(*pid).code(), ECHILD);
}

TEST_F(SpawnTest, RunToolCapturesOutputAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-c", "printf 'a b\\n'; echo hidden >&2; exit 3"}, 3, "a b\n"},
      {{"-c", "printf x; kill -KILL $$"}, -1, "x"},
      {{"-c", "exit 0"}, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = RunTool("/bin/sh", c.args);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exitStatus, c.status) << c.args[1];
    EXPECT_EQ(r->out, c.out) << c.args[1];
  }
  EXPECT_TRUE(RunTool(dir + "/none", {}).error().IsNotFound());
  // The real tool exits 1 when nothing matches.
  auto none = RunTool("/usr/bin/pgrep", {"-x", "-U", "0", "no-such-name-q7"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->exitStatus, 1);
  EXPECT_EQ(none->out, "");
}

// A tool that does not finish within its deadline, whether it keeps its
// output open or has closed it, is killed and reaped, and the run fails
// soon after the deadline. If this failed, a tool stuck on one process
// would hold up the helper's start-up for good.
TEST_F(SpawnTest, RunToolKillsAToolPastItsDeadline) {
  const std::string pidFile = dir + "/tool.pid";
  const char* scripts[] = {
      "echo $$ > $0; echo partial; exec sleep 600",
      "echo $$ > $0; exec sleep 600 >&-",  // output closed, still running
  };
  constexpr auto kDeadline = std::chrono::milliseconds(300);
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    fs::remove(pidFile);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = RunTool("/bin/sh", {"-c", script, pidFile}, kDeadline);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ETIMEDOUT);
    EXPECT_EQ(r.error().message(), "run /bin/sh: timed out after 300 ms");
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, kDeadline + std::chrono::seconds(1));
    std::ifstream in(pidFile);
    pid_t tool = 0;
    ASSERT_TRUE(in >> tool);
    // Reaped: no such process, not even a zombie, and no child left to wait.
    EXPECT_TRUE(SignalProcess(tool, 0).IsNoSuchProcess());
    EXPECT_EQ(Reap(tool).error().code(), ECHILD);
  }
}

}  // namespace
}  // namespace quorvel::platform
