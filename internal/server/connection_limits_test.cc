// The connection limits on their own: counts, places given back, and the
// log of refusals through the limiter, with a clock the test steps.
#include "internal/server/connection_limits.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/server/log_limiter.h"
#include "internal/testing/log_capture.h"

namespace quorvel::server {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::LogCapture;
using Slot = ConnectionLimits::Slot;

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  std::vector<std::string> refusals() const {
    return daemonLog.messages("Refusing connection");
  }

  LogCapture daemonLog;
};

// Who is admitted when: each user up to its share, root past any share, and
// nobody, root included, past the total. If this failed, one local user
// could take every connection the helper has, root could be locked out by
// a per-user share, or the total would not hold.
TEST_F(ConnectionLimitsTest, EachUserUpToItsShareEveryoneUpToTheTotal) {
  ConnectionLimits limits({.maxClients = 6, .maxClientsPerUser = 2});
  struct Step {
    int64_t uid;
    bool admitted;
  } steps[] = {
      {0, true},    {0, true},     {0, true},      // root: past a user's share
      {1000, true}, {1000, true},  {1000, false},  // its own share is taken
      {-1, true},                   // unknown peers share one bucket; total 6
      {-1, false},  {1001, false},  // the total is taken, shares or not
      {0, false},                   // and root is held to the total
  };
  std::vector<Slot> slots;
  for (const Step& s : steps) {
    SCOPED_TRACE("uid " + std::to_string(s.uid) + " after " +
                 std::to_string(slots.size()) + " places");
    std::optional<Slot> slot = limits.Acquire(s.uid);
    ASSERT_EQ(slot.has_value(), s.admitted);
    if (slot) slots.push_back(std::move(*slot));
  }
  EXPECT_EQ(limits.total(), 6u);
  EXPECT_EQ(limits.countOf(0), 3u);
  EXPECT_EQ(limits.countOf(1000), 2u);
  EXPECT_EQ(limits.countOf(-1), 1u);
  EXPECT_THAT(
      refusals(),
      ElementsAre(
          "Refusing connection from uid 1000: at its limit of 2 connections",
          "Refusing connection from uid -1: at the limit of 6 connections",
          "Refusing connection from uid 1001: at the limit of 6 connections",
          "Refusing connection from uid 0: at the limit of 6 connections"));

  // A place given back is free at once, for anyone.
  slots[3].Release();  // one of uid 1000's
  EXPECT_EQ(limits.countOf(1000), 1u);
  auto slot = limits.Acquire(1001);
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(limits.Acquire(1000).has_value());
  EXPECT_EQ(limits.total(), 6u);
}

// A slot gives its place back exactly once, however it is moved, released
// and destroyed. If this failed, places would leak until the helper refused
// everyone, or be given back twice so that the limits stopped holding.
TEST_F(ConnectionLimitsTest, SlotGivesItsPlaceBackOnce) {
  ConnectionLimits limits({.maxClients = 4, .maxClientsPerUser = 4});
  {
    auto a = limits.Acquire(7);
    ASSERT_TRUE(a.has_value());
    Slot b = std::move(*a);
    a->Release();  // moved from: holds nothing
    EXPECT_EQ(limits.countOf(7), 1u);
    Slot c = std::move(*limits.Acquire(7));
    EXPECT_EQ(limits.countOf(7), 2u);
    c = std::move(b);  // c's own place goes back, b's moves in
    EXPECT_EQ(limits.countOf(7), 1u);
    c.Release();
    c.Release();
    EXPECT_EQ(limits.countOf(7), 0u);
    Slot empty;
  }
  EXPECT_EQ(limits.total(), 0u);
}

