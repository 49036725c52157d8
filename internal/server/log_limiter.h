// LogLimiter: the one limiter every daemon-log line a client causes goes
// through (base/peer_log.h says which lines and how they reach it).
//
// Lines are counted in intervals of `interval`. An interval opens with the
// first line of a client other than root after the last one closed, and
// closes `interval` later. Within one interval each uid gets its first
// `linesPerUid` lines written as they come, and all uids together at most
// `linesOfAll`; every other line is counted against its uid and left out.
// When the interval closes (on a timer of the limiter's own, so also when
// nothing else comes) each uid with lines left out gets one line with their
// number:
//   "… and 12,345 more refused for uid 1003 in the last 10 s"
// The table holds at most `maxUids` uids per interval; the lines of further
// uids share one entry, reported as "… and N more refused for other uids in
// the last 10 s". Root's lines (uid 0) are always written and never
// counted. A uid the server could not tell (-1) is one uid like the others.
//
// With the defaults, a flood from one user adds at most 5 lines and one
// count every 10 s (36 a minute), and floods from every user together at
// most 20 lines and 17 counts every 10 s.
//
// Threads: Admit from any thread. Flush and Stop from any thread but the
// timer's. Counts are written without the lock held. The timer is made by
// the first interval to open and joined by Stop (or the destructor), which
// also writes the counts of an interval still open, over the time it ran.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/peer_log.h"
#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/one_shot_timer.h"

namespace quorvel::server {

inline constexpr std::chrono::seconds kPeerLogInterval{10};
inline constexpr size_t kPeerLinesPerUid = 5;
inline constexpr size_t kPeerLinesOfAll = 20;
inline constexpr size_t kPeerLogUids = 16;

// A LogLimiter's numbers (the defaults above) and clock.
struct LogLimiterSettings {
  std::chrono::steady_clock::duration interval = kPeerLogInterval;
  size_t linesPerUid = kPeerLinesPerUid;
  size_t linesOfAll = kPeerLinesOfAll;
  size_t maxUids = kPeerLogUids;
  // The clock intervals are measured by. Tests that step a clock of their
  // own set `timer` false and call Flush when they have stepped it.
  std::function<std::chrono::steady_clock::time_point()> now =
      std::chrono::steady_clock::now;
  bool timer = true;
};

class LogLimiter final : public base::PeerLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Settings = LogLimiterSettings;

  explicit LogLimiter(Settings settings = {});
  // Stop.
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  bool Admit(int64_t uid) override EXCLUDES(mu);

  // Closes the interval if it is over, writing its counts.
  void Flush() EXCLUDES(mu);

  // Joins the timer and writes the counts of the open interval, over the
  // time it has run. Lines admitted later are counted as before, and an
  // interval they open is closed by a later line, Flush or the destructor.
  void Stop() EXCLUDES(mu);

 private:
  struct Counts {
    size_t written = 0;
    uint64_t leftOut = 0;
  };
  // Closes the interval (when over, or at once if `always`), returning its
  // count lines.
  std::vector<std::string> closeLocked(Clock::time_point now, bool always)
      REQUIRES(mu);
  static void writeCounts(const std::vector<std::string>& lines);

  const Settings settings;

  base::Mutex mu;
  // Start of the open interval; nothing while none is open.
  std::optional<Clock::time_point> opened GUARDED_BY(mu);
  size_t writtenOfAll GUARDED_BY(mu) = 0;
  // At most settings.maxUids entries (ordered: the counts come out by uid);
  // the rest go to `others`.
  std::map<int64_t, Counts> uids GUARDED_BY(mu);
  Counts others GUARDED_BY(mu);

  // Fires at the end of each interval. Last, so it is joined first.
  platform::OneShotTimer timer;
};

}  // namespace quorvel::server
