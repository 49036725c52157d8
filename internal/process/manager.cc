#include "internal/process/manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/pipe.h"
#include "internal/platform/signals.h"
#include "internal/platform/spawn.h"
#include "internal/platform/thread.h"
#include "internal/process/line_splitter.h"
#include "internal/process/statefile.h"

namespace quorvel::process {

namespace {

// Bytes the relay asks for per read of a stream.
constexpr size_t kReadChunk = 64 * 1024;
// Once the engine has exited, rounds of reads the relay spends at most on
// what its pipes still hold before the exit notice may go out: bounded, as
// a descendant of the engine may keep writing.
constexpr int kDrainRounds = 16;
// Stacks of a launch's threads: neither recurses nor holds much.
constexpr size_t kRelayStackBytes = 256 << 10;
constexpr size_t kWatcherStackBytes = 64 << 10;

// The lines of one round of reads. A line that lies whole in a read buffer
// is kept as a view into it (the buffers stay put until the batch has been
// handed over); one the splitter had to piece together is copied.
class Batch {
 public:
  void Add(LogLevel level, std::string_view text, std::string_view buffer) {
    if (text.data() >= buffer.data() &&
        text.data() + text.size() <= buffer.data() + buffer.size()) {
      entries.push_back({level, text.data(), 0, text.size()});
    } else {
      entries.push_back({level, nullptr, copies.size(), text.size()});
      copies.append(text);
    }
  }
  bool empty() const { return entries.empty(); }
  std::span<const LogLine> Lines() {
    lines.clear();
    for (const Entry& e : entries) {
      const char* at = e.data != nullptr ? e.data : copies.data() + e.offset;
      lines.push_back({e.level, std::string_view(at, e.size)});
    }
    return lines;
  }
  void Clear() {
    entries.clear();
    copies.clear();
  }

