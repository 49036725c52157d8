/*
 * Turns process ends and launch results into restart decisions by moving one state variable. Each
 * event method first checks that the state expects it, so a late or repeated event changes
 * nothing. Both failure paths, an engine that ended and a launch that failed, meet in
 * countFailure, which either sets the next due time or gives up. A restart then passes through
 * TakeDue and Launched before its end can count again.
 */
#include "internal/process/restart_schedule.h"

#include <algorithm>

#include "internal/process/launch.h"

namespace quorvel::process {

namespace {

// A delay in seconds as the notices give it: "2", or "0.25" for what tests
// inject.
std::string secondsText(std::chrono::milliseconds delay) {
  const int64_t ms = delay.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros of the fraction: 1050 ms gives "1050", then "050", then
    // "05", so the text is "1.05".
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  return text;
}

}  // namespace

bool IsFailure(const ExitRecord& end) {
  // Tested first, so exit code 1 during a requested stop is no failure.
  if (end.stopRequested) return false;
  return (end.exitCode.has_value() && *end.exitCode != 0) ||
         end.signal.has_value();
}

RestartSchedule::RestartSchedule(RestartTimings t) : timings(t) {}

void RestartSchedule::Begin(RestartPolicy p, Clock::time_point now) {
  policy = p;
  attempt = 0;
  nextAt = 0;
  watchedSince = now;
  current = p == RestartPolicy::kOnFailure ? State::kWatching : State::kEnded;
}

std::optional<RestartSchedule::Notice> RestartSchedule::Ended(
    const ExitRecord& end, Now now) {
  if (current != State::kWatching) return std::nullopt;
  if (!IsFailure(end)) {
    current = State::kEnded;
    return std::nullopt;
  }
  return countFailure(now.steady - watchedSince >= timings.resetAfter, now);
}

bool RestartSchedule::TakeDue(Clock::time_point now) {
  // dueAt keeps its old value outside kWaiting, so the state has to be checked too.
  if (current != State::kWaiting || now < dueAt) return false;
  current = State::kLaunching;
  nextAt = 0;
  return true;
}

bool RestartSchedule::Launched(Clock::time_point now) {
  if (current != State::kLaunching) return false;
  current = State::kWatching;
  watchedSince = now;
  return true;
}

std::optional<RestartSchedule::Notice> RestartSchedule::LaunchFailed(Now now) {
  if (current != State::kLaunching) return std::nullopt;
  // A launch that failed had no run that could reset the count.
  return countFailure(/*ranLong=*/false, now);
}

void RestartSchedule::End() {
  nextAt = 0;
  // kGaveUp stays so that Details still reports gaveUp after a later stop.
  if (current == State::kIdle || current == State::kGaveUp) return;
  current = State::kEnded;
}

bool RestartSchedule::GiveUp() {
  if (!active()) return false;
  current = State::kGaveUp;
  nextAt = 0;
  return true;
}

bool RestartSchedule::active() const {
  return current == State::kWatching || current == State::kWaiting ||
         current == State::kLaunching;
}

std::optional<RestartSchedule::Clock::time_point> RestartSchedule::due() const {
  if (current != State::kWaiting) return std::nullopt;
  return dueAt;
}

std::optional<RestartDetails> RestartSchedule::Details() const {
  if (current == State::kIdle) return std::nullopt;
  return RestartDetails{policy, attempt, timings.maxAttempts, nextAt,
                        current == State::kGaveUp};
}

std::chrono::milliseconds RestartSchedule::DelayBefore(int n) const {
  auto delay = timings.firstDelay;
  // Stopping at the cap also keeps a large n from overflowing the delay. With 1 s and 30 s, n = 6
  // doubles to 32 s and is cut to 30 s below.
  for (int i = 1; i < n && delay < timings.maxDelay; i++) delay *= 2;
  return std::min(delay, timings.maxDelay);
}

RestartSchedule::Notice RestartSchedule::countFailure(bool ranLong, Now now) {
  attempt = ranLong ? 1 : attempt + 1;
  const std::string max = std::to_string(timings.maxAttempts);
  // The last failure gets no restart: a maxAttempts of 5 allows at most four in a row.
  if (attempt >= timings.maxAttempts) {
    current = State::kGaveUp;
    nextAt = 0;
    return {LogLevel::kError,
            "Not restarting tarnix: it failed " + max + " times in a row"};
  }
  const std::chrono::milliseconds delay = DelayBefore(attempt);
  current = State::kWaiting;
  // TakeDue compares only this steady time; nextAt is just reported, so a wall-clock change cannot
  // move a restart.
  dueAt = now.steady + delay;
  // To the nearest second.
  nextAt = (now.unixMs + delay.count() + 500) / 1000;
  return {LogLevel::kInfo, "Restarting tarnix in " + secondsText(delay) +
                               " s (attempt " + std::to_string(attempt) +
                               " of " + max + ")"};
}

}  // namespace quorvel::process
