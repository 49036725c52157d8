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
// the engine fields and the callback; it is never held while the callback
// runs, while the engine is launched or waited for, while a signal is sent
// or during Stop's waits. Per launch two threads run: the relay, which reads
// both of the engine's streams, and the exit watcher; they belong to the
// Manager, which joins them (at the latest in its destructor), so none
// outlives it.
//
// The Manager logs nothing itself: failures go back to the caller as errors,
// notices go through the callback, engine ends to the exit observer.
#pragma once

#include <atomic>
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
#include "internal/platform/fd.h"
#include "internal/platform/spawn.h"
#include "internal/platform/wake_pipe.h"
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

// Sends a signal to a process group, given as a positive ID. Stop and the
// destructor signal the engine through it; the default is
// platform::SignalGroup, and tests pass one that fails to reach Stop's error
// branches.
using GroupSignaller = std::function<base::Error(int64_t pgid, int sig)>;

// Starts the engine process as the request describes and returns its PID.
// The default is platform::Spawn; the request fuzzer passes one that always
// fails, so no input it makes up can run a program.
using Launcher =
    std::function<base::Result<pid_t>(const platform::SpawnRequest& request)>;

struct EngineStatus {
  bool running = false;
  int64_t pid = 0;
  std::string status;  // "running" or "stopped"
};

// How an engine ended.
struct ExitRecord {
  int64_t pid = 0;
  // Its exit status when it exited, or the signal that ended it; neither
  // when its status could not be read.
  std::optional<int> exitCode;
  std::optional<int> signal;
  // Stop signalled it (a "stop" request or the helper's shutdown), rather
  // than the engine ending by itself or by someone else's hand.
  bool stopRequested = false;
  int64_t endedAt = 0;  // Unix seconds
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

class Manager {
 public:
  Manager(std::string statePath, StopTimeouts timeouts,
          GroupSignaller signaller = nullptr, Launcher launcher = nullptr);
  // Kills a still-running engine's group (SIGKILL, no grace) and joins every
  // thread of every launch; relays stop reading at once, even where a
  // descendant of the engine still holds a pipe open. The callback may still
  // run until the destructor returns, so it must outlive the Manager. The
  // daemon never destroys its Manager; tests do.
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

  // Launches "<enginePath> run --disable-color -c <configPath>". Returns the
  // engine's process ID (also its process group ID), or one of:
  //   "tarnix is already running with PID %d"
  //   "tarnix binary not found: %s"      "config file not found: %s"
  //   "failed to get stdout pipe: %w"    "failed to get stderr pipe: %w"
  //   "failed to start tarnix: %w"
  //   "helper is shutting down"          after Shutdown
  // The lock is held only to reserve the launch and to publish it, so
  // Status and IsRunning answer at once during a launch; a second Start
  // waits for the first to settle and then reports on it.
  base::Result<int64_t> Start(const std::string& enginePath,
                              const std::string& configPath) EXCLUDES(mu);

  // From now on Start fails with "helper is shutting down". Returns once no
  // launch is under way, so an engine that a Start launched is running by
  // then (IsRunning says so) and the caller can stop it. Stops nothing
  // itself. May be called more than once.
  void Shutdown() EXCLUDES(mu);

  // Stops the engine's process group: SIGTERM, up to afterTerm for the exit,
  // the "warn" notice, SIGKILL, up to afterKill. Success when nothing runs,
  // when the engine exited, or when the group was already gone; otherwise
  // "failed to send SIGTERM: %w", "failed to kill tarnix: %w" or
  // "failed to stop tarnix after SIGKILL".
  base::Error Stop() EXCLUDES(mu);

  bool IsRunning() EXCLUDES(mu);
  EngineStatus Status() EXCLUDES(mu);
  EngineDetails Details() EXCLUDES(mu);

 private:
  // One launch: the child, the helper's read ends of its pipes and the
  // launch's two threads (manager.cc).
  struct Launch;

  // Body of the relay: polls both streams and the wake pipe, reads each
  // stream in large chunks until its end or a read failure, splits the
  // lines ("info" for standard output, "error" for standard error) and hands
  // every complete line of one round of reads to the callback as one batch,
  // fetched under the read lock once per batch and called without it. Ends
  // at once when `relayStop` is woken. Once told the engine has exited, it
  // first relays what the pipes hold and then fires the launch's `drained`,
  // so the exit notice comes after the engine's last line. Closes each
  // stream when it ends, so an ended launch holds no descriptor until it is
  // joined.
  void readOutput(Launch& launch) EXCLUDES(mu);
  // Body of the exit watcher: waits for the engine's exit, resets the state,
  // fires the launch's exit signal, removes the state file, waits for the
  // relay to have drained the pipes and sends "tarnix process exited".
  void monitorProcess(Launch& launch) EXCLUDES(mu);
  // Creates the launch's threads; they wait for its go signal.
  base::Error startThreads(const std::shared_ptr<Launch>& launch);
  // Signals the launch's group through `how` unless its engine has been
  // reaped already (then ESRCH), so a signal never reaches a reused PID.
  // byStop marks the launch as stopped on request before the signal goes.
  base::Error signalLaunch(Launch& launch, int sig, const GroupSignaller& how,
                           bool byStop = false) EXCLUDES(mu);
  // The callback as of now (null when none); fetched under the read lock.
  std::shared_ptr<const LogBatchCallback> currentCallback() EXCLUDES(mu);
  // Sends one notice through the callback set now, if any.
  void notify(LogLevel level, std::string_view message) EXCLUDES(mu);
  // Joins the threads of launches that have finished.
  void joinFinished() EXCLUDES(mu);

  base::RWLock mu;
  // The engine command of the current launch: the child and the helper's
  // ends of its pipes. Null before the first launch and from the exit
  // watcher's reset on.
  std::shared_ptr<Launch> cmd GUARDED_BY(mu);
  // PID of the running engine, which is also its process group ID; 0 when
  // no engine runs.
  int64_t pid GUARDED_BY(mu) = 0;
  // True from a successful launch until its watcher has seen the exit.
  bool running GUARDED_BY(mu) = false;
  // Receiver of lines and notices; null when none is set. Shared, so a
  // relay or notice holds it by reference count without copying the
  // function, and a replaced one lives on until its last call returns.
  std::shared_ptr<const LogBatchCallback> logCallback GUARDED_BY(mu);
  // Exit signal of the current (or latest) launch: made unfired by each
  // successful launch, fired once by its watcher after the reset. Null
  // before the first launch.
  std::shared_ptr<base::Notification> stopChan GUARDED_BY(mu);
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
