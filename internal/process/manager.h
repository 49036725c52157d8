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
// Restarts: a Start may ask for the engine to be launched again when it
// fails (RestartPolicy::kOnFailure). The policy (which ends are failures,
// the backoff, the reset after a long run, the give-up and the notices) is
// the RestartSchedule's (restart_schedule.h), which the Manager keeps under
// its lock beside the current Launch; what it does itself is the
// coordination:
//   - The end of the watched launch (launchEnded, on that launch's watcher)
//     goes to the schedule. After the exit notice (launchAnnounced, the same
//     watcher) the schedule's notice goes to the callback and to the restart
//     observer (the daemon log, with the pid and how the engine ended), and
//     only then is the timer armed, so clients see the exit, then the
//     notice, then the new engine.
//   - The timer is a OneShotTimer (made at the first restart, stopped by the
//     destructor). When the restart is due it reserves the launch as Start
//     does, has the engine gate approve the path the Start was given, as
//     for any launch, and launches through the same launchChecked and
//     publish as Start, with the same private config copy, which lives
//     until the restarts end (RestartPlan). A launch that fails is a failure
//     like any other: "Failed to restart tarnix: <cause>" ("error"), then the
//     next notice.
//   - Stop, Start and Shutdown end the restarts first: a pending one is
//     dropped, and Stop waits for a restart launch under way to settle and
//     then stops that engine, so nothing runs once Stop has returned.
//
// Threads: every public method may be called from any thread. `mu` guards
// the Manager's fields and is never held while a callback or the exit
// observer runs, while the engine is launched or waited for, while a signal
// is sent or during Stop's waits. Each launch is a Launch (launch.h), with
// two threads of its own: the relay, which reads both of the engine's
// streams, and the exit watcher. The Manager holds every launch until it
// has joined its threads (at the latest in its destructor), so none
// outlives it. The restart timer's own lock is a leaf, never held with
// `mu`; its thread takes `mu` only as a Start does.
//
// Failures go back to the caller as errors, notices through the callback,
// engine ends to the exit observer, restart events to the restart observer.
// The Manager writes to the daemon log only through the state-file
// functions (statefile.h): a state file that cannot be written or removed is
// logged there while the Manager holds `mu` (the log takes no lock of its
// own: each line is one write).
//
// Every launch, a Start's and each restart's, passes the one engine gate
// the Manager was made with (engine_gate.h): it approves the file to run,
// resolved once for that launch, and spawns it.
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
#include "internal/platform/one_shot_timer.h"
#include "internal/platform/wake_pipe.h"
#include "internal/process/config_copy.h"
#include "internal/process/engine_gate.h"
#include "internal/process/launch.h"
#include "internal/process/log_level.h"
#include "internal/process/restart_schedule.h"

namespace quorvel::process {

// Receives messages in batches: every complete line of one read of the
// engine's streams at once, standard output's before standard error's, each
// stream's in its order; a notice is a batch of one. The texts are valid
// only during the call. May be called from several threads at once and must
// be safe for that.
using LogBatchCallback = std::function<void(std::span<const LogLine> batch)>;

// What a Start asks for beyond the launch itself.
struct RestartOptions {
  RestartPolicy policy = RestartPolicy::kNever;
};

// Whether err is Start's "tarnix is already running with PID <pid>".
bool IsAlreadyRunning(const base::Error& err);

struct EngineStatus {
  bool running = false;
  int64_t pid = 0;  // 0 while none runs
};

// Told of every engine end, once, by the exit watcher: after the engine has
// been reaped and before the Manager's state is reset (so before a Stop
// waiting for that end returns, and before the exit notice goes to the
// callback). Runs without the Manager's lock; Details() still shows the
// engine running while it runs.
using ExitObserver = std::function<void(const ExitRecord& exit)>;

// Told of each restart event as the line the daemon log is to get for it:
// the notice with the pid and how the engine ended ("Restarting tarnix in
// 2 s (attempt 2 of 5) (pid 812 exited with status 1)"), a restart that
// could not be launched, and "Restarted tarnix: pid N". Runs without the
// Manager's lock, on the thread of the event (a watcher or the timer).
using RestartObserver = std::function<void(std::string_view line)>;

// Who hears of engine ends and restarts besides the callback: set once, at
// construction; either may be empty.
struct EngineObservers {
  ExitObserver exit;
  RestartObserver restart;
};

// Status() and more: while an engine runs, its two paths as Start received
// them and its start in Unix seconds; and how the latest engine ended, once
// one has.
struct EngineDetails {
  EngineStatus status;
  std::string enginePath;
  std::string configPath;
  int64_t startedAt = 0;
  std::optional<ExitRecord> lastExit;
  // Nothing before the first launch a Start published.
  std::optional<RestartDetails> restart;
};

class Manager;

// A Manager with no engine running and no callback, recording launches in
// the state file at statePath, launching every engine through gate (null:
// OpenEngineGate()).
std::unique_ptr<Manager> NewManager(
    std::string statePath, StopTimeouts timeouts = {},
    GroupSignaller signaller = nullptr,
    std::shared_ptr<const EngineGate> gate = nullptr,
    RestartTimings restartTimings = {}, EngineObservers observers = {});

class Manager : private Launch::Owner {
 public:
  Manager(std::string statePath, StopTimeouts timeouts,
          GroupSignaller signaller = nullptr,
          std::shared_ptr<const EngineGate> gate = nullptr,
          RestartTimings restartTimings = {}, EngineObservers observers = {});
  // Ends the restarts and joins the restart timer, then kills a
  // still-running engine's group (SIGKILL, no grace) and joins every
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