// Many threads take and give back places at once, as the accept thread and
// the readers do. The limits hold throughout and every count returns to
// zero. If this failed, the counts would drift under churn.
TEST_F(ConnectionLimitsTest, CountsReturnToZeroAfterChurn) {
  constexpr size_t kTotal = 8, kShare = 3;
  ConnectionLimits limits({.maxClients = kTotal, .maxClientsPerUser = kShare});
  const int64_t uids[] = {0, 1000, 1001, -1};
  std::vector<std::thread> threads;
  std::atomic<bool> over{false};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::vector<Slot> mine;
      for (int i = 0; i < 5000; i++) {
        int64_t uid = uids[(t + i) % 4];
        if (auto s = limits.Acquire(uid)) mine.push_back(std::move(*s));
        if (limits.total() > kTotal ||
            (uid != 0 && limits.countOf(uid) > kShare)) {
          over = true;
        }
        if (mine.size() > static_cast<size_t>(i % 3)) {
          mine.erase(mine.begin());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(limits.total(), 0u);
  for (int64_t uid : uids) EXPECT_EQ(limits.countOf(uid), 0u) << uid;
}

// Refusals go through the limiter of the lines clients cause: a few of a
// uid's, then their count; root's every one. If this failed, anyone could
// fill the daemon log by connecting in a loop.
TEST_F(ConnectionLimitsTest, RefusalsGoThroughTheLimiter) {
  auto t = std::chrono::steady_clock::now();
  auto log = std::make_shared<LogLimiter>(LogLimiter::Settings{
      .linesPerUid = 2, .now = [&t] { return t; }, .timer = false});
  ConnectionLimits limits(
      {.maxClients = 3, .maxClientsPerUser = 1, .log = log});
  auto mine = limits.Acquire(7);
  auto a = limits.Acquire(0), b = limits.Acquire(0);  // the total is taken
  ASSERT_TRUE(mine && a && b);
  auto from = [&](int64_t uid, std::string why) {
    return "Refusing connection from uid " + std::to_string(uid) + ": at " +
           why;
  };
  b.reset();  // room in all, none in 7's share
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(limits.Acquire(7));
  b = limits.Acquire(0);
  ASSERT_TRUE(b);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(limits.Acquire(0));
  t += kPeerLogInterval;
  log->Flush();
  std::vector<std::string> want(2, from(7, "its limit of 1 connections"));
  want.insert(want.end(), 3, from(0, "the limit of 3 connections"));
  EXPECT_THAT(refusals(), ElementsAreArray(want));
  EXPECT_THAT(daemonLog.messages("more refused"),
              ElementsAre("\u2026 and 998 more refused for uid 7 in the last "
                          "10 s"));
}

// If a row failed, the helper would take connections it has no descriptor
// for, or (on a Mac) more than poll() takes: every poll of the outbox's
// writer would fail with EINVAL and the writer would spin.
TEST(CapByOpenFilesTest, LeavesRoomForTheHelpersOwnDescriptors) {
  using platform::System;
  struct {
    size_t wanted;
    uint64_t openFiles;
    System system;
    size_t cap;
  } cases[] = {
      {1024, 65536, System::kLinux, 1024},
      // a default systemd unit
      {1024, 1024, System::kLinux, 1024 - kReservedDescriptors},
      {64, 64 + kReservedDescriptors, System::kLinux, 64},
      {64, 63 + kReservedDescriptors, System::kLinux, 63},
      {1024, kReservedDescriptors, System::kLinux, 1},  // still serves someone
      {1024, 0, System::kLinux, 1},
      {0, 65536, System::kLinux, 1},
      // Linux's poll has no ceiling of its own.
      {20000, 1 << 20, System::kLinux, 20000},
      {20000, UINT64_MAX, System::kLinux, 20000},
      // A Mac: launchd's 256, the default build's bound under the limit the
      // helper raises itself to (kern.maxfilesperproc, e.g. 122880 or
      // 245760), a raised bound held below poll's 10240 entries, and the
      // lower of the two caps when the limit is just above them.
      {1024, 256, System::kMacOS, 256 - kReservedDescriptors},
      {1024, 122880, System::kMacOS, 1024},
      {20000, 245760, System::kMacOS, kMacPollEntries - 1},
      {20000, UINT64_MAX, System::kMacOS, kMacPollEntries - 1},
      {20000, 10240, System::kMacOS, 10240 - kReservedDescriptors},
      {10239, 10240 + kReservedDescriptors, System::kMacOS, 10239},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapByOpenFiles(c.wanted, c.openFiles, c.system), c.cap)
        << c.wanted << " under " << c.openFiles << " on "
        << (c.system == System::kMacOS ? "macOS" : "Linux");
  }

  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(CapByOpenFileLimit(1u << 30),
              CapByOpenFiles(1u << 30, static_cast<uint64_t>(rl.rlim_cur),
                             platform::kThisSystem));
  }
  EXPECT_EQ(CapByOpenFileLimit(1), 1u);
}

}  // namespace
}  // namespace quorvel::server
