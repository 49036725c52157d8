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
// fails (RestartPolicy::kOnFailure). A failure is an end with an exit status
// other than 0, or by a signal Stop did not send; a launch of a restart that
// fails counts as one too. Beside the current Launch the Manager keeps a
// small restart state (`restart`): the policy of the latest Start, what a
// restart launches again (RestartPlan), the failures in a row (`attempt`),
// and the time of the restart that waits (`due`), or that it gave up.
//   - The end of a launch (launchEnded, on that launch's watcher) counts a
//     failure and either sets `due` (the n-th failure in a row waits
//     firstDelay * 2^(n-1), at most maxDelay) or, at the maxAttempts-th,
//     gives up; any other end, and the shutdown, end the restarts. A launch
//     that ran resetAfter or longer before failing counts as the first
//     failure again.
//   - After the exit notice (launchAnnounced, the same watcher) the notice
//     "Restarting tarnix in <delay> s (attempt <n> of <max>)" ("info") or
//     "Not restarting tarnix: it failed <max> times in a row" ("error") goes
//     to the callback and to the restart observer (the daemon log, with the
//     pid and how the engine ended), and only then is the timer
//     armed, so clients see the exit, then the notice, then the new engine.
//   - The timer is one thread of the Manager's (made at the first restart,
//     joined by the destructor). When `due` has come it reserves the launch
//     as Start does, runs the engine check of the Start that asked for
//     restarts (its allow-list) and launches through the same launchChecked
//     and publish as Start, with the same private config copy, which lives
//     until the restarts end. A launch that fails is a failure like any
//     other: "Failed to restart tarnix: <cause>" ("error"), then the next
//     notice.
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
// outlives it. The restart timer waits on `timerMu` alone, a leaf lock
// never held with `mu`; it takes `mu` only as a Start does.
//
// Failures go back to the caller as errors, notices through the callback,
// engine ends to the exit observer, restart events to the restart observer.
// The Manager writes to the daemon log only through the state-file
// functions (statefile.h): a state file that cannot be written or removed is
// logged there, while the Manager holds `mu`, so the log's own lock comes
// after `mu`.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "internal/platform/thread.h"
#include "internal/platform/wake_pipe.h"
#include "internal/process/config_copy.h"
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

// Whether an engine that fails is launched again.
enum class RestartPolicy { kNever, kOnFailure };

// The restart schedule: the n-th failure in a row waits firstDelay *
// 2^(n-1), at most maxDelay, before the next launch; the maxAttempts-th
// gives up; a launch that ran resetAfter or longer before failing counts as
// the first failure again. Tests inject shorter ones; the daemon uses the
// defaults.
//
// The delays count time the machine is awake, on both systems: Linux's
// CLOCK_MONOTONIC stops in a suspend, and on macOS a timed wait reaches the
// kernel as a relative time-out (libc++ turns the steady deadline into one,
// libpthread hands the kernel the time left, and XNU sets the deadline on
// mach_absolute_time, which stops in sleep). A restart due before a sleep
// therefore comes at the latest the rest of its delay after the wake, and
// the wall-clock nextAt that Details reports may by then lie in the past.
struct RestartTimings {
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{30000};
  int maxAttempts = 5;
  std::chrono::milliseconds resetAfter{60000};
};

// Decides, before each restart, which executable the restart may launch:
// the path to launch, or why none may run. Called on the restart timer,
// without the Manager's lock.
using EngineCheck = std::function<base::Result<std::string>()>;

// What a Start asks for beyond the launch itself.
struct RestartOptions {
  RestartPolicy policy = RestartPolicy::kNever;
  // Runs before each restart (not before the Start's own launch, which the
  // caller has checked); null launches the engine path Start got.
  EngineCheck checkEngine;
};

// The restart state, as Details reports it once a Start has published a
// launch.
struct RestartDetails {
  RestartPolicy policy = RestartPolicy::kNever;
  // Failures in a row so far: the number of the restart that waits, or of
  // the last one made (0 before the first failure).
  int attempt = 0;
  int maxAttempts = 0;
  int64_t nextAt = 0;  // Unix seconds of the restart that waits; 0 for none
  bool gaveUp = false;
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

// Told of each restart event as the line the daemon log is to get for it:
// the notice with the pid and how the engine ended ("Restarting tarnix in
// 2 s (attempt 2 of 5) (pid 812 exited with status 1)"), a restart that
// could not be launched, and "Restarted tarnix: pid N". Runs without the
// Manager's lock, on the thread of the event (a watcher or the timer).
using RestartObserver = std::function<void(std::string_view line)>;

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
// the state file at statePath.
std::unique_ptr<Manager> NewManager(std::string statePath,
                                    StopTimeouts timeouts = {},
                                    GroupSignaller signaller = nullptr,
                                    Launcher launcher = nullptr,
                                    RestartTimings restartTimings = {});

class Manager : private Launch::Owner {
 public:
  Manager(std::string statePath, StopTimeouts timeouts,
          GroupSignaller signaller = nullptr, Launcher launcher = nullptr,
          RestartTimings restartTimings = {});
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

  // Replaces the receiver of messages with a callback called once per
  // message; an empty function clears it.
  void SetLogCallback(LogCallback callback) EXCLUDES(mu);
  // Replaces the receiver of messages with one called once per batch; an
  // empty function clears it.
  void SetLogBatchCallback(LogBatchCallback callback) EXCLUDES(mu);
  // Replaces the exit observer; an empty function clears it.
  void SetExitObserver(ExitObserver observer) EXCLUDES(mu);
  // Replaces the restart observer; an empty function clears it.
  void SetRestartObserver(RestartObserver observer) EXCLUDES(mu);

