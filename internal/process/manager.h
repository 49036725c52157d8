// The engine manager: owns the one tarnix engine the helper may run.
//
// It launches the engine with a fixed command line in a process group of its
// own, records the launch in the state file, relays every line of the
// engine's standard output ("info") and standard error ("error") to the log
// callback, notices the engine's exit (resetting its state, removing the
// state file and announcing "tarnix process exited"), and stops the engine
// with SIGTERM to the group, a grace, a "warn" notice, SIGKILL and a second
// grace. It remembers how the latest engine ended (exit status or signal,
// whether Stop asked for it) and tells an exit observer of each end.
//
// Threads: every public method may be called from any thread. `mu` guards
// the Manager's fields and is never held while a callback or the exit
// observer runs, while the engine is launched or waited for, while a signal
// is sent or during Stop's waits. Each launch is a Launch (launch.h), with
// two threads of its own: the relay, which reads both of the engine's
// streams, and the exit watcher. The Manager holds every launch until it
// has joined its threads (at the latest in its destructor), so none
// outlives it.
//
// Failures go back to the caller as errors, notices through the callback,
// engine ends to the exit observer. The Manager writes to the daemon log
// only through the state-file functions (statefile.h): a state file that
// cannot be written or removed is logged there, while the Manager holds
// `mu`, so the log's own lock comes after `mu`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/notification.h"
#include "internal/base/result.h"
#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/wake_pipe.h"
#include "internal/process/launch.h"
#include "internal/process/log_level.h"

namespace quorvel::process {

// Receives one message: the level ("info", "error" or "warn") first, then
// the text, which the callee owns. May be called from several threads at
// once and must be safe for that.
using LogCallback = std::function<void(std::string level, std::string message)>;

// Receives messages in batches: every complete line of one read of the
// engine's streams at once, standard output's before standard error's, each
// stream's in its order; a notice is a batch of one. The texts are valid
// only during the call. May be called from several threads at once and must
// be safe for that.
using LogBatchCallback = std::function<void(std::span<const LogLine> batch)>;

// Graces of Stop's escalation. Tests inject shorter ones; the daemon uses the
// defaults.
struct StopTimeouts {
  std::chrono::milliseconds afterTerm{5000};  // SIGTERM -> SIGKILL
  std::chrono::milliseconds afterKill{2000};  // SIGKILL -> give up
};

struct EngineStatus {
  bool running = false;
  int64_t pid = 0;
  std::string status;  // "running" or "stopped"
};

// Told of every engine end, once, by the exit watcher: after the engine has
// been reaped and before the Manager's state is reset (so before a Stop
// waiting for that end returns, and before the exit notice goes to the
// callback). Runs without the Manager's lock; Details() still shows the
// engine running while it runs.
using ExitObserver = std::function<void(const ExitRecord& exit)>;

// Status() and more: while an engine runs, its two paths as Start received
// them and its start in Unix seconds; and how the latest engine ended, once
// one has.
struct EngineDetails {
  EngineStatus status;
  std::string enginePath;
  std::string configPath;
  int64_t startedAt = 0;
  std::optional<ExitRecord> lastExit;
};

class Manager;

// A Manager with no engine running and no callback, recording launches in
// the state file at statePath.
std::unique_ptr<Manager> NewManager(std::string statePath,
                                    StopTimeouts timeouts = {},
                                    GroupSignaller signaller = nullptr,
                                    Launcher launcher = nullptr);

class Manager : private Launch::Owner {
 public:
  Manager(std::string statePath, StopTimeouts timeouts,
          GroupSignaller signaller = nullptr, Launcher launcher = nullptr);
  // Kills a still-running engine's group (SIGKILL, no grace) and joins every
  // thread of every launch; relays stop reading at once, even where a
  // descendant of the engine still holds a pipe open. The callback may still
  // run until the destructor returns, so it must outlive the Manager. The
  // daemon destroys its Manager at shutdown, after the server has stopped
  // the engine; it leaves one whose engine even SIGKILL did not end to the
  // operating system, since joining that engine's watcher would wait for
  // good.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the receiver of messages with a callback called once per
  // message; an empty function clears it.
  void SetLogCallback(LogCallback callback) EXCLUDES(mu);
  // Replaces the receiver of messages with one called once per batch; an
  // empty function clears it.
  void SetLogBatchCallback(LogBatchCallback callback) EXCLUDES(mu);
  // Replaces the exit observer; an empty function clears it.
  void SetExitObserver(ExitObserver observer) EXCLUDES(mu);