  // Replaces the receiver of messages, called once per batch; an empty
  // function clears it. A call of the one replaced may still be under way.
  void SetLogCallback(LogBatchCallback callback) EXCLUDES(mu);

  // Launches "<enginePath> run --disable-color -c <configPath>". Given the
  // config's bytes in privateConfig, it writes them into a private copy in
  // ConfigCopyDir(statePath) (config_copy.h) and launches the engine with
  // the copy's path after -c instead; Details still reports configPath, and
  // the copy goes when the engine ends, or with restarts asked for, when
  // they end. The restarts of an earlier Start end first (a pending one is
  // dropped), and `restart` begins those of this one once the launch has
  // succeeded. Returns the engine's process ID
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
  //
  // The engine is one the gate approved (Approve); the restarts have the
  // gate approve engine.named() again each time. The form that takes a
  // path asks the gate itself first, and fails with its refusal.
  base::Result<int64_t> Start(
      const ApprovedEngine& engine, const std::string& configPath,
      std::optional<std::string> privateConfig = std::nullopt,
      RestartOptions restart = {}) EXCLUDES(mu);
  base::Result<int64_t> Start(
      const std::string& enginePath, const std::string& configPath,
      std::optional<std::string> privateConfig = std::nullopt,
      RestartOptions restart = {}) EXCLUDES(mu);

  // The gate's approval of the engine named, for Start.
  base::Result<ApprovedEngine> Approve(const std::string& named) const;

  // From now on Start fails with "helper is shutting down" and nothing is
  // restarted. Returns once no launch is under way, so an engine that a
  // Start or a restart launched is running by then (IsRunning says so) and
  // the caller can stop it. Stops nothing itself. May be called more than
  // once.
  void Shutdown() EXCLUDES(mu);

  // Ends the restarts (a pending one is dropped; one under way is waited
  // for, and its engine stopped), then
  // stops the engine's process group: SIGTERM, up to afterTerm for the exit,
  // the "warn" notice, SIGKILL, up to afterKill. Success when nothing runs,
  // when the engine exited, or when the group was already gone; otherwise
  // "failed to send SIGTERM: <cause>", "failed to kill tarnix: <cause>"
  // (<cause> being the cause's text) or "failed to stop tarnix after
  // SIGKILL".
  base::Error Stop() EXCLUDES(mu);

  bool IsRunning() EXCLUDES(mu);
  // True while a restart waits for its time or is being launched: no
  // engine runs, but Stop has something to end.
  bool RestartPending() EXCLUDES(mu);
  EngineStatus Status() EXCLUDES(mu);
  EngineDetails Details() EXCLUDES(mu);

 private:
  // What each restart of one Start launches again; fixed once made, so it
  // is read without the lock by whoever holds it.
  struct RestartPlan {
    std::string enginePath;  // as the client named it, approved again
    std::string configPath;
    // The private copy of the config, if the Start had one: held here
    // until the restarts end, and by each launch while its engine runs.
    std::shared_ptr<const ConfigCopy> configCopy;
  };
  // The restarts a Start asks for, begun once its launch is published.
  struct FreshRestarts {
    RestartPolicy policy = RestartPolicy::kNever;
    std::shared_ptr<const RestartPlan> plan;  // null for kNever
  };
  // A notice the watcher of `after` sends once its exit notice is out.
  struct RestartNotice {
    const Launch* after = nullptr;
    RestartSchedule::Notice notice;
    std::string how;  // how the launch ended, for the daemon log
  };

  // Launch::Owner: hands a batch to the callback set now, if any (fetched
  // under the read lock, called without it); once a launch's engine has
  // been reaped, tells the exit observer, clears the current launch,
  // records the end, removes the state file and tells the restart schedule;
  // once its exit notice is out, sends the restart notice and arms the
  // timer.
  void relayBatch(std::span<const LogLine> batch) override EXCLUDES(mu);
  void launchEnded(Launch& launch, const ExitRecord& end) override EXCLUDES(mu);
  void launchAnnounced(Launch& launch) override EXCLUDES(mu);

