// Launch: one run of the engine, from its spawn until its threads are
// joined.
//
// A Launch owns the child (its PID, which is also its process group ID),
// the helper's read ends of the child's standard output and standard error
// pipes, and two threads:
//   - the relay polls both pipes, a wake pipe of its owner's and one of its
//     own; it reads each pipe in large chunks, splits the lines ("info" for
//     standard output, "error" for standard error) and hands every complete
//     line of one round of reads to its owner as one batch;
//   - the watcher waits for the child's exit, ends what remains of its
//     process group a moment later (SIGTERM, a grace, SIGKILL, a second
//     grace: what Stop gives the group), reaps it, tells its owner how it
//     ended, fires the exited notification, waits for the relay to have
//     passed on what the pipes held at the exit and then sends the exit
//     notice "tarnix process exited" the same way.
// The engine is the whole group: whatever ended the process the helper
// started, its children in the group end before the end counts, so none
// holds on to what the next launch needs (a tunnel device, a port). The
// child is reaped only after that, so that its zombie keeps the group's ID
// from being reused while the group is signalled. The child leads a
// session of its own as well: no process of the helper's session may send
// it SIGCONT. A descendant that leaves the group (its own setsid or
// setpgid) is beyond the group's signals and is not ended.
// It also signals the child's group, through a reap gate, so that no signal
// can reach a process that got the PID after the child was reaped.
//
// Owner: made by Launch::Start and shared by its Manager (as the current
// launch while it runs, and in its list until its threads are joined). The
// Owner it calls back must outlive both threads: it calls Join before it
// goes. A Launch let go without Join joins in its destructor.
//
// Threads: Start, Go and Join are called by the owner, Go once after a
// successful Start; Signal, WaitForExit, Finished and the accessors from any
// thread. Start makes both threads, which wait for Go before touching
// anything; a Start that fails releases them itself and joins them, so the
// launch it gives up holds no thread and no descriptor.
//
// Locks: `reapGate` guards `reaped`: Signal holds its read mode while it
// signals, the watcher its write mode while it reaps. It is a leaf, taken
// alone: never together with the Manager's `mu`, and held by no thread that
// calls the owner. The threads call the owner holding no lock; the Manager
// takes `mu` inside its launchEnded, launchAnnounced and relayBatch only
// briefly (in launchEnded it may write a daemon-log line under `mu`, when
// the state file cannot be removed; the log takes no lock of its own, each
// line being one write), and runs the log callback, the exit observer and
// the restart notice without it. Everything else is fixed before
// Start returns, atomic, or touched by one thread only (the pipes' read ends by
// the relay once Go has fired, before that by Start).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/notification.h"
#include "internal/base/result.h"
#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/fd.h"
#include "internal/platform/spawn.h"
#include "internal/platform/thread.h"
#include "internal/platform/wake_pipe.h"
#include "internal/process/config_copy.h"
#include "internal/process/log_level.h"

namespace quorvel::process {

// Sends a signal to a process group, given as a positive ID. Stop signals
// the engine through the one the Manager was given (platform::SignalGroup by
// default; tests pass one that fails, to reach Stop's error branches); the
// Manager's destructor kills a still-running engine with
// platform::SignalGroup itself.
using GroupSignaller = std::function<base::Error(int64_t pgid, int sig)>;

// Starts the engine process as the request describes and returns its PID.
// The default is platform::Spawn; the request fuzzer passes one that always
// fails, so no input it makes up can run a program.
using Launcher =
    std::function<base::Result<pid_t>(const platform::SpawnRequest& request)>;

// Graces of ending the engine's group: Stop's escalation, and the end of
// what remains of the group once the engine itself has ended. Tests inject
// shorter ones; the daemon uses the defaults.
struct StopTimeouts {
  std::chrono::milliseconds afterTerm{5000};  // SIGTERM -> SIGKILL
  std::chrono::milliseconds afterKill{2000};  // SIGKILL -> give up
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
  // Processes of its group still there when it ended, which the watcher
  // then ended: how many, and the signal after which the last had gone
  // (SIGTERM, or SIGKILL after the grace); no signal when some were still
  // there after SIGKILL's grace, `groupLeftRunning` of them, or when the
  // group could not be looked at (then groupLeft is -1).
  int groupLeft = 0;
  std::optional<int> groupEndedBy;
  int groupLeftRunning = 0;
};

// How an engine ended, for the daemon log: "exited with status 1", "ended by
// SIGKILL" or "ended (status unknown)", followed by " after a stop request"
// when Stop asked for it, and by what became of the rest of its group when
// some was left (", and 1 more process of its group, ended by SIGTERM").
std::string DescribeEnd(const ExitRecord& end);

class Launch {
 public:
  // What a launch's threads ask of the Manager that owns it. All three are
  // called without any lock of the Launch's.
  class Owner {
   public:
    // Passes a batch on: every complete line of one round of reads (standard
    // output's before standard error's), or the exit notice alone. Called
    // by the relay, and once by the watcher; the texts are valid only during
    // the call.
    virtual void relayBatch(std::span<const LogLine> batch) = 0;
    // Called once by the watcher after the child has been reaped, before
    // the exited notification fires and before the exit notice.
    virtual void launchEnded(Launch& launch, const ExitRecord& end) = 0;
    // Called once by the watcher, last, right after the exit notice.
    virtual void launchAnnounced(Launch& launch) = 0;

   protected:
    virtual ~Owner() = default;
  };