  // Launches "<enginePath> run --disable-color -c <configPath>". Given the
  // config's bytes in privateConfig, it writes them into a private copy in
  // ConfigCopyDir(statePath) (config_copy.h) and launches the engine with
  // the copy's path after -c instead; Details still reports configPath, and
  // the copy goes when the engine ends. Returns the engine's process ID
  // (also its process group ID), or one of these errors, where <cause>
  // stands for the cause's text:
  //   "tarnix is already running with PID <pid>"
  //   "tarnix binary not found: <enginePath>"
  //   "config file not found: <configPath>"  (without privateConfig)
  //   "failed to write config copy: <cause>"
  //   "failed to get stdout pipe: <cause>"
  //   "failed to get stderr pipe: <cause>"
  //   "failed to start tarnix: <cause>"
  //   "helper is shutting down"       after Shutdown
  // The lock is held only to reserve the launch and to publish it (and to
  // write the state file then), so Status and IsRunning answer at once
  // during a launch; a second Start waits for the first to settle and then
  // reports on it.
  base::Result<int64_t> Start(
      const std::string& enginePath, const std::string& configPath,
      std::optional<std::string> privateConfig = std::nullopt) EXCLUDES(mu);

  // From now on Start fails with "helper is shutting down". Returns once no
  // launch is under way, so an engine that a Start launched is running by
  // then (IsRunning says so) and the caller can stop it. Stops nothing
  // itself. May be called more than once.
  void Shutdown() EXCLUDES(mu);

  // Stops the engine's process group: SIGTERM, up to afterTerm for the exit,
  // the "warn" notice, SIGKILL, up to afterKill. Success when nothing runs,
  // when the engine exited, or when the group was already gone; otherwise
  // "failed to send SIGTERM: <cause>", "failed to kill tarnix: <cause>"
  // (<cause> being the cause's text) or "failed to stop tarnix after
  // SIGKILL".
  base::Error Stop() EXCLUDES(mu);

  bool IsRunning() EXCLUDES(mu);
  EngineStatus Status() EXCLUDES(mu);
  EngineDetails Details() EXCLUDES(mu);

 private:
  // Launch::Owner: hands a batch to the callback set now, if any (fetched
  // under the read lock, called without it); and, once a launch's engine
  // has been reaped, tells the exit observer, clears the current launch,
  // records the end and removes the state file.
  void relayBatch(std::span<const LogLine> batch) override EXCLUDES(mu);
  void launchEnded(Launch& launch, const ExitRecord& end) override EXCLUDES(mu);

  // Reserves the launch for this Start: fails while shutting down or while
  // an engine runs, and waits for a launch under way to settle first.
  // Returns the read end of relayStop for the new launch's relay.
  base::Result<int> reserve() EXCLUDES(mu);
  // The path checks, then the launch itself, all without the lock.
  base::Result<std::shared_ptr<Launch>> launchChecked(
      int stopFd, const std::string& enginePath, const std::string& configPath,
      const std::optional<std::string>& privateConfig) EXCLUDES(mu);
  // Gives up the reservation; a launch that succeeded becomes the current
  // one and is recorded in the state file, under the lock. Then releases
  // whoever waits for the launch to settle.
  void publish(const std::shared_ptr<Launch>& launch) EXCLUDES(mu);
  // The notification that fires when the launch under way settles, made
  // by the first caller that waits for it.
  std::shared_ptr<base::Notification> launchSettledLocked() REQUIRES(mu);
  // Sends one notice through the callback set now, if any.
  void notify(LogLevel level, std::string_view message) EXCLUDES(mu);
  // Joins the threads of launches that have finished.
  void joinFinished() EXCLUDES(mu);

  base::RWLock mu;
  // The launch whose engine runs: set when a launch is published, cleared
  // by its watcher once the engine has ended. Null when no engine runs.
  std::shared_ptr<Launch> current GUARDED_BY(mu);
  // Receiver of lines and notices; null when none is set. Shared, so a
  // relay or notice holds it by reference count without copying the
  // function, and a replaced one lives on until its last call returns.
  std::shared_ptr<const LogBatchCallback> logCallback GUARDED_BY(mu);
  // Told of each engine end; null when none is set.
  std::shared_ptr<const ExitObserver> exitObserver GUARDED_BY(mu);
  // How the latest engine ended; nothing before the first end.
  std::optional<ExitRecord> lastExit GUARDED_BY(mu);
  // Path of the state file; fixed at construction, read without the lock.
  const std::string statePath;
  // Stop's graces, how it signals and how Start launches; fixed at
  // construction.
  const StopTimeouts timeouts;
  const GroupSignaller signalGroup;
  const Launcher launchEngine;
  // Set by Shutdown: no launch from then on.
  bool shuttingDown GUARDED_BY(mu) = false;
  // True while a Start has reserved the launch and not yet published it
  // or given it up.
  bool launching GUARDED_BY(mu) = false;
  // Fired when that launch has settled; made only by the first caller that
  // waits for it (a launch that nobody waits for allocates nothing before
  // its pipes), and taken away when it fires.
  std::shared_ptr<base::Notification> launchSettled GUARDED_BY(mu);
  // Wake pipe of the relays: the destructor wakes it and every relay,
  // polling it beside its streams (and never draining it), stops. Empty
  // only if making it failed; Start then tries again.
  platform::WakePipe relayStop GUARDED_BY(mu);
  // Every launch whose threads have not been joined yet, the current one
  // included. Joined by joinFinished() (at the next Start) or the
  // destructor, never while mu is held.
  std::vector<std::shared_ptr<Launch>> launches GUARDED_BY(mu);
};

}  // namespace quorvel::process
