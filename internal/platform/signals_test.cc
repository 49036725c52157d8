#include "internal/platform/signals.h"

#include <signal.h>
#include <sys/wait.h>

#include "gtest/gtest.h"
#include "internal/platform/spawn.h"

namespace quorvel::platform {
namespace {

// Values kill(2) would widen to a group, to every process, or wrap.
TEST(SignalsTest, RefusesWideningTargets) {
  struct Case {
    bool group;
    int64_t id;
  } cases[] = {
      {false, 0},          {false, -1}, {false, -1234}, {false, kMaxPid + 1},
      {false, 4294967295},  // would wrap to -1
      {true, 1},           {true, 0},   {true, -5},     {true, kMaxPid + 1},
      {true, 4294967297},  // would wrap to 1
  };
  for (const Case& c : cases) {
    base::Error e = c.group ? SignalGroup(c.id, 0) : SignalProcess(c.id, 0);
    EXPECT_EQ(e.code(), EINVAL) << c.group << " " << c.id;
    EXPECT_FALSE(e.IsNoSuchProcess());
  }
}

TEST(SignalsTest, ConventionalNames) {
  EXPECT_EQ(SignalConstantName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalConstantName(SIGKILL), "SIGKILL");
  EXPECT_EQ(SignalConstantName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalConstantName(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(SignalConstantName(0), "signal 0");
  EXPECT_EQ(SignalConstantName(1000), "signal 1000");
}

TEST(SignalsTest, DeliversAndTellsNoSuchProcessApart) {
  SpawnRequest r;
  r.program = "/bin/sh";
  r.argv = {"/bin/sh", "-c", "sleep 30 & wait"};
  r.newProcessGroup = true;
  auto pid = Spawn(r);
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(SignalProcess(*pid, 0).ok());
  EXPECT_TRUE(SignalGroup(*pid, SIGKILL).ok());  // the sleep goes too
  auto status = Reap(*pid);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(*status));
  // The group's members are all gone once the kill is through; allow the
  // orphaned sleep a moment to be torn down.
  base::Error e;
  for (int i = 0; i < 200; i++) {
    e = SignalGroup(*pid, 0);
    if (e.IsNoSuchProcess()) break;
    usleep(10000);
  }
  EXPECT_TRUE(e.IsNoSuchProcess()) << e.message();
  EXPECT_EQ(e.message(), "No such process");
  EXPECT_TRUE(SignalProcess(*pid, 0).IsNoSuchProcess());
}

}  // namespace
}  // namespace quorvel::platform
