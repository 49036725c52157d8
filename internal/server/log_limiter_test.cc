// The limiter of the lines clients cause: what is written, what is counted,
// and when the counts come out, with a clock the test steps; then the timer
// and many threads at once, on the real clock.
#include "internal/server/log_limiter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testing/log_capture.h"

namespace quorvel::server {
namespace {

using ::testing::ElementsAreArray;
using testing::LogCapture;
using Clock = LogLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The message of a line the test asks uid to write.
std::string lineOf(int64_t uid) { return "line of uid " + std::to_string(uid); }

// n lines of uid, as written.
std::vector<std::string> lines(int64_t uid, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), lineOf(uid));
}

std::string counted(std::string who, const std::string& n, int secs = 10) {
  return "\u2026 and " + n + " more refused for " + who + " in the last " +
         std::to_string(secs) + " s";
}
std::string counted(int64_t uid, const std::string& n, int secs = 10) {
  return counted("uid " + std::to_string(uid), n, secs);
}

// What the table's cases do at a time (since the start): n lines of uid,
// or with kFlush a Flush, with kStop a Stop.
constexpr int64_t kFlush = INT64_MIN;
constexpr int64_t kStop = INT64_MIN + 1;
struct Step {
  milliseconds at;
  int64_t uid;
  int n = 1;
};

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every rule, on a clock the test steps. If these failed, one local user (or
// all of them together) could fill the disk through the daemon log, a count
// would be lost or come late, or root's own requests would go unrecorded.
TEST(LogLimiterTest, WritesSomeCountsTheRestAndReportsAtTheEnd) {
  const LogLimiter::Settings standard{.interval = seconds(10),
                                      .linesPerUid = 5,
                                      .linesOfAll = 20,
                                      .maxUids = 16};
  auto with = [&](auto change) {
    LogLimiter::Settings s = standard;
    change(s);
    return s;
  };
  struct {
    const char* what;
    LogLimiter::Settings settings;
    std::vector<Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"a few verbatim, the rest counted, the count at the interval's end",
       standard,
       {{milliseconds(0), 1003, 8}, {seconds(10), kFlush}},
       concat({lines(1003, 5), {counted(1003, "3")}})},
      {"nothing before the end; the end writes the count with nothing else",
       standard,
       {{milliseconds(0), 1003, 8},
        {milliseconds(9999), kFlush},
        {seconds(10), kFlush},
        {seconds(30), kFlush}},
       concat({lines(1003, 5), {counted(1003, "3")}})},
      {"a line after the end: the count first, then a fresh interval",
       standard,
       {{milliseconds(0), 1003, 7},
        {seconds(12), 1003, 6},
        {seconds(22), kFlush}},
       concat({lines(1003, 5),
               {counted(1003, "2")},
               lines(1003, 5),
               {counted(1003, "1")}})},
      {"an interval without lines left out ends without a word",
       standard,
       {{milliseconds(0), 1003, 5}, {seconds(10), kFlush}},
       lines(1003, 5)},
      {"the count in thousands",
       standard,
       {{milliseconds(0), 1003, 12350}, {seconds(10), kFlush}},
       concat({lines(1003, 5), {counted(1003, "12,345")}})},
      {"root is never limited nor counted, and takes none of the budget",
       with([](auto& s) { s.linesOfAll = 5; }),
       {{milliseconds(0), 0, 40},
        {milliseconds(0), 7, 6},
        {seconds(10), kFlush}},
       concat({lines(0, 40), lines(7, 5), {counted(7, "1")}})},
      {"an unknown user (-1) is limited like any other",
       standard,
       {{milliseconds(0), -1, 9}, {seconds(10), kFlush}},
       concat({lines(-1, 5), {counted(-1, "4")}})},
      {"the overall budget bounds all users together",
       with([](auto& s) { s.linesOfAll = 12; }),
       {{milliseconds(0), 1, 5},
        {milliseconds(0), 2, 5},
        {milliseconds(0), 3, 5},
        {milliseconds(0), 4, 5},
        {seconds(10), kFlush}},
       concat({lines(1, 5),
               lines(2, 5),
               lines(3, 2),
               {counted(3, "3"), counted(4, "5")}})},
      {"past the table's bound, the other users share one entry",
       with([](auto& s) { s.maxUids = 2; }),
       {{milliseconds(0), 1, 6},
        {milliseconds(0), 2, 6},
        {milliseconds(0), 3, 4},
        {milliseconds(0), 4, 4},
        {seconds(10), kFlush}},
       concat(
           {lines(1, 5),
            lines(2, 5),
            lines(3, 4),
            lines(4, 1),
            {counted(1, "1"), counted(2, "1"), counted("other uids", "3")}})},
      {"Stop writes the open interval's counts, over the time it ran",
       standard,
       {{milliseconds(0), 1003, 9}, {milliseconds(3200), kStop}},
       concat({lines(1003, 5), {counted(1003, "4", 4)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    LogLimiter::Settings s = c.settings;
    s.now = [&now] { return now; };
    s.timer = false;
    {
      LogLimiter limiter(s);
      for (const Step& step : c.steps) {
        now = start + step.at;
        if (step.uid == kFlush) {
          limiter.Flush();
        } else if (step.uid == kStop) {
          limiter.Stop();
        } else {
          for (int i = 0; i < step.n; i++) {
            QLOG_PEER(&limiter, step.uid, "%s", lineOf(step.uid).c_str());
          }
        }
      }
      EXPECT_THAT(log.messages(), ElementsAreArray(c.want));
    }
  }
}

// Code that does not know its client (the engine check) writes through the
// client its thread names; without a name the line is the helper's own.
TEST(LogLimiterTest, ScopeNamesTheClientOfTheThread) {
  LogCapture log;
  Clock::time_point now = Clock::now();
  LogLimiter limiter(
      {.linesPerUid = 2, .now = [&now] { return now; }, .timer = false});
  auto write = [] { QLOG_SCOPED_PEER("scoped line"); };
  write();
  {
    base::PeerLogScope scope(&limiter, 1003);
    for (int i = 0; i < 4; i++) write();
    {
      base::PeerLogScope root(&limiter, 0);
      for (int i = 0; i < 3; i++) write();
    }
    write();  // 1003's again
  }
  write();
  EXPECT_EQ(log.messages("scoped line").size(), 1u + 2 + 3 + 1);
  now += kPeerLogInterval;
  limiter.Flush();
  EXPECT_THAT(log.messages("more refused"),
              ElementsAreArray({counted(1003, "3")}));
}

// On the real clock, with the limiter's own timer, from several threads at
// once: every line is either written or counted, and the counts come out
// at the interval's end although no line follows. If this failed, a flood
// that stopped would never be reported, or lines would be lost uncounted.
TEST(LogLimiterTest, TimerReportsEveryLineLeftOutFromManyThreads) {
  LogCapture log;
  LogLimiter limiter({.interval = milliseconds(50)});
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&limiter, uid = 2000 + t] {
      for (int i = 0; i < kLines; i++) {
        QLOG_PEER(&limiter, uid, "%s", lineOf(uid).c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Written plus counted, per uid, as the log shows them now.
  auto accounted = [&](int64_t uid) {
    uint64_t n = log.messages(lineOf(uid)).size();
    const std::string prefix = "\u2026 and ";
    for (const std::string& m :
         log.messages("more refused for uid " + std::to_string(uid) + " ")) {
      std::string digits;
      for (char ch : m.substr(prefix.size())) {
        if (ch == ' ') break;
        if (ch != ',') digits += ch;
      }
      n += std::stoull(digits);
    }
    return n;
  };
  // Nothing more is admitted from here on: only the timer can write.
  const auto deadline = Clock::now() + seconds(20);
  for (int t = 0; t < kThreads; t++) {
    while (accounted(2000 + t) < kLines && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(accounted(2000 + t), static_cast<uint64_t>(kLines))
        << "uid " << 2000 + t;
  }
}

}  // namespace
}  // namespace quorvel::server