 private:
  struct Entry {
    LogLevel level;
    const char* data;  // in a read buffer, or null: at offset in `copies`
    size_t offset;
    size_t size;
  };
  std::vector<Entry> entries;
  std::string copies;
  std::vector<LogLine> lines;
};

}  // namespace

struct Manager::Launch {
  // The engine's PID (and group ID); set before `go` fires, then fixed.
  pid_t pid = 0;
  // What Details() reports while the launch runs; set when it is published.
  std::string enginePath;
  std::string configPath;
  int64_t startedAt = 0;
  // The helper's read ends of the engine's stdout and stderr pipes, read
  // and then closed by the relay alone (-1 once closed); Start closes them
  // itself only when the launch fails, before `go` fires.
  platform::UniqueFd outRead;
  platform::UniqueFd errRead;
  // Read end of the Manager's relayStop, polled (never drained) by the
  // relay; the Manager outlives the relay.
  int stopFd = -1;
  // The watcher wakes it once the engine has exited; the relay polls it
  // until it fires `drained`, after which the watcher closes it.
  platform::WakePipe exitWake;
  // Fired by the relay once it has relayed what the pipes held at the
  // engine's exit, or when it ends, whichever comes first.
  base::Notification drained;
  // The launch's exit signal (stopChan while it is current).
  std::shared_ptr<base::Notification> exited =
      std::make_shared<base::Notification>();
  // Fired by Start once it has settled this launch; the threads wait for it
  // before doing anything. `launched` is written before the firing and read
  // after it: false means the launch failed and the threads just end.
  base::Notification go;
  bool launched = false;
  // Pins the PID: signals go out under the read mode, the watcher reaps
  // under the write mode, so no signal can reach a process that got the
  // PID after the engine was reaped.
  base::RWLock reapGate;
  bool reaped GUARDED_BY(reapGate) = false;
  // Set by Stop, under reapGate's read mode, before it signals; read by the
  // watcher once it has reaped (write mode), so a stop signal sent before
  // the reap is always seen.
  std::atomic<bool> stopRequested{false};
  platform::Thread relay;
  platform::Thread watcher;
  // Threads of this launch not yet finished; 0 means joining is immediate.
  std::atomic<int> threadsLeft{0};
};

std::unique_ptr<Manager> NewManager(std::string statePath,
                                    StopTimeouts timeouts,
                                    GroupSignaller signaller,
                                    Launcher launcher) {
  return std::make_unique<Manager>(std::move(statePath), timeouts,
                                   std::move(signaller), std::move(launcher));
}

Manager::Manager(std::string path, StopTimeouts stopTimeouts,
                 GroupSignaller signaller, Launcher launcher)
    : statePath(std::move(path)),
      timeouts(stopTimeouts),
      signalGroup(signaller ? std::move(signaller) : platform::SignalGroup),
      launchEngine(launcher ? std::move(launcher) : platform::Spawn) {
  if (auto wake = platform::WakePipe::Make(); wake.ok()) {
    relayStop = std::move(wake.value());
  }
}

Manager::~Manager() {
  std::shared_ptr<Launch> current;
  std::vector<std::shared_ptr<Launch>> all;
  {
    base::WriterLock l(mu);
    if (running) current = cmd;
    // Every relay stops; the pipe is never drained, so it stays woken.
    if (relayStop.readFd() >= 0) relayStop.Wake();
  }
  // Straight to the platform: an injected signaller may be one that fails.
  if (current) (void)signalLaunch(*current, SIGKILL, platform::SignalGroup);
  {
    base::WriterLock l(mu);
    all.swap(launches);
  }
  for (auto& launch : all) {
    launch->relay.Join();
    launch->watcher.Join();
  }
}

void Manager::SetLogCallback(LogCallback callback) {
  if (!callback) {
    SetLogBatchCallback(nullptr);
    return;
  }
  SetLogBatchCallback(
      [cb = std::move(callback)](std::span<const LogLine> batch) {
        for (const LogLine& line : batch) {
          cb(std::string(LevelName(line.level)), std::string(line.message));
        }
      });
}

void Manager::SetLogBatchCallback(LogBatchCallback callback) {
  std::shared_ptr<const LogBatchCallback> next;
  if (callback) {
    next = std::make_shared<const LogBatchCallback>(std::move(callback));
  }
  {
    base::WriterLock l(mu);
    next.swap(logCallback);
  }
  // The previous callback is released here, outside the lock.
}

void Manager::SetExitObserver(ExitObserver observer) {
  std::shared_ptr<const ExitObserver> next;
  if (observer) {
    next = std::make_shared<const ExitObserver>(std::move(observer));
  }
  {
    base::WriterLock l(mu);
    next.swap(exitObserver);
  }
}

std::shared_ptr<const LogBatchCallback> Manager::currentCallback() {
  base::ReaderLock l(mu);
  return logCallback;
}

void Manager::notify(LogLevel level, std::string_view message) {
  if (auto cb = currentCallback()) {
    const LogLine line{level, message};
    (*cb)({&line, 1});
  }
}

void Manager::joinFinished() {
  std::vector<std::shared_ptr<Launch>> done;
  {
    base::WriterLock l(mu);
    for (auto it = launches.begin(); it != launches.end();) {
      if ((*it)->threadsLeft.load(std::memory_order_acquire) == 0) {
        done.push_back(std::move(*it));
        it = launches.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& launch : done) {
    launch->relay.Join();
    launch->watcher.Join();
  }
}

base::Error Manager::startThreads(const std::shared_ptr<Launch>& launch) {
  Launch& l = *launch;
  l.threadsLeft.fetch_add(1);
  auto relay =
      platform::Thread::Start(kRelayStackBytes, [this, &l] { readOutput(l); });
  if (!relay.ok()) {
    l.threadsLeft.fetch_sub(1);
    return base::Error::Wrap("create thread", relay.error());
  }
  l.relay = std::move(relay.value());
  l.threadsLeft.fetch_add(1);
  auto watcher = platform::Thread::Start(kWatcherStackBytes,
                                         [this, &l] { monitorProcess(l); });
  if (!watcher.ok()) {
    l.threadsLeft.fetch_sub(1);
    return base::Error::Wrap("create thread", watcher.error());
  }
  l.watcher = std::move(watcher.value());
  return base::Error();
}

base::Result<int64_t> Manager::Start(const std::string& enginePath,
                                     const std::string& configPath) {
  joinFinished();
  // Reserve the launch under the lock; a Start already under way is waited
  // for, and then reported on like a running engine.
  int stopFd = -1;
  for (;;) {
    std::shared_ptr<base::Notification> settled;
    {
      base::WriterLock l(mu);
      if (shuttingDown) return base::Error::Msg("helper is shutting down");
      if (running) {
        return base::Error::Msg("tarnix is already running with PID " +
                                std::to_string(pid));
      }
      if (!launching) {
        if (relayStop.readFd() < 0) {
          auto wake = platform::WakePipe::Make();
          if (!wake.ok()) {
            return base::Error::Wrap("failed to start tarnix", wake.error());
          }
          relayStop = std::move(wake.value());
        }
        stopFd = relayStop.readFd();
        launching = true;
        break;
      }
      if (!launchSettled) {
        launchSettled = std::make_shared<base::Notification>();
      }
      settled = launchSettled;
    }
    settled->Wait();
  }

  // Everything up to the launch runs without the lock. The pipes come
  // first: while descriptors run out, a launch fails before anything else
  // has been made.
  std::shared_ptr<Launch> launch;
  base::Error launchErr = [&]() -> base::Error {
    // Only a path that does not exist fails here; any other outcome of the
    // query (a permission problem, say) is left to the launch.
    if (platform::StatPath(enginePath).IsNotFound()) {
      return base::Error::Msg("tarnix binary not found: " + enginePath, ENOENT);
    }
    if (platform::StatPath(configPath).IsNotFound()) {
      return base::Error::Msg("config file not found: " + configPath, ENOENT);
    }
    auto out = platform::MakePipe();
    if (!out.ok()) {
      return base::Error::Wrap("failed to get stdout pipe", out.error());
    }
    auto err = platform::MakePipe();
    if (!err.ok()) {
      return base::Error::Wrap("failed to get stderr pipe", err.error());
    }
    auto wake = platform::WakePipe::Make();
    if (!wake.ok()) {
      return base::Error::Wrap("failed to start tarnix", wake.error());
    }
    launch = std::make_shared<Launch>();
    launch->stopFd = stopFd;
    launch->outRead = std::move(out->readEnd);
    launch->errRead = std::move(err->readEnd);
    launch->exitWake = std::move(wake.value());
    // The threads exist before the engine does, so nothing can fail once
    // it runs. Until `go` fires they touch nothing.
    if (base::Error e = startThreads(launch); !e.ok()) {
      return base::Error::Wrap("failed to start tarnix", e);
    }
    platform::SpawnRequest req;
    req.program = enginePath;
    req.argv = {enginePath, "run", "--disable-color", "-c", configPath};
    req.newProcessGroup = true;
    req.stdoutFd = out->writeEnd.get();
    req.stderrFd = err->writeEnd.get();
    auto spawned = launchEngine(req);
    // Our copies of the write ends go when `out` and `err` do, or the relay
    // would never see the end.
    if (!spawned.ok()) {
      return base::Error::Wrap("failed to start tarnix", spawned.error());
    }
    launch->pid = *spawned;
    return base::Error();
  }();
  if (launch) {
    if (launchErr.ok()) {
      launch->launched = true;
    } else {
      launch->outRead.Reset();
      launch->errRead.Reset();
    }
  }

  // Publish.
  int64_t started = 0;
  std::shared_ptr<base::Notification> settled;
  {
    base::WriterLock l(mu);
    if (launch) launches.push_back(launch);  // joined later, never under mu
    launching = false;
    settled = std::move(launchSettled);
    if (launchErr.ok()) {
      cmd = launch;
      pid = launch->pid;
      running = true;
      stopChan = launch->exited;
      const int64_t startedAt =
          std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count();
      launch->enginePath = enginePath;
      launch->configPath = configPath;
      launch->startedAt = startedAt;
      writeStateFile(statePath, pid, pid, enginePath, startedAt);
      started = pid;
    }
  }
  if (settled) settled->Notify();
  if (launch) launch->go.Notify();  // not `launched`: the threads just end
  if (!launchErr.ok()) return launchErr;
  return started;
}

void Manager::Shutdown() {
  std::shared_ptr<base::Notification> settled;
  {
    base::WriterLock l(mu);
    shuttingDown = true;
    if (!launching) return;
    if (!launchSettled) {
      launchSettled = std::make_shared<base::Notification>();
    }
    settled = launchSettled;
  }
  settled->Wait();
}

base::Error Manager::signalLaunch(Launch& launch, int sig,
                                  const GroupSignaller& how, bool byStop) {
  base::ReaderLock g(launch.reapGate);
  if (launch.reaped) return base::Error::FromErrno("", ESRCH);
  if (byStop) launch.stopRequested.store(true);
  return how(launch.pid, sig);
}

base::Error Manager::Stop() {
  std::shared_ptr<Launch> launch;
  std::shared_ptr<base::Notification> exited;
  int64_t target = 0;
  {
    base::WriterLock l(mu);
    if (!running || !cmd) return base::Error();
    launch = cmd;
    exited = stopChan;
    target = pid;
  }
  base::Error err = signalLaunch(*launch, SIGTERM, signalGroup, true);
  if (!err.ok()) {
    if (err.IsNoSuchProcess()) return base::Error();
    return base::Error::Wrap("failed to send SIGTERM", err);
  }
  if (exited->WaitFor(timeouts.afterTerm)) return base::Error();
  notify(LogLevel::kWarn, "tarnix process " + std::to_string(target) +
                              " didn't exit gracefully, forcing with SIGKILL");
  err = signalLaunch(*launch, SIGKILL, signalGroup, true);
  if (!err.ok() && !err.IsNoSuchProcess()) {
    return base::Error::Wrap("failed to kill tarnix", err);
  }
  if (exited->WaitFor(timeouts.afterKill)) return base::Error();
  return base::Error::Msg("failed to stop tarnix after SIGKILL");
}

bool Manager::IsRunning() {
  base::ReaderLock l(mu);
  return running;
}

EngineDetails Manager::Details() {
  base::ReaderLock l(mu);
  EngineDetails d;
  d.lastExit = lastExit;
  if (!running || !cmd) {
    d.status = EngineStatus{false, 0, "stopped"};
    return d;
  }
  d.status = EngineStatus{true, pid, "running"};
  d.enginePath = cmd->enginePath;
  d.configPath = cmd->configPath;
  d.startedAt = cmd->startedAt;
  return d;
}

EngineStatus Manager::Status() {
  base::ReaderLock l(mu);
  if (!running) return EngineStatus{false, 0, "stopped"};
  return EngineStatus{true, pid, "running"};
}

void Manager::readOutput(Launch& launch) {
  launch.go.Wait();
  if (launch.launched) {
    struct Stream {
      platform::UniqueFd& fd;
      LogLevel level;
      LineSplitter lines;
      std::unique_ptr<char[]> buf;
      std::string_view got;  // the last read, until its batch is handed over
    };
    Stream streams[2] = {{launch.outRead,
                          LogLevel::kInfo,
                          {},
                          std::make_unique<char[]>(kReadChunk),
                          {}},
                         {launch.errRead,
                          LogLevel::kError,
                          {},
                          std::make_unique<char[]>(kReadChunk),
                          {}}};
    Batch batch;
    int exitFd = launch.exitWake.readFd();
    // -1 while the engine runs; then the rounds left for what the pipes
    // held at its exit.
    int drainRounds = -1;
    auto drained = [&] {
      launch.drained.Notify();  // the watcher closes exitWake from now on
      exitFd = -1;
      drainRounds = -1;
    };
    while (streams[0].fd.valid() || streams[1].fd.valid()) {
      struct pollfd fds[4] = {{launch.stopFd, POLLIN, 0},
                              {exitFd, POLLIN, 0},
                              {streams[0].fd.get(), POLLIN, 0},
                              {streams[1].fd.get(), POLLIN, 0}};
      int r = ::poll(fds, 4, drainRounds >= 0 ? 0 : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;  // the Manager is going away
      if (r == 0 && drainRounds >= 0) {
        drained();  // nothing left from before the exit
        continue;
      }
      if (fds[1].revents != 0) {
        drainRounds = kDrainRounds;
        exitFd = -1;  // seen: not polled again
      }
      for (int i = 0; i < 2; i++) {
        Stream& s = streams[i];
        if (fds[2 + i].revents == 0) continue;
        ssize_t n;
        do {
          n = ::read(s.fd.get(), s.buf.get(), kReadChunk);
        } while (n < 0 && errno == EINTR);
        auto add = [&](std::string_view line) {
          batch.Add(s.level, line, s.got);
        };
        if (n > 0) {
          s.got = std::string_view(s.buf.get(), static_cast<size_t>(n));
          s.lines.Feed(s.got, add);
        } else {
          // End of stream or a read failure: neither is reported.
          s.got = {};
          s.lines.Finish(add);
          s.fd.Reset();
        }
      }
      if (!batch.empty()) {
        if (auto cb = currentCallback()) (*cb)(batch.Lines());
        batch.Clear();
      }
      if (drainRounds > 0 && --drainRounds == 0) drained();
    }
    streams[0].fd.Reset();
    streams[1].fd.Reset();
  }
  launch.drained.Notify();
  launch.threadsLeft.fetch_sub(1, std::memory_order_release);
}

void Manager::monitorProcess(Launch& launch) {
  launch.go.Wait();
  if (launch.launched) {
    // Wait without reaping first: until Reap the zombie keeps the PID, so
    // a Stop racing with the exit signals nothing else.
    (void)platform::WaitExited(launch.pid);
    ExitRecord end;
    end.pid = launch.pid;
    {
      base::WriterLock g(launch.reapGate);
      auto status = platform::Reap(launch.pid);
      launch.reaped = true;
      end.stopRequested = launch.stopRequested.load();
      if (status.ok() && WIFEXITED(*status))
        end.exitCode = WEXITSTATUS(*status);
      if (status.ok() && WIFSIGNALED(*status)) end.signal = WTERMSIG(*status);
    }
    end.endedAt = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Told before the reset, so a Stop that waits for this exit returns
    // only after the observer has heard of it.
    std::shared_ptr<const ExitObserver> observer;
    {
      base::ReaderLock l(mu);
      observer = exitObserver;
    }
    if (observer) (*observer)(end);
    {
      base::WriterLock l(mu);
      if (cmd.get() == &launch) {
        running = false;
        pid = 0;
        cmd.reset();
      }
      lastExit = end;
      launch.exited->Notify();
      // Still under the lock: a later launch writes its record only after
      // this removal, so the removal never deletes that record.
      removeStateFile(statePath);
    }
    // What the engine wrote before its exit goes out first.
    launch.exitWake.Wake();
    launch.drained.Wait();
    launch.exitWake = platform::WakePipe();
    notify(LogLevel::kInfo, "tarnix process exited");
  }
  launch.threadsLeft.fetch_sub(1, std::memory_order_release);
}

}  // namespace quorvel::process
