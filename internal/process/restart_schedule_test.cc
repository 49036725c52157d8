#include "internal/process/restart_schedule.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/process/launch.h"

namespace quorvel::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using State = RestartSchedule::State;
using Now = RestartSchedule::Now;
using TimePoint = RestartSchedule::Clock::time_point;

// The real schedule: 1 s, doubling, at most 30 s, 5 attempts, reset after
// a minute.
const RestartTimings kReal{};

const TimePoint t0{seconds(1000)};
constexpr int64_t kUnixMs0 = 1'765'915'000'000;

// The moment `after` past t0 on both clocks.
Now at(milliseconds after) { return {t0 + after, kUnixMs0 + after.count()}; }

ExitRecord exited(int code) {
  ExitRecord e;
  e.pid = 4130;
  e.exitCode = code;
  return e;
}

// Which ends count as failures: only the engine's own failure or a signal
// someone else sent. Were a stop counted, a "stop" would bring the engine
// back; were an unknown status counted, a reap that lost the status would.
TEST(RestartScheduleTest, WhichEndsAreFailures) {
  const struct {
    const char* what;
    std::optional<int> exitCode;
    std::optional<int> signal;
    bool stopRequested;
    bool failure;
  } cases[] = {
      {"exit 0", 0, std::nullopt, false, false},
      {"exit 1", 1, std::nullopt, false, true},
      {"exit 255", 255, std::nullopt, false, true},
      {"a signal from elsewhere", std::nullopt, 9, false, true},
      {"a signal Stop sent", std::nullopt, 15, true, false},
      {"exit 1 while Stop waited", 1, std::nullopt, true, false},
      {"status unknown", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExitRecord e;
    e.exitCode = c.exitCode;
    e.signal = c.signal;
    e.stopRequested = c.stopRequested;
    EXPECT_EQ(IsFailure(e), c.failure);

    // And the schedule follows it: a failure waits, anything else ends.
    RestartSchedule s(kReal);
    s.Begin(RestartPolicy::kOnFailure, t0);
    const bool told = s.Ended(e, at(seconds(1))).has_value();
    EXPECT_EQ(told, c.failure);
    EXPECT_EQ(s.state(), c.failure ? State::kWaiting : State::kEnded);
  }
}

// Failures in a row, each right after its launch: the delays double up to
// the cap, the notice says so, and the fifth gives up. A schedule that
// passed the cap, or restarted a fifth time, would hammer a broken engine.
TEST(RestartScheduleTest, BackoffUpToTheCapThenGiveUpAtTheFifth) {
  const struct {
    const char* what;
    RestartTimings timings;
    std::vector<std::string> notices;  // one per failure
  } cases[] = {
      {"the real one",
       kReal,
       {"Restarting tarnix in 1 s (attempt 1 of 5)",
        "Restarting tarnix in 2 s (attempt 2 of 5)",
        "Restarting tarnix in 4 s (attempt 3 of 5)",
        "Restarting tarnix in 8 s (attempt 4 of 5)",
        "Not restarting tarnix: it failed 5 times in a row"}},
      {"capped between two doublings",
       {milliseconds(100), milliseconds(250), 5, seconds(60)},
       {"Restarting tarnix in 0.1 s (attempt 1 of 5)",
        "Restarting tarnix in 0.2 s (attempt 2 of 5)",
        "Restarting tarnix in 0.25 s (attempt 3 of 5)",
        "Restarting tarnix in 0.25 s (attempt 4 of 5)",
        "Not restarting tarnix: it failed 5 times in a row"}},
      {"capped exactly on a doubling",
       {seconds(1), seconds(4), 6, seconds(60)},
       {"Restarting tarnix in 1 s (attempt 1 of 6)",
        "Restarting tarnix in 2 s (attempt 2 of 6)",
        "Restarting tarnix in 4 s (attempt 3 of 6)",
        "Restarting tarnix in 4 s (attempt 4 of 6)",
        "Restarting tarnix in 4 s (attempt 5 of 6)",
        "Not restarting tarnix: it failed 6 times in a row"}},
      {"one attempt gives up at once",
       {seconds(1), seconds(30), 1, seconds(60)},
       {"Not restarting tarnix: it failed 1 times in a row"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RestartSchedule s(c.timings);
    s.Begin(RestartPolicy::kOnFailure, t0);
    milliseconds clock(10);
    for (size_t i = 0; i < c.notices.size(); i++) {
      const int attempt = static_cast<int>(i) + 1;
      SCOPED_TRACE("failure " + std::to_string(attempt));
      // The first failure ends the Start's own engine; later ones end a
      // restart's, or its launch.
      std::optional<RestartSchedule::Notice> n =
          i % 2 == 0 ? s.Ended(exited(1), at(clock))
                     : s.LaunchFailed(at(clock));
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->text, c.notices[i]);
      const bool last = i + 1 == c.notices.size();
      EXPECT_EQ(n->level, last ? LogLevel::kError : LogLevel::kInfo);
      const std::optional<RestartDetails> d = s.Details();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->attempt, attempt);
      EXPECT_EQ(d->maxAttempts, c.timings.maxAttempts);
      if (last) {
        EXPECT_EQ(s.state(), State::kGaveUp);
        EXPECT_TRUE(d->gaveUp);
        EXPECT_EQ(d->nextAt, 0);
        EXPECT_FALSE(s.due().has_value());
        EXPECT_FALSE(s.TakeDue(t0 + std::chrono::hours(1)));
        break;
      }
      const milliseconds delay = s.DelayBefore(attempt);
      EXPECT_LE(delay, c.timings.maxDelay);
      EXPECT_EQ(s.state(), State::kWaiting);
      EXPECT_FALSE(d->gaveUp);
      ASSERT_EQ(s.due(), t0 + clock + delay);
      EXPECT_EQ(d->nextAt, (kUnixMs0 + (clock + delay).count() + 500) / 1000);
      // Not a moment before it is due.
      EXPECT_FALSE(s.TakeDue(*s.due() - std::chrono::nanoseconds(1)));
      EXPECT_TRUE(s.TakeDue(*s.due()));
      EXPECT_EQ(s.state(), State::kLaunching);
      EXPECT_EQ(s.Details()->nextAt, 0);
      clock += delay;
      // The failures take turns: the restart's launch fails, then the next
      // restart's engine fails right after its launch.
      if (i % 2 == 1) {
        ASSERT_TRUE(s.Launched(t0 + clock));
        EXPECT_EQ(s.state(), State::kWatching);
      }
    }
  }
}

// A launch that ran resetAfter or longer before failing counts as the
// first failure again; one that fell short by the least bit counts on. If
// the boundary slipped, an engine that crashes once an hour would give up
// after five hours, or a crash loop would never give up.
TEST(RestartScheduleTest, ALongRunResetsTheCountAtExactlyResetAfter) {
  const milliseconds reset(60000);
  const struct {
    const char* what;
    std::chrono::nanoseconds ran;
    int attempt;
  } cases[] = {
      {"well short", milliseconds(10), 3},
      {"a nanosecond short", reset - std::chrono::nanoseconds(1), 3},
      {"exactly resetAfter", reset, 1},
      {"longer", reset + seconds(1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RestartSchedule s({seconds(1), seconds(30), 5, reset});
    s.Begin(RestartPolicy::kOnFailure, t0);
    // Two quick failures: the third restart's launch runs `ran`.
    ASSERT_TRUE(s.Ended(exited(1), at(milliseconds(0))).has_value());
    ASSERT_TRUE(s.TakeDue(*s.due()));
    ASSERT_TRUE(s.LaunchFailed(at(seconds(1))).has_value());
    const TimePoint launched = *s.due();
    ASSERT_TRUE(s.TakeDue(launched));
    ASSERT_TRUE(s.Launched(launched));
    Now end{launched + c.ran, 0};
    auto n = s.Ended(exited(1), end);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(s.Details()->attempt, c.attempt);
    EXPECT_EQ(s.due(), end.steady + s.DelayBefore(c.attempt));
  }
}

// A Stop (or a Start that replaces the restarts, or the shutdown) in each
// state: nothing waits or follows any more, a launch under way is not
// watched once it lands, and what Details shows stays true. Were a stop
// during a restart's launch missed, the engine Stop just stopped would come
// back.
TEST(RestartScheduleTest, StopInEachState) {
  // Brings a fresh schedule to the state.
  auto reach = [](RestartSchedule& s, State want) {
    if (want == State::kIdle) return;
    s.Begin(want == State::kEnded ? RestartPolicy::kNever
                                  : RestartPolicy::kOnFailure,
            t0);
    if (want == State::kWatching || want == State::kEnded) return;
    (void)s.Ended(exited(1), at(milliseconds(0)));
    if (want == State::kWaiting) return;
    if (want == State::kLaunching) {
      (void)s.TakeDue(*s.due());
      return;
    }
    while (s.state() != State::kGaveUp) {
      (void)s.TakeDue(*s.due());
      (void)s.LaunchFailed(at(milliseconds(0)));
    }
  };
  const struct {
    State from;
    State after;
    int attempt;
    bool gaveUp;
  } cases[] = {
      {State::kIdle, State::kIdle, 0, false},
      {State::kWatching, State::kEnded, 0, false},
      {State::kWaiting, State::kEnded, 1, false},
      {State::kLaunching, State::kEnded, 1, false},
      {State::kGaveUp, State::kGaveUp, 5, true},
      {State::kEnded, State::kEnded, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    RestartSchedule s(kReal);
    reach(s, c.from);
    ASSERT_EQ(s.state(), c.from);
    s.End();
    EXPECT_EQ(s.state(), c.after);
    EXPECT_FALSE(s.active());
    EXPECT_FALSE(s.due().has_value());
    // Nothing the Manager may still report brings anything back.
    const auto later = t0 + std::chrono::hours(1);
    EXPECT_FALSE(s.TakeDue(later));
    EXPECT_FALSE(s.Launched(later));
    EXPECT_FALSE(s.LaunchFailed(at(seconds(3600))).has_value());
    EXPECT_FALSE(s.Ended(exited(1), at(seconds(3600))).has_value());
    EXPECT_FALSE(s.GiveUp());
    EXPECT_EQ(s.state(), c.after);
    const std::optional<RestartDetails> d = s.Details();
    ASSERT_EQ(d.has_value(), c.from != State::kIdle);
    if (!d) continue;
    EXPECT_EQ(d->policy, c.from == State::kEnded ? RestartPolicy::kNever
                                                 : RestartPolicy::kOnFailure);
    EXPECT_EQ(d->attempt, c.attempt);
    EXPECT_EQ(d->nextAt, 0);
    EXPECT_EQ(d->gaveUp, c.gaveUp);
  }
}

// A new Start begins again from any state: the count, the give-up and the
// policy are its own.
TEST(RestartScheduleTest, BeginStartsOver) {
  RestartSchedule s(kReal);
  EXPECT_FALSE(s.Details().has_value());
  s.Begin(RestartPolicy::kOnFailure, t0);
  for (int i = 0; i < 5; i++) {
    if (i > 0) {
      ASSERT_TRUE(s.TakeDue(*s.due()));
    }
    (void)(i == 0 ? s.Ended(exited(1), at(milliseconds(0)))
                  : s.LaunchFailed(at(milliseconds(0))));
  }
  ASSERT_EQ(s.state(), State::kGaveUp);

  s.Begin(RestartPolicy::kNever, t0 + seconds(10));
  EXPECT_EQ(s.state(), State::kEnded);
  EXPECT_FALSE(s.Ended(exited(1), at(seconds(11))).has_value());
  const RestartDetails never = *s.Details();
  EXPECT_EQ(never.policy, RestartPolicy::kNever);
  EXPECT_EQ(never.attempt, 0);
  EXPECT_FALSE(never.gaveUp);

  s.Begin(RestartPolicy::kOnFailure, t0 + seconds(20));
  EXPECT_EQ(s.state(), State::kWatching);
  auto n = s.Ended(exited(1), at(seconds(21)));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->text, "Restarting tarnix in 1 s (attempt 1 of 5)");
}

// Without a timer the Manager gives up on a restart that waits; there is
// nothing to give up once the restarts are over.
TEST(RestartScheduleTest, GiveUpOnlyWhileRestartsMayFollow) {
  RestartSchedule s(kReal);
  EXPECT_FALSE(s.GiveUp());
  s.Begin(RestartPolicy::kOnFailure, t0);
  (void)s.Ended(exited(1), at(milliseconds(0)));
  ASSERT_EQ(s.state(), State::kWaiting);
  EXPECT_TRUE(s.GiveUp());
  EXPECT_EQ(s.state(), State::kGaveUp);
  EXPECT_TRUE(s.Details()->gaveUp);
  EXPECT_EQ(s.Details()->nextAt, 0);
  EXPECT_FALSE(s.TakeDue(t0 + std::chrono::hours(1)));
}

}  // namespace
}  // namespace quorvel::process
