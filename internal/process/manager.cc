#include "internal/process/manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/platform/files.h"
#include "internal/platform/pipe.h"
#include "internal/platform/signals.h"
#include "internal/platform/spawn.h"
#include "internal/process/line_splitter.h"
#include "internal/process/statefile.h"

namespace quorvel::process {

namespace {

// Bytes a relay asks for per read.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

struct Manager::Launch {
  // The engine's PID (and group ID); set before `go` fires, then fixed.
  pid_t pid = 0;
  // What Details() reports while the launch runs; set with `pid`.
  std::string enginePath;
  std::string configPath;
  int64_t startedAt = 0;
  // The helper's read ends of the engine's stdout and stderr pipes. Each is
  // read and then closed by its own relay alone (-1 once closed); Start
  // closes them itself only when the launch fails, before `go` fires.
  platform::UniqueFd outRead;
  platform::UniqueFd errRead;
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
  std::thread outRelay;
  std::thread errRelay;
  std::thread watcher;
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

Manager::Manager(std::string statePath, StopTimeouts timeouts,
                 GroupSignaller signaller, Launcher launcher)
    : statePath(std::move(statePath)),
      timeouts(timeouts),
      signalGroup(signaller ? std::move(signaller) : platform::SignalGroup),
      launchEngine(launcher ? std::move(launcher) : platform::Spawn) {
  if (auto wake = platform::MakePipe(); wake.ok()) {
    wakeRead = std::move(wake->readEnd);
    wakeWrite = std::move(wake->writeEnd);
  }
}

Manager::~Manager() {
  std::shared_ptr<Launch> current;
  std::vector<std::shared_ptr<Launch>> all;
  int wakeFd = -1;
  {
    base::WriterLock l(mu);
    if (running) current = cmd;
    wakeFd = wakeWrite.get();
  }
  // Straight to the platform: an injected signaller may be one that fails.
  if (current) (void)signalLaunch(*current, SIGKILL, platform::SignalGroup);
  if (wakeFd >= 0) {
    char b = 0;
    while (::write(wakeFd, &b, 1) < 0 && errno == EINTR) {
    }
  }
  {
    base::WriterLock l(mu);
    all.swap(launches);
  }
  for (auto& launch : all) {
    for (std::thread* t :
         {&launch->outRelay, &launch->errRelay, &launch->watcher}) {
      if (t->joinable()) t->join();
    }
  }
}

void Manager::SetLogCallback(LogCallback callback) {
  std::shared_ptr<const LogCallback> next;
  if (callback) next = std::make_shared<const LogCallback>(std::move(callback));
  {
    base::WriterLock l(mu);
    next.swap(logCallback);
    callbackVersion.fetch_add(1, std::memory_order_release);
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

std::shared_ptr<const LogCallback> Manager::currentCallback() {
  base::ReaderLock l(mu);
  return logCallback;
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
    for (std::thread* t :
         {&launch->outRelay, &launch->errRelay, &launch->watcher}) {
      if (t->joinable()) t->join();
    }
  }
}

base::Error Manager::startThreads(const std::shared_ptr<Launch>& launch,
                                  int wakeFd) {
  Launch& l = *launch;
  try {
    l.threadsLeft.fetch_add(1);
    l.outRelay = std::thread(&Manager::readOutput, this, std::ref(l),
                             std::ref(l.outRead), wakeFd, "stdout");
    l.threadsLeft.fetch_add(1);
    l.errRelay = std::thread(&Manager::readOutput, this, std::ref(l),
                             std::ref(l.errRead), wakeFd, "stderr");
    l.threadsLeft.fetch_add(1);
    l.watcher = std::thread(&Manager::monitorProcess, this, std::ref(l));
  } catch (const std::system_error& e) {
    l.threadsLeft.fetch_sub(1);  // the one that failed to start
    return base::Error::FromErrno("create thread", e.code().value());
  }
  return base::Error();
}

base::Result<int64_t> Manager::Start(const std::string& enginePath,
                                     const std::string& configPath) {
  joinFinished();
  base::WriterLock l(mu);
  if (running) {
    return base::Error::Msg("tarnix is already running with PID " +
                            std::to_string(pid));
  }
  // Only a path that does not exist fails here; any other outcome of the
  // query (a permission problem, say) is left to the launch.
  if (platform::StatPath(enginePath).IsNotFound()) {
    return base::Error::Msg("tarnix binary not found: " + enginePath, ENOENT);
  }
  if (platform::StatPath(configPath).IsNotFound()) {
    return base::Error::Msg("config file not found: " + configPath, ENOENT);
  }
  platform::SpawnRequest req;
  req.program = enginePath;
  req.argv = {enginePath, "run", "--disable-color", "-c", configPath};
  req.newProcessGroup = true;

  auto out = platform::MakePipe();
  if (!out.ok()) {
    return base::Error::Wrap("failed to get stdout pipe", out.error());
  }
  auto err = platform::MakePipe();
  if (!err.ok()) {
    return base::Error::Wrap("failed to get stderr pipe", err.error());
  }
  if (!wakeRead.valid()) {
    auto wake = platform::MakePipe();
    if (!wake.ok()) {
      return base::Error::Wrap("failed to start tarnix", wake.error());
    }
    wakeRead = std::move(wake->readEnd);
    wakeWrite = std::move(wake->writeEnd);
  }

  auto launch = std::make_shared<Launch>();
  launch->outRead = std::move(out->readEnd);
  launch->errRead = std::move(err->readEnd);
  // The threads exist before the engine does, so nothing can fail once it
  // runs. Until `go` fires they touch nothing.
  base::Error launchErr = startThreads(launch, wakeRead.get());
  launches.push_back(launch);  // joined later, never under mu
  pid_t child = 0;
  if (launchErr.ok()) {
    req.stdoutFd = out->writeEnd.get();
    req.stderrFd = err->writeEnd.get();
    auto spawned = launchEngine(req);
    if (spawned.ok()) {
      child = *spawned;
    } else {
      launchErr = spawned.error();
    }
  }
  // Our copies of the write ends must go, or the relays never see the end.
  out->writeEnd.Reset();
  err->writeEnd.Reset();
  if (!launchErr.ok()) {
    launch->outRead.Reset();
    launch->errRead.Reset();
    launch->go.Notify();  // launched stays false: the threads end at once
    return base::Error::Wrap("failed to start tarnix", launchErr);
  }

  const int64_t startedAt =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  launch->pid = child;
  launch->enginePath = enginePath;
  launch->configPath = configPath;
  launch->startedAt = startedAt;
  launch->launched = true;
  cmd = launch;
  pid = child;
  running = true;
  stopChan = launch->exited;
  writeStateFile(statePath, pid, pid, enginePath, startedAt);
  launch->go.Notify();
  return pid;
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
  if (auto cb = currentCallback()) {
    (*cb)("warn", "tarnix process " + std::to_string(target) +
                      " didn't exit gracefully, forcing with SIGKILL");
  }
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

EngineStatus Manager::Status() {
  base::ReaderLock l(mu);
  if (!running) return EngineStatus{false, 0, "stopped"};
  return EngineStatus{true, pid, "running"};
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

void Manager::readOutput(Launch& launch, platform::UniqueFd& stream, int wakeFd,
                         std::string_view label) {
  launch.go.Wait();
  if (launch.launched) {
    const std::string level = label == "stderr" ? "error" : "info";
    // The callback as last fetched, and the version it was fetched at. A
    // line re-fetches under the read lock only when SetLogCallback has run
    // since, so each line still goes to the callback set at that moment.
    std::shared_ptr<const LogCallback> cb;
    uint64_t cbVersion = 0;
    auto deliver = [&](std::string_view line) {
      uint64_t v = callbackVersion.load(std::memory_order_acquire);
      if (v != cbVersion) {
        base::ReaderLock l(mu);
        cb = logCallback;
        cbVersion = callbackVersion.load(std::memory_order_relaxed);
      }
      if (cb) (*cb)(level, std::string(line));
    };
    LineSplitter splitter;
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    while (true) {
      struct pollfd fds[2] = {{stream.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;  // the Manager is going away
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(stream.get(), buf.get(), kReadChunk);
      if (n > 0) {
        splitter.Feed(std::string_view(buf.get(), static_cast<size_t>(n)),
                      deliver);
      } else if (n == 0 || errno != EINTR) {
        break;  // end of stream or a read failure: neither is reported
      }
    }
    splitter.Finish(deliver);
    stream.Reset();
  }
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
    if (auto cb = currentCallback()) (*cb)("info", "tarnix process exited");
  }
  launch.threadsLeft.fetch_sub(1, std::memory_order_release);
}

}  // namespace quorvel::process