  // Launches "<enginePath> run --disable-color -c <configPath>". Given the
  // config's bytes in privateConfig, it writes them into a private copy in
  // ConfigCopyDir(statePath) (config_copy.h) and launches the engine with
  // the copy's path after -c instead; Details still reports configPath, and
  // the copy goes when the engine ends, or with restarts asked for, when
  // they end. A pending restart is dropped first, and restart (see the top
  // of this file) replaces the restarts of any earlier Start once the
  // launch has succeeded. Returns the engine's process ID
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
      std::optional<std::string> privateConfig = std::nullopt,
      RestartOptions restart = {}) EXCLUDES(mu);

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
    std::string enginePath;  // as Start got it
    std::string configPath;
    // The private copy of the config, if the Start had one: held here
    // until the restarts end, and by each launch while its engine runs.
    std::shared_ptr<const ConfigCopy> configCopy;
    EngineCheck checkEngine;
  };
  // A notice the watcher of `after` sends once its exit notice is out.
  struct RestartNotice {
    const Launch* after = nullptr;
    LogLevel level = LogLevel::kInfo;
    std::string text;
    std::string how;  // how the launch ended, for the daemon log
  };
  // The restart state machine beside `current` (see the top of this file).
  struct RestartState {
    // Of the latest Start that published a launch; nothing before.
    std::optional<RestartPolicy> policy;
    // Set while restarts may follow; released when they end.
    std::shared_ptr<const RestartPlan> plan;
    // The launch whose failure restarts, and when it was published.
    const Launch* watched = nullptr;
    std::chrono::steady_clock::time_point watchedSince;
    int attempt = 0;  // failures in a row
    // When the pending restart is due (and the same in Unix seconds);
    // nothing while none waits.
    std::optional<std::chrono::steady_clock::time_point> due;
    int64_t nextAt = 0;
    bool gaveUp = false;
    // The launch reserved now is a restart's.
    bool underWay = false;
    std::optional<RestartNotice> notice;
  };

  // Launch::Owner: hands a batch to the callback set now, if any (fetched
  // under the read lock, called without it); once a launch's engine has
  // been reaped, tells the exit observer, clears the current launch,
  // records the end, removes the state file and decides on a restart; once
  // its exit notice is out, sends the restart notice and arms the timer.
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
      int stopFd, const std::string& enginePath, const std::string& configPath,
      const std::optional<std::string>& privateConfig,
      std::shared_ptr<const ConfigCopy>* copy) EXCLUDES(mu);
  // Gives up the reservation; a launch that succeeded becomes the current
  // one, is recorded in the state file and is watched for restarts, under
  // the lock; a Start's launch first replaces the restart state with
  // `fresh`. Then releases whoever waits for the launch to settle.
  void publish(const std::shared_ptr<Launch>& launch,
               std::optional<RestartState> fresh) EXCLUDES(mu);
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
  // Counts a failed launch of the restarts' plan: schedules the next
  // restart or gives up (moving the plan to *released). Returns the notice.
  RestartNotice countFailureLocked(bool ranLong,
                                   std::shared_ptr<const RestartPlan>* released)
      REQUIRES(mu);
  // Sends a restart notice to the callback and to the restart observer, then
  // arms the timer if a restart is still due.
  void announce(const RestartNotice& notice) EXCLUDES(mu, timerMu);
  // Body of the restart timer, and what it does when a restart is due.
  void runTimer() EXCLUDES(mu, timerMu);
  void restartDue() EXCLUDES(mu, timerMu);
  // A restart of plan could not be launched: counts the failure (unless a
  // Stop or Start has ended those restarts meanwhile) and tells why.
  void restartFailed(const std::shared_ptr<const RestartPlan>& plan,
                     const base::Error& why) EXCLUDES(mu, timerMu);
  // Wakes the timer at `due`, making its thread first if need be; false if
  // the thread cannot be made.
  bool armTimer(std::chrono::steady_clock::time_point due) EXCLUDES(timerMu);
  // Waits on timerWake until timerDue or a wake-up.
  void waitTimerLocked() REQUIRES(timerMu);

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
  // Told of each restart event; null when none is set.
  std::shared_ptr<const RestartObserver> restartObserver GUARDED_BY(mu);
  // How the latest engine ended; nothing before the first end.
  std::optional<ExitRecord> lastExit GUARDED_BY(mu);
  // The restarts of the latest Start.
  RestartState restart GUARDED_BY(mu);
  // Path of the state file; fixed at construction, read without the lock.
  const std::string statePath;
  // Stop's graces, how it signals, how Start launches and the restart
  // schedule; fixed at construction.
  const StopTimeouts timeouts;
  const GroupSignaller signalGroup;
  const Launcher launchEngine;
  const RestartTimings restartTimings;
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

  // The restart timer. A leaf lock: taken alone, never with mu.
  base::Mutex timerMu;
  // Signalled when timerDue changes or the timer is to quit.
  std::condition_variable timerWake;
  // When the timer next calls restartDue; nothing: it sleeps until armed.
  std::optional<std::chrono::steady_clock::time_point> timerDue
      GUARDED_BY(timerMu);
  // Set by the destructor: the timer ends, and is not made again.
  bool timerQuit GUARDED_BY(timerMu) = false;
  // The timer's thread, made by the first armTimer; joined by the
  // destructor after taking it out under timerMu.
  platform::Thread timer GUARDED_BY(timerMu);
};

}  // namespace quorvel::process
