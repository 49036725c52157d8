// RestartSchedule: whether and when an engine that fails is launched again.
//
// The restart policy, apart from the Manager that carries it out: which
// ends count as failures, the backoff between restarts, the reset after a
// long run, the give-up, and the notices that tell the clients. It knows no
// launch, thread or clock: each event comes with the time it happened, and
// the Manager does what the schedule's state says (arms its timer for due(),
// launches when TakeDue says so).
//
// States, and the events that move between them:
//   kIdle       Begin(kOnFailure): kWatching; Begin(kNever): kEnded
//   kWatching   Ended by a failure: kWaiting, or kGaveUp at the
//               maxAttempts-th in a row; by any other end: kEnded
//   kWaiting    TakeDue at or after due(): kLaunching
//   kLaunching  Launched: kWatching; LaunchFailed: as a failure above
//   any state   End (a Stop, a Start that replaces these restarts, the
//               shutdown): kEnded, but kIdle and kGaveUp stay; Begin
//               starts over
//
// Not thread-safe: the Manager holds it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/process/log_level.h"

namespace quorvel::process {

struct ExitRecord;

// Whether an engine that fails is launched again.
enum class RestartPolicy { kNever, kOnFailure };

// The n-th failure in a row waits firstDelay * 2^(n-1), at most maxDelay,
// before the next launch; the maxAttempts-th gives up; a launch that ran
// resetAfter or longer before failing counts as the first failure again.
// Tests inject shorter ones; the daemon uses the defaults.
//
// The delays count time the machine is awake, on both systems: Linux's
// CLOCK_MONOTONIC stops in a suspend, and on macOS a timed wait reaches the
// kernel as a relative time-out (libc++ turns the steady deadline into one,
// libpthread hands the kernel the time left, and XNU sets the deadline on
// mach_absolute_time, which stops in sleep). A restart due before a sleep
// therefore comes at the latest the rest of its delay after the wake, and
// the wall-clock nextAt that Details reports may by then lie in the past.
struct RestartTimings {
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{30000};
  int maxAttempts = 5;
  std::chrono::milliseconds resetAfter{60000};
};

// The restart state as Details reports it once a Start has published a
// launch.
struct RestartDetails {
  RestartPolicy policy = RestartPolicy::kNever;
  // Failures in a row so far: the number of the restart that waits, or of
  // the last one made (0 before the first failure).
  int attempt = 0;
  int maxAttempts = 0;
  int64_t nextAt = 0;  // Unix seconds of the restart that waits; 0 for none
  bool gaveUp = false;
};

// A failure: an exit status other than 0, or a signal that Stop did not
// send. An end whose status could not be read is none.
bool IsFailure(const ExitRecord& end);

class RestartSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    kIdle,       // no Start has published a launch yet
    kWatching,   // the engine of these restarts runs; its failure counts
    kWaiting,    // a restart waits until due()
    kLaunching,  // a restart is being launched
    kGaveUp,     // the maxAttempts-th failure in a row came: no more
    kEnded,      // none asked for, or over: a clean end, a Stop, a Start
  };

  // When an event happened: on the monotonic clock the schedule counts
  // with, and in Unix milliseconds, for the time Details reports.
  struct Now {
    Clock::time_point steady;
    int64_t unixMs = 0;
  };

  // What the clients are told of a failure: "Restarting tarnix in 2 s
  // (attempt 2 of 5)" (kInfo) or "Not restarting tarnix: it failed 5 times
  // in a row" (kError).
  struct Notice {
    LogLevel level = LogLevel::kInfo;
    std::string text;
  };

  explicit RestartSchedule(RestartTimings timings = {});

  // A Start published a launch at `now` under policy: kWatching for
  // kOnFailure, kEnded for kNever; the failures in a row start from 0.
  void Begin(RestartPolicy policy, Clock::time_point now);
  // The engine watched ended (kWatching; otherwise nothing happens): a
  // failure counts (see countFailure) and yields its notice, any other end
  // ends the restarts.
  std::optional<Notice> Ended(const ExitRecord& end, Now now);
  // True when a restart waits and its time has come at `now`: it is being
  // launched from then on (kLaunching).
  bool TakeDue(Clock::time_point now);
  // The restart's launch succeeded at `now`: its engine is watched. False
  // when the restarts ended meanwhile (nothing is watched then).
  bool Launched(Clock::time_point now);
  // The restart's launch failed: a failure like any other, with its notice
  // (kLaunching; otherwise nothing happens).
  std::optional<Notice> LaunchFailed(Now now);
  // No restart is due or follows any more (kEnded); kIdle and kGaveUp stay
  // as they are. The failures counted stay for Details.
  void End();
  // The restarts cannot go on (the Manager has no timer): kGaveUp. False,
  // and nothing changes, when none was under way.
  bool GiveUp();

  State state() const { return current; }
  // While restarts may follow: kWatching, kWaiting or kLaunching.
  bool active() const;
  // When the restart that waits is due; nothing outside kWaiting.
  std::optional<Clock::time_point> due() const;
  // Nothing in kIdle.
  std::optional<RestartDetails> Details() const;

  // The wait before the attempt-th restart in a row (attempt >= 1).
  std::chrono::milliseconds DelayBefore(int attempt) const;

 private:
  // Counts one failure: the first again when ranLong, else one more. The
  // maxAttempts-th gives up; any other waits DelayBefore(attempt).
  Notice countFailure(bool ranLong, Now now);

  const RestartTimings timings;
  State current = State::kIdle;
  RestartPolicy policy = RestartPolicy::kNever;
  int attempt = 0;
  // Since when the engine watched has run (kWatching).
  Clock::time_point watchedSince;
  // kWaiting: when the restart is due, and the same in Unix seconds.
  Clock::time_point dueAt;
  int64_t nextAt = 0;
};

}  // namespace quorvel::process
