#include "internal/server/log_limiter.h"

#include <algorithm>
#include <utility>

#include "internal/base/log.h"

namespace quorvel::server {
namespace {

// The timer's thread only formats and writes a few lines.
constexpr size_t kTimerStackBytes = 64 << 10;

// 12345 as "12,345".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

LogLimiter::LogLimiter(Settings s)
    : settings(std::move(s)), timer(kTimerStackBytes, [this] { Flush(); }) {}

LogLimiter::~LogLimiter() { Stop(); }

bool LogLimiter::Admit(int64_t uid) {
  if (uid == 0) return true;
  std::vector<std::string> counts;
  bool admitted = false;
  std::optional<Clock::time_point> arm;
  {
    base::MutexLock l(mu);
    const Clock::time_point now = settings.now();
    if (opened) counts = closeLocked(now, false);
    if (!opened) {
      opened = now;
      arm = now + settings.interval;
    }
    Counts* c = &others;
    if (auto it = uids.find(uid); it != uids.end()) {
      c = &it->second;
    } else if (uids.size() < settings.maxUids) {
      c = &uids[uid];
    }
    if (c->written < settings.linesPerUid &&
        writtenOfAll < settings.linesOfAll) {
      c->written++;
      writtenOfAll++;
      admitted = true;
    } else {
      c->leftOut++;
    }
  }
  writeCounts(counts);
  // An arm that fails (no thread to be had) leaves the counts to the next
  // line or to Stop.
  if (arm && settings.timer) (void)timer.Arm(*arm);
  return admitted;
}

void LogLimiter::Flush() {
  std::vector<std::string> counts;
  std::optional<Clock::time_point> arm;
  {
    base::MutexLock l(mu);
    counts = closeLocked(settings.now(), false);
    if (opened) arm = *opened + settings.interval;  // woken early
  }
  writeCounts(counts);
  if (arm && settings.timer) (void)timer.Arm(*arm);
}

void LogLimiter::Stop() {
  timer.Stop();
  std::vector<std::string> counts;
  {
    base::MutexLock l(mu);
    counts = closeLocked(settings.now(), true);
  }
  writeCounts(counts);
}

std::vector<std::string> LogLimiter::closeLocked(Clock::time_point now,
                                                 bool always) {
  std::vector<std::string> lines;
  if (!opened) return lines;
  const Clock::duration ran = now - *opened;
  if (!always && ran < settings.interval) return lines;
  // Whole seconds, rounded up: the interval itself once it is over.
  using std::chrono::seconds;
  const Clock::duration shown =
      ran < settings.interval ? ran : settings.interval;
  const int64_t secs =
      std::max<int64_t>(1, std::chrono::ceil<seconds>(shown).count());
  const std::string tail = " in the last " + std::to_string(secs) + " s";
  for (const auto& [uid, c] : uids) {
    if (c.leftOut == 0) continue;
    lines.push_back("\u2026 and " + grouped(c.leftOut) +
                    " more refused for uid " + std::to_string(uid) + tail);
  }
  if (others.leftOut > 0) {
    lines.push_back("\u2026 and " + grouped(others.leftOut) +
                    " more refused for other uids" + tail);
  }
  opened.reset();
  writtenOfAll = 0;
  uids.clear();
  others = {};
  return lines;
}

void LogLimiter::writeCounts(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) QLOG("%s", line.c_str());
}

}  // namespace quorvel::server
