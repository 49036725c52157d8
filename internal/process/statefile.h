// The engine state file and the start-up reaping of engines left behind.
//
// Each successful launch records the engine in the state file (compact JSON,
// mode 0600); its exit watcher removes the file. At start-up ReapOrphan
// reads a leftover record, ends the recorded engine's process group if the
// recorded PID is still the engine, removes the file, and then sweeps away
// every root-owned process named exactly "tarnix".
//
// The record carries the kernel's start stamp of the engine process
// (platform::ProcessStart), so the engine is known whatever its name: the
// process at the recorded PID is the engine exactly when its stamp is the
// recorded one, and a later process that got the PID is never signalled.
// When the engine itself has gone, what is left of its group is ended if
// every member can be tied to it: root's, and started no earlier than the
// engine. A record without the stamp (written by an earlier release) is
// judged by the engine's name, as before. Every record left alone is
// logged with the reason.
//
// Plain functions without state. Only readStateFile returns an error; the
// others report failures in the daemon log and carry on. They take no lock
// but the log's; ReapOrphan runs before any other thread of the daemon
// exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/result.h"
#include "internal/json/json.h"
#include "internal/platform/process_table.h"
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
  // The kernel's start stamp of the engine process (ProcessStart's stamp:
  // Linux's clock ticks since boot, macOS's microseconds since 1970); left
  // out when 0, unknown.
  int64_t ProcessStart = 0;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("pid", &processState::PID),
        json::Member("pgid", &processState::PGID),
        json::Member("tarnixPath", &processState::TarnixPath),
        json::Member("startedAtUnix", &processState::StartedAtUnix),
        json::Member("processStart", &processState::ProcessStart,
                     json::kOmitEmpty));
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
                    const std::string& tarnixPath, int64_t startedAtUnix,
                    int64_t processStart = 0);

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

// What becomes of a record that carries a start stamp, given what the
// process table shows at the recorded PID and in the recorded group.
enum class OrphanVerdict {
  kReapEngine,      // the PID is still the engine: end its group
  kReapGroup,       // the engine has gone; every member left is tied to it
  kAnotherProgram,  // the PID now belongs to a later process: left alone
  kNothingLeft,     // the engine and its whole group have gone
  kUntiedGroup,     // the engine has gone; its group holds others: left alone
  kUnknown,         // the process table could not be read: left alone
};

// The decision alone: `atPid` is the start of the live process at the
// recorded PID (nothing: none), `members` the live members of the recorded
// group (nothing: they could not be listed).
OrphanVerdict JudgeOrphan(
    const processState& record,
    const std::optional<platform::ProcessStart>& atPid,
    const std::optional<std::vector<platform::GroupMember>>& members);

// The start-up clean-up: deals with the record at statePath, removes the
// file (unless it was missing) and runs the sweep, in every case. Returns
// after at most about one grace for the recorded group plus one per stray
// engine plus the tools' run time.
void ReapOrphan(const std::string& statePath, const ReapOptions& options = {});

}  // namespace quorvel::process
