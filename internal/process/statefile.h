// The engine state file and the start-up reaping of engines left behind.
//
// Each successful launch records the engine in the state file (compact JSON,
// mode 0600); its exit watcher removes the file. At start-up ReapOrphan
// reads a leftover record, ends the recorded engine's process group if the
// recorded PID still looks like the engine, removes the file, and then
// sweeps away every root-owned process named exactly "tarnix".
//
// Plain functions without state. Only readStateFile returns an error; the
// others report failures in the daemon log and carry on. They take no lock
// but the log's; ReapOrphan runs before any other thread of the daemon
// exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/result.h"
#include "internal/json/json.h"
#include "internal/platform/spawn.h"

namespace quorvel::process {

// One engine launch as recorded on disk.
struct processState {
  int64_t PID = 0;
  // The engine leads its own group, so this is its PID too; 0 read back
  // stands for PID.
  int64_t PGID = 0;
  std::string TarnixPath;  // for information only, never used by reaping
  int64_t StartedAtUnix = 0;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("pid", &processState::PID),
        json::Member("pgid", &processState::PGID),
        json::Member("tarnixPath", &processState::TarnixPath),
        json::Member("startedAtUnix", &processState::StartedAtUnix));
  }
};

// The fixed values of the reaping. The daemon uses the defaults; tests
// shorten the waits and point the tools at stand-ins.
struct ReapOptions {
  // SIGTERM -> SIGKILL, for the recorded group and for each stray engine.
  std::chrono::milliseconds grace{5000};
  // Between existence probes (signal 0) while a grace runs.
  std::chrono::milliseconds probeInterval{200};
  std::string psPath = "/bin/ps";
  std::string pgrepPath = "/usr/bin/pgrep";
  // For each run of ps and pgrep; then the tool is killed and its step
  // fails, so that a stuck tool cannot hold up the start-up for good.
  std::chrono::milliseconds toolDeadline = platform::kToolDeadline;
};

// Writes the record, truncating an existing file in place (it keeps its
// owner and mode) or creating it with mode 0600. Only a regular file with a
// single link is written: a symbolic link, a hard link, a FIFO or anything
// else at path fails the write, without blocking and without touching what
// it leads to. Failures are logged as "state file: marshal failed: " or
// "state file: write failed: " followed by the cause's text.
void writeStateFile(const std::string& path, int64_t pid, int64_t pgid,
                    const std::string& tarnixPath, int64_t startedAtUnix);

// Reads and decodes the record. A missing file is an error with
// IsNotFound(); so is nothing else. As for the write, anything but a regular
// file with a single link fails the read without blocking (and ReapOrphan
// then removes it).
base::Result<processState> readStateFile(const std::string& path);

// Removes the file; silent when it is absent, otherwise a failure is logged
// as "state file: remove failed: " followed by the cause's text.
void removeStateFile(const std::string& path);

// True when pid names a live process (signal 0 to it alone succeeds) whose
// command name, as "ps -o comm= -p <pid>" prints it, contains "tarnix".
// When ps cannot be run or does not finish in time, the answer is false and
// "probing pid <pid> failed: " and the cause's text are logged.
bool processLooksLikeTarnix(int64_t pid, const ReapOptions& options = {});

// SIGTERM to the group pgid (positive), then a probe every probeInterval
// until the group is gone or grace has passed; in the latter case SIGKILL.
// Returns at once if the SIGTERM fails.
void killGroupWithGrace(int64_t pgid, std::chrono::milliseconds grace,
                        const ReapOptions& options = {});

// Ends every root-owned process named exactly "tarnix" that pgrep lists,
// one after another, each with SIGTERM, the grace and SIGKILL, logging
// "sweeping stray root tarnix pid <pid>" for each. When pgrep cannot be run
// or does not finish in time, nothing is swept and "sweep for stray root
// tarnix failed: " is logged with the cause's text; pgrep's own failure
// (status 1 when nothing matches) ends the sweep quietly.
void sweepRootTarnixes(const ReapOptions& options = {});

// The start-up clean-up: deals with the record at statePath, removes the
// file (unless it was missing) and runs the sweep, in every case. Returns
// after at most about one grace for the recorded group plus one per stray
// engine plus the tools' run time.
void ReapOrphan(const std::string& statePath, const ReapOptions& options = {});

}  // namespace quorvel::process
