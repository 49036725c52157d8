#include "internal/process/statefile.h"

#include <signal.h>

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <ctime>
#include <string_view>
#include <thread>

#include "internal/base/log.h"
#include "internal/platform/files.h"
#include "internal/platform/signals.h"
#include "internal/platform/spawn.h"

namespace quorvel::process {
namespace {

using Clock = std::chrono::steady_clock;

// Both opens of the state file take a regular file with a single link and
// nothing else, so neither the write (as root, truncating) nor the start-up
// read reaches what something planted at the path leads to: a symbolic link
// is not followed, a hard link to another file is not written through, a
// FIFO does not block the start-up, a device is not read. Such an occupant
// fails the open, and the reaping removes it.
constexpr platform::Occupant kStateFileOccupant =
    platform::Occupant::kSoleRegularFile;
constexpr mode_t kStateFileMode = 0600;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// SIGTERM, then probes until the target is gone or the grace has passed,
// then SIGKILL. signal(sig) addresses either a group or a single process.
template <typename Signal>
void termThenKill(Signal signal, std::chrono::milliseconds grace,
                  std::chrono::milliseconds probeInterval) {
  if (!signal(SIGTERM).ok()) return;
  const auto deadline = Clock::now() + grace;
  while (true) {
    if (Clock::now() >= deadline) {
      (void)signal(SIGKILL);
      return;
    }
    if (!signal(0).ok()) return;  // gone
    std::this_thread::sleep_for(probeInterval);
  }
}

// Record values that could turn a signal into one for another target: a
// PID below 2 (0 and below address groups or everyone, 1 is init), a group
// of 1 (target -1: every process) or below 0 (a single unrelated process),
// or anything beyond the range of a PID, which would wrap.
bool recordIsSafe(const processState& st) {
  return st.PID >= 2 && st.PID <= platform::kMaxPid && st.PGID >= 0 &&
         st.PGID != 1 && st.PGID <= platform::kMaxPid;
}

// Local time of day, "17:02:11", with the date before it when `other` lies
// on another day, so that two times put side by side read right.
std::string clockTime(int64_t unixSeconds, int64_t other) {
  auto local = [](int64_t t) {
    std::tm tm{};
    const time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, &tm);
    return tm;
  };
  const std::tm a = local(unixSeconds);
  const std::tm b = local(other);
  const bool sameDay = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
  char buf[32];
  std::strftime(buf, sizeof buf, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S",
                &a);
  return buf;
}

// Ends the recorded engine's group, which is still there, with grace.
void reapEngine(const processState& st, const ReapOptions& options) {
  QLOG("reaping orphan tarnix (pid %" PRId64 ", started %" PRId64
       ") from previous helper instance",
       st.PID, st.StartedAtUnix);
  killGroupWithGrace(st.PGID != 0 ? st.PGID : st.PID, options.grace, options);
}

// Deals with a record that carries a start stamp; every outcome is logged.
void reapRecorded(const processState& st, const ReapOptions& options) {
  const int64_t group = st.PGID != 0 ? st.PGID : st.PID;
  const pid_t pid = static_cast<pid_t>(st.PID);
  std::optional<platform::ProcessStart> atPid;
  std::optional<std::vector<platform::GroupMember>> members;
  std::string unreadable;
  auto start = platform::ProcessStartOf(pid);
  if (start.ok()) {
    atPid = *start;
  } else if (!start.error().IsNoSuchProcess()) {
    unreadable = start.error().message();
  } else if (auto listed =
                 platform::LiveGroupMembers(static_cast<pid_t>(group));
             listed.ok()) {
    members = std::move(listed.value());
  } else {
    unreadable = listed.error().message();
  }
  const std::string recorded = clockTime(
      st.StartedAtUnix, atPid ? atPid->unixSeconds : st.StartedAtUnix);
  switch (JudgeOrphan(st, atPid, members)) {
    case OrphanVerdict::kReapEngine:
      reapEngine(st, options);
      return;
    case OrphanVerdict::kReapGroup:
      QLOG("reaping what is left of orphan tarnix (pid %" PRId64
           " has ended; %zu more of group %" PRId64
           ") from previous helper instance",
           st.PID, members->size(), group);
      killGroupWithGrace(group, options.grace, options);
      return;
    case OrphanVerdict::kAnotherProgram:
      QLOG("state file: pid %" PRId64
           " is now another program (started %s, recorded %s): left alone",
           st.PID, clockTime(atPid->unixSeconds, st.StartedAtUnix).c_str(),
           recorded.c_str());
      return;
    case OrphanVerdict::kNothingLeft:
      QLOG("state file: pid %" PRId64
           " (recorded %s) has ended, and nothing of its group is left",
           st.PID, recorded.c_str());
      return;
    case OrphanVerdict::kUntiedGroup:
      QLOG("state file: pid %" PRId64 " has ended, and group %" PRId64
           " holds processes that are not root's or started before it: "
           "left alone",
           st.PID, group);
      return;
    case OrphanVerdict::kUnknown:
      QLOG("state file: pid %" PRId64 " cannot be looked at: %s: left alone",
           st.PID, unreadable.c_str());
      return;
  }
}

}  // namespace

