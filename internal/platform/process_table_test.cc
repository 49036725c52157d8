#include "internal/platform/process_table.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "internal/platform/pipe.h"
#include "internal/platform/spawn.h"
#include "internal/testing/engine.h"
#include "internal/testing/processes.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::platform {
namespace {

// Reads from fd until a line feed; what came before it.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// An engine in a session of its own with a child in its group: the group
// lists both, each with its start; once the engine is a zombie it counts
// as no process, and the group lists the child alone.
TEST(ProcessTable, StartsAndGroupMembers) {
  testing::TempDir dir;
  const std::string script = dir.Write("s", "child ignore\npause\n");
  auto out = MakePipe();
  ASSERT_TRUE(out.ok());
  SpawnRequest r;
  r.program = testing::EnginePath();
  r.argv = {r.program, "run", "--disable-color", "-c", script};
  r.stdoutFd = out->writeEnd.get();
  r.newProcessGroup = true;
  r.newSession = true;
  auto pid = Spawn(r);
  out->writeEnd.Reset();
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  const std::string childLine = readLine(out->readEnd.get());
  ASSERT_EQ(childLine.rfind("child ", 0), 0u) << childLine;
  const pid_t child = static_cast<pid_t>(std::stol(childLine.substr(6)));
  EXPECT_EQ(getsid(*pid), *pid);
  EXPECT_EQ(getpgid(*pid), *pid);
  EXPECT_EQ(getpgid(child), *pid);

  auto engineStart = ProcessStartOf(*pid);
  ASSERT_TRUE(engineStart.ok()) << engineStart.error().message();
  const auto again = ProcessStartOf(*pid);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->stamp, engineStart->stamp);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::abs(engineStart->unixSeconds - now), 5);
  // Our own process started earlier, so its stamp is smaller.
  auto self = ProcessStartOf(getpid());
  ASSERT_TRUE(self.ok());
  EXPECT_LE(self->stamp, engineStart->stamp);

  auto members = LiveGroupMembers(*pid);
  ASSERT_TRUE(members.ok()) << members.error().message();
  ASSERT_EQ(members->size(), 2u);
  for (const GroupMember& m : *members) {
    EXPECT_TRUE(m.pid == *pid || m.pid == child) << m.pid;
    EXPECT_EQ(m.uid, geteuid());
    EXPECT_GE(m.start.stamp, engineStart->stamp);
  }

  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(WaitExited(*pid).ok());  // a zombie now, unreaped
  EXPECT_TRUE(ProcessStartOf(*pid).error().IsNoSuchProcess());
  members = LiveGroupMembers(*pid);
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ(members->front().pid, child);

  ASSERT_EQ(::kill(-*pid, SIGKILL), 0);
  ASSERT_TRUE(Reap(*pid).ok());
  EXPECT_TRUE(
      testing::Eventually([&] { return LiveGroupMembers(*pid)->empty(); },
                          std::chrono::seconds(10)));
  EXPECT_TRUE(ProcessStartOf(*pid).error().IsNoSuchProcess());
  EXPECT_TRUE(LiveGroupMembers(0)->empty());
}

}  // namespace
}  // namespace quorvel::platform