  // Reserves the launch for this Start: fails while shutting down or while
  // an engine runs, and waits for a launch under way to settle first; then
  // ends the restarts of the earlier Start (handing their plan to
  // *released, to let go of without the lock). Returns the read end of
  // relayStop for the new launch's relay.
  base::Result<int> reserve(std::shared_ptr<const RestartPlan>* released)
      EXCLUDES(mu);
  // Marks the launch as under way; fails only when relayStop cannot be made.
  base::Result<int> reserveLocked() REQUIRES(mu);
  // The path checks, then the launch itself, all without the lock. A
  // private config comes as its bytes (Start: written into *copy here) or
  // as the copy written then (a restart).
  base::Result<std::shared_ptr<Launch>> launchChecked(
      int stopFd, const ApprovedEngine& engine, const std::string& configPath,
      const std::optional<std::string>& privateConfig,
      std::shared_ptr<const ConfigCopy>* copy) EXCLUDES(mu);
  // Gives up the reservation; a launch that succeeded becomes the current
  // one and is recorded in the state file, under the lock, and the
  // schedule learns of it: a Start's launch begins `fresh`, a restart's is
  // watched unless its restarts ended meanwhile. Then releases whoever
  // waits for the launch to settle.
  void publish(const std::shared_ptr<Launch>& launch,
               std::optional<FreshRestarts> fresh) EXCLUDES(mu);
  // The notification that fires when the launch under way settles, made
  // by the first caller that waits for it.
  std::shared_ptr<base::Notification> launchSettledLocked() REQUIRES(mu);
  // Sends one notice through the callback set now, if any.
  void notify(LogLevel level, std::string_view message) EXCLUDES(mu);
  // Hands one line to the restart observer set now, if any.
  void logRestart(std::string_view line) EXCLUDES(mu);
  // Joins the threads of launches that have finished.
  void joinFinished() EXCLUDES(mu);

  // Ends the restarts: none waits or follows any more. Returns the plan to
  // let go of without the lock.
  std::shared_ptr<const RestartPlan> endRestartsLocked() REQUIRES(mu);
  // The plan, once the schedule no longer needs it, to let go of without
  // the lock; null while restarts may follow.
  std::shared_ptr<const RestartPlan> planIfOverLocked() REQUIRES(mu);
  // Sends a restart notice to the callback and to the restart observer, then
  // arms the timer if a restart waits.
  void announce(const RestartNotice& notice) EXCLUDES(mu);
  // What the timer does when a restart is due.
  void restartDue() EXCLUDES(mu);
  // A restart of plan could not be launched: counts the failure (unless a
  // Stop or Start has ended those restarts meanwhile) and tells why.
  void restartFailed(const std::shared_ptr<const RestartPlan>& plan,
                     const base::Error& why) EXCLUDES(mu);

  base::RWLock mu;
  // The launch whose engine runs: set when a launch is published, cleared
  // by its watcher once the engine has ended. Null when no engine runs.
  std::shared_ptr<Launch> current GUARDED_BY(mu);
  // Receiver of lines and notices; null when none is set. Shared, so a
  // relay or notice holds it by reference count without copying the
  // function, and a replaced one lives on until its last call returns.
  std::shared_ptr<const LogBatchCallback> logCallback GUARDED_BY(mu);
  // How the latest engine ended; nothing before the first end.
  std::optional<ExitRecord> lastExit GUARDED_BY(mu);
  // The restarts of the latest Start that published a launch.
  RestartSchedule restarts GUARDED_BY(mu);
  // What those restarts launch; held while restarts may follow
  // (restarts.active()), null otherwise.
  std::shared_ptr<const RestartPlan> restartPlan GUARDED_BY(mu);
  // The launch reserved now is a restart's.
  bool restartUnderWay GUARDED_BY(mu) = false;
  // The notice to send once the exit notice of its launch is out.
  std::optional<RestartNotice> restartNotice GUARDED_BY(mu);
  // Path of the state file; fixed at construction, read without the lock.
  const std::string statePath;
  // Stop's graces, how it signals, the gate every launch passes, and who
  // hears of engine ends and restarts; fixed at construction, read without
  // the lock.
  const StopTimeouts timeouts;
  const GroupSignaller signalGroup;
  const std::shared_ptr<const EngineGate> gate;
  const EngineObservers observers;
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
  // included. Joined by joinFinished() (at the next Start or restart) or
  // the destructor, never while mu is held.
  std::vector<std::shared_ptr<Launch>> launches GUARDED_BY(mu);

  // Calls restartDue when the restart that waits is due. Stopped first
  // thing in the destructor, so it never calls into a Manager going away.
  platform::OneShotTimer restartTimer;
};

}  // namespace quorvel::process
