#include "internal/process/statefile.h"

#include <signal.h>

#include <cctype>
#include <charconv>
#include <cinttypes>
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

}  // namespace

void writeStateFile(const std::string& path, int64_t pid, int64_t pgid,
                    const std::string& tarnixPath, int64_t startedAtUnix) {
  processState st;
  st.PID = pid;
  st.PGID = pgid;
  st.TarnixPath = tarnixPath;
  st.StartedAtUnix = startedAtUnix;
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
    } else if (processLooksLikeTarnix(st->PID, options)) {
      QLOG("reaping orphan tarnix (pid %" PRId64 ", started %" PRId64
           ") from previous helper instance",
           st->PID, st->StartedAtUnix);
      killGroupWithGrace(st->PGID != 0 ? st->PGID : st->PID, options.grace,
                         options);
    }
    removeStateFile(statePath);
  } else if (!st.error().IsNotFound()) {
    QLOG("state file: read failed: %s", st.error().message().c_str());
    removeStateFile(statePath);
  }
  sweepRootTarnixes(options);
}

}  // namespace quorvel::process