OrphanVerdict JudgeOrphan(
    const processState& record,
    const std::optional<platform::ProcessStart>& atPid,
    const std::optional<std::vector<platform::GroupMember>>& members) {
  const uint64_t stamp = static_cast<uint64_t>(record.ProcessStart);
  if (atPid) {
    return atPid->stamp == stamp ? OrphanVerdict::kReapEngine
                                 : OrphanVerdict::kAnotherProgram;
  }
  if (!members) return OrphanVerdict::kUnknown;
  if (members->empty()) return OrphanVerdict::kNothingLeft;
  // The group outlives its leader only through processes that joined it:
  // the engine's descendants, all started after it and root's as it is.
  for (const platform::GroupMember& m : *members) {
    if (m.uid != 0 || m.start.stamp < stamp) return OrphanVerdict::kUntiedGroup;
  }
  return OrphanVerdict::kReapGroup;
}

void writeStateFile(const std::string& path, int64_t pid, int64_t pgid,
                    const std::string& tarnixPath, int64_t startedAtUnix,
                    int64_t processStart) {
  processState st;
  st.PID = pid;
  st.PGID = pgid;
  st.TarnixPath = tarnixPath;
  st.StartedAtUnix = startedAtUnix;
  st.ProcessStart = processStart;
  auto encoded = json::Encode(st);
  if (!encoded.ok()) {
    QLOG("state file: marshal failed: %s", encoded.error().message().c_str());
    return;
  }
  base::Error err = platform::WriteWholeFile(path, *encoded, kStateFileMode,
                                             kStateFileOccupant);
  if (!err.ok()) QLOG("state file: write failed: %s", err.message().c_str());
}

base::Result<processState> readStateFile(const std::string& path) {
  auto data = platform::ReadWholeFile(path, kStateFileOccupant);
  if (!data.ok()) return data.error();
  processState st;
  base::Error err = json::Decode(*data, st);
  if (!err.ok()) return err;
  return st;
}

void removeStateFile(const std::string& path) {
  base::Error err = platform::RemoveFile(path);
  if (!err.ok() && !err.IsNotFound()) {
    QLOG("state file: remove failed: %s", err.message().c_str());
  }
}

bool processLooksLikeTarnix(int64_t pid, const ReapOptions& options) {
  if (!platform::SignalProcess(pid, 0).ok()) return false;
  auto ps = platform::RunTool(options.psPath,
                              {"-o", "comm=", "-p", std::to_string(pid)},
                              options.toolDeadline);
  if (!ps.ok()) {
    QLOG("probing pid %" PRId64 " failed: %s", pid,
         ps.error().message().c_str());
    return false;
  }
  if (ps->exitStatus != 0) return false;
  return trimSpace(ps->out).find("tarnix") != std::string_view::npos;
}

void killGroupWithGrace(int64_t pgid, std::chrono::milliseconds grace,
                        const ReapOptions& options) {
  termThenKill([pgid](int sig) { return platform::SignalGroup(pgid, sig); },
               grace, options.probeInterval);
}

void sweepRootTarnixes(const ReapOptions& options) {
  auto pgrep = platform::RunTool(options.pgrepPath, {"-x", "-U", "0", "tarnix"},
                                 options.toolDeadline);
  if (!pgrep.ok()) {
    QLOG("sweep for stray root tarnix failed: %s",
         pgrep.error().message().c_str());
    return;
  }
  if (pgrep->exitStatus != 0) return;
  std::string_view rest = pgrep->out;
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) return;
    size_t end = 0;
    while (end < rest.size() &&
           !std::isspace(static_cast<unsigned char>(rest[end]))) {
      end++;
    }
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    int64_t pid = 0;
    auto [ptr, ec] =
        std::from_chars(field.data(), field.data() + field.size(), pid);
    if (ec != std::errc() || ptr != field.data() + field.size()) continue;
    if (pid <= 1 || pid > platform::kMaxPid) continue;
    QLOG("sweeping stray root tarnix pid %" PRId64, pid);
    termThenKill([pid](int sig) { return platform::SignalProcess(pid, sig); },
                 options.grace, options.probeInterval);
  }
}

void ReapOrphan(const std::string& statePath, const ReapOptions& options) {
  auto st = readStateFile(statePath);
  if (st.ok()) {
    if (!recordIsSafe(*st)) {
      QLOG("state file: invalid record (pid %" PRId64 ", pgid %" PRId64 ")",
           st->PID, st->PGID);
    } else if (st->ProcessStart != 0) {
      reapRecorded(*st, options);
    } else if (processLooksLikeTarnix(st->PID, options)) {
      reapEngine(*st, options);
    } else {
      QLOG("state file: pid %" PRId64
           " is not running, or not as tarnix (a record without its start "
           "time): left alone",
           st->PID);
    }
    removeStateFile(statePath);
  } else if (!st.error().IsNotFound()) {
    QLOG("state file: read failed: %s", st.error().message().c_str());
    removeStateFile(statePath);
  }
  sweepRootTarnixes(options);
}

}  // namespace quorvel::process