  // Makes the pipes and both threads, then launches
  // "<enginePath> run --disable-color -c <configPath>" in a process group of
  // its own through `launcher`; given a private copy of the config
  // (config_copy.h), the engine's -c names the copy instead, configPath stays
  // what configPath() reports, and the launch shares the copy: the watcher
  // lets go of it once the engine has been reaped (a failed Start at once),
  // and the file goes with the last holder.
  // The threads call back relayTo. relayStopFd is the read end of the
  // owner's wake pipe: the relay ends at once when it becomes readable.
  // Fails with "failed to get stdout pipe: ",
  // "failed to get stderr pipe: " or "failed to start tarnix: " followed by
  // the cause's text.
  static base::Result<std::shared_ptr<Launch>> Start(
      Owner& relayTo, int relayStopFd, const std::string& enginePath,
      const std::string& configPath, const Launcher& launcher,
      std::shared_ptr<const ConfigCopy> privateConfig = nullptr,
      StopTimeouts groupEnd = {});

  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  ~Launch();

  // Lets the threads run. Until then no line is relayed and the exit is not
  // watched, so the owner can publish the launch first.
  void Go();
  // Signals the child's group through `how` unless the child has been
  // reaped already (then ESRCH). byStop marks the end as asked for by Stop
  // before the signal goes, so the watcher reports it as such.
  base::Error Signal(int sig, const GroupSignaller& how, bool byStop = false)
      EXCLUDES(reapGate);
  // Waits up to `timeout` for the watcher to have dealt with the exit (the
  // owner's launchEnded has returned); true when it has.
  bool WaitForExit(std::chrono::milliseconds timeout);
  // True once both threads have finished, so that Join returns at once.
  bool Finished() const;
  // Waits for both threads. Never called under the owner's lock, nor from
  // either thread.
  void Join();

  // Fixed once Start has returned.
  pid_t pid() const { return childPid; }
  // The kernel's start stamp of the engine process (platform::ProcessStart),
  // 0 when it could not be read.
  uint64_t processStart() const { return startStamp; }
  const std::string& enginePath() const { return engine; }
  const std::string& configPath() const { return config; }
  int64_t startedAt() const { return startedAtUnix; }  // Unix seconds

 private:
  Launch(Owner& relayTo, int relayStopFd, std::string enginePath,
         std::string configPath,
         std::shared_ptr<const ConfigCopy> privateConfig,
         platform::UniqueFd stdoutRead, platform::UniqueFd stderrRead,
         platform::WakePipe exitWakePipe, StopTimeouts groupEnd);

  // Creates the relay and the watcher; both wait for `go`.
  base::Error startThreads();
  // Undoes a Start that failed: closes the pipes, releases the threads
  // without `launched` and joins them.
  void abandon();
  // Body of the relay thread, and its loop over the two pipes. Once told
  // the engine has exited, the loop first relays what the pipes hold (for
  // at most a bounded number of rounds) and then fires `drained`, so the
  // exit notice comes after the engine's last line. It closes each pipe at
  // its end or read failure (neither is reported), so an ended launch holds
  // no descriptor until it is joined.
  void runRelay();
  void relayStreams();
  // Body of the watcher thread, and the reaping: waits for the exit without
  // reaping (the zombie keeps the PID while a racing Stop may signal it),
  // then reaps under the write mode of reapGate.
  void runWatcher();
  ExitRecord reap() EXCLUDES(reapGate);
  // Ends the rest of the child's group, the child being a zombie, and
  // notes in *end what was left and how it ended.
  void endGroup(ExitRecord* end);
  // Waits up to `wait` for the group to hold nothing but the zombie child;
  // returns how many others are still there then (-1: cannot tell).
  int waitGroupEmpty(std::chrono::milliseconds wait);

  Owner& owner;
  // Read end of the owner's wake pipe, polled (never drained) by the relay.
  const int stopFd;
  const std::string engine;
  const std::string config;
  // The engine's private config, if it has one: touched by Start, then by
  // the watcher alone, which lets go of it after the reap.
  std::shared_ptr<const ConfigCopy> configCopy;
  pid_t childPid = 0;
  int64_t startedAtUnix = 0;
  uint64_t startStamp = 0;
  const StopTimeouts groupGraces;
  // The helper's read ends of the engine's stdout and stderr pipes, read
  // and then closed by the relay alone (-1 once closed).
  platform::UniqueFd outRead;
  platform::UniqueFd errRead;
  // The watcher wakes it once the engine has exited; the relay polls it
  // until it fires `drained`, after which the watcher closes it.
  platform::WakePipe exitWake;
  // Fired by the relay once it has relayed what the pipes held at the
  // engine's exit, or when it ends, whichever comes first.
  base::Notification drained;
  // Fired by the watcher once the owner's launchEnded has returned.
  base::Notification exited;
  // Fired by Go, or by abandon; the threads wait for it before doing
  // anything. `launched` is written before the firing and read after it:
  // false means the launch failed and the threads just end.
  base::Notification go;
  bool launched = false;
  // Pins the PID: signals go out under the read mode, the watcher reaps
  // under the write mode.
  base::RWLock reapGate;
  bool reaped GUARDED_BY(reapGate) = false;
  // Set by a Stop signal, under reapGate's read mode, before it goes; read
  // by the watcher once it has reaped (write mode), so a stop signal sent
  // before the reap is always seen.
  std::atomic<bool> stopRequested{false};
  // The last signal sent to the group (by Stop or by the watcher): what
  // ended the rest of the group, once it has gone.
  std::atomic<int> lastGroupSignal{0};
  // Last, so that they are joined before anything they use is destroyed.
  platform::Thread relay;
  platform::Thread watcher;
};

}  // namespace quorvel::process
