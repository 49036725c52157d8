#include "internal/process/manager.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/signals.h"
#include "internal/platform/spawn.h"
#include "internal/process/statefile.h"

namespace quorvel::process {

namespace {

// Only a path that does not exist fails here; any other outcome of the
// query (a permission problem, say) is left to the launch. A config that
// was read already (a private copy's) is not looked at again.
base::Error checkPaths(const std::string& enginePath,
                       const std::string& configPath, bool configRead) {
  if (platform::StatPath(enginePath).IsNotFound()) {
    return base::Error::Msg("tarnix binary not found: " + enginePath, ENOENT);
  }
  if (!configRead && platform::StatPath(configPath).IsNotFound()) {
    return base::Error::Msg("config file not found: " + configPath, ENOENT);
  }
  return base::Error();
}

// The function, shared so that callers hold it by reference count; null
// when it is empty.
template <typename F>
std::shared_ptr<const F> shareIfSet(F f) {
  if (!f) return nullptr;
  return std::make_shared<const F>(std::move(f));
}

// The time of a restart event, on both of the schedule's clocks.
RestartSchedule::Now now() {
  return {std::chrono::steady_clock::now(),
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count()};
}

// Stack of the restart timer: it launches, as a Start does.
constexpr size_t kTimerStackBytes = 256 << 10;

}  // namespace

bool IsAlreadyRunning(const base::Error& err) {
  return !err.ok() && err.code() == EBUSY;
}

std::unique_ptr<Manager> NewManager(std::string statePath,
                                    StopTimeouts timeouts,
                                    GroupSignaller signaller,
                                    std::shared_ptr<const EngineGate> gate,
                                    RestartTimings restartTimings,
                                    EngineObservers observers) {
  return std::make_unique<Manager>(std::move(statePath), timeouts,
                                   std::move(signaller), std::move(gate),
                                   restartTimings, std::move(observers));
}

Manager::Manager(std::string path, StopTimeouts stopTimeouts,
                 GroupSignaller signaller,
                 std::shared_ptr<const EngineGate> engineGate,
                 RestartTimings timings, EngineObservers told)
    : restarts(timings),
      statePath(std::move(path)),
      timeouts(stopTimeouts),
      signalGroup(signaller ? std::move(signaller) : platform::SignalGroup),
      gate(engineGate ? std::move(engineGate) : OpenEngineGate()),
      observers(std::move(told)),
      restartTimer(kTimerStackBytes, [this] { restartDue(); }) {
  if (auto wake = platform::WakePipe::Make(); wake.ok()) {
    relayStop = std::move(wake.value());
  }
}

Manager::~Manager() {
  // No restart from now on; a restart launch under way is published before
  // the timer's thread returns, so the engine it made is `current` below.
  std::shared_ptr<const RestartPlan> released;
  {
    base::WriterLock l(mu);
    shuttingDown = true;
    released = endRestartsLocked();
  }
  restartTimer.Stop();
  std::shared_ptr<Launch> running;
  {
    base::WriterLock l(mu);
    running = current;
    // Every relay stops; the pipe is never drained, so it stays woken.
    if (relayStop.readFd() >= 0) relayStop.Wake();
  }
  // Straight to the platform: an injected signaller may be one that fails.
  if (running) (void)running->Signal(SIGKILL, platform::SignalGroup);
  std::vector<std::shared_ptr<Launch>> all;
  {
    base::WriterLock l(mu);
    all.swap(launches);
  }
  for (auto& launch : all) launch->Join();
}

void Manager::SetLogCallback(LogBatchCallback callback) {
  auto next = shareIfSet(std::move(callback));
  {
    base::WriterLock l(mu);
    next.swap(logCallback);
  }
  // The previous callback is released here, outside the lock.
}

void Manager::logRestart(std::string_view line) {
  if (observers.restart) observers.restart(line);
}

void Manager::relayBatch(std::span<const LogLine> batch) {
  std::shared_ptr<const LogBatchCallback> cb;
  {
    base::ReaderLock l(mu);
    cb = logCallback;
  }
  if (cb) (*cb)(batch);
}

void Manager::notify(LogLevel level, std::string_view message) {
  const LogLine line{level, message};
  relayBatch({&line, 1});
}

void Manager::launchEnded(Launch& launch, const ExitRecord& end) {
  // Told before the reset, so a Stop that waits for this exit returns only
  // after the observer has heard of it.
  if (observers.exit) observers.exit(end);
  std::shared_ptr<const RestartPlan> released;  // let go after the lock
  base::WriterLock l(mu);
  const bool watched = current.get() == &launch &&
                       restarts.state() == RestartSchedule::State::kWatching;
  if (current.get() == &launch) current.reset();
  lastExit = end;
  // Still under the lock: a later launch writes its record only after this
  // removal, so the removal never deletes that record.
  removeStateFile(statePath);
  if (!watched) return;
  if (shuttingDown) {
    released = endRestartsLocked();
    return;
  }
  std::optional<RestartSchedule::Notice> notice = restarts.Ended(end, now());
  released = planIfOverLocked();
  if (notice) {
    restartNotice = RestartNotice{
        &launch, std::move(*notice),
        "pid " + std::to_string(end.pid) + " " + DescribeEnd(end)};
  }
}

void Manager::launchAnnounced(Launch& launch) {
  std::optional<RestartNotice> notice;
  {
    base::WriterLock l(mu);
    if (!restartNotice || restartNotice->after != &launch) return;
    notice.swap(restartNotice);
  }
  announce(*notice);
}

std::shared_ptr<const Manager::RestartPlan> Manager::endRestartsLocked() {
  restarts.End();
  restartNotice.reset();
  return std::move(restartPlan);
}

std::shared_ptr<const Manager::RestartPlan> Manager::planIfOverLocked() {
  if (restarts.active()) return nullptr;
  return std::move(restartPlan);
}

void Manager::announce(const RestartNotice& notice) {
  const std::string& text = notice.notice.text;
  notify(notice.notice.level, text);
  logRestart(notice.how.empty() ? text : text + " (" + notice.how + ")");
  std::optional<std::chrono::steady_clock::time_point> due;
  {
    base::ReaderLock l(mu);
    due = restarts.due();
  }
  // Armed only now, so the new engine's lines come after the notice. A
  // Stop or Start meanwhile has ended the wait, and a timer that fires for
  // nothing does nothing.
  if (!due || restartTimer.Arm(*due)) return;
  bool gaveUp = false;
  std::shared_ptr<const RestartPlan> released;
  {
    base::WriterLock l(mu);
    gaveUp = restarts.GiveUp();
    released = planIfOverLocked();
    restartNotice.reset();
  }
  if (!gaveUp) return;
  notify(LogLevel::kError, "Not restarting tarnix: no timer thread");
  logRestart("Not restarting tarnix: no timer thread");
}

void Manager::restartDue() {
  joinFinished();
  std::shared_ptr<const RestartPlan> plan;
  base::Result<int> stopFd = base::Error::Msg("unset");
  {
    base::WriterLock l(mu);
    if (shuttingDown || current || launching) return;
    // Dropped, or moved by a later failure: nothing to do now.
    if (!restarts.TakeDue(std::chrono::steady_clock::now())) return;
    plan = restartPlan;
    stopFd = reserveLocked();
    restartUnderWay = stopFd.ok();
  }
  if (!stopFd.ok()) return restartFailed(plan, stopFd.error());
  // Approved afresh, as for any launch: a package update may have moved
  // what the path names, and the rules decide again.
  base::Result<ApprovedEngine> engine = gate->Approve(plan->enginePath);
  base::Result<std::shared_ptr<Launch>> launch = base::Error::Msg("unset");
  if (engine.ok()) {
    std::shared_ptr<const ConfigCopy> copy = plan->configCopy;
    launch =
        launchChecked(*stopFd, *engine, plan->configPath, std::nullopt, &copy);
  } else {
    launch = engine.error();
  }
  publish(launch.ok() ? *launch : nullptr, std::nullopt);
  if (launch.ok()) {
    (*launch)->Go();
    logRestart("Restarted tarnix: pid " + std::to_string((*launch)->pid()));
    return;
  }
  restartFailed(plan, launch.error());
}

void Manager::restartFailed(const std::shared_ptr<const RestartPlan>& plan,
                            const base::Error& why) {
  std::optional<RestartSchedule::Notice> notice;
  std::shared_ptr<const RestartPlan> released;
  {
    base::WriterLock l(mu);
    // A Stop or Start meanwhile has ended these restarts.
    if (restartPlan == plan) {
      notice = restarts.LaunchFailed(now());
      released = planIfOverLocked();
    }
  }
  if (!notice) return;
  const std::string failed = "Failed to restart tarnix: " + why.message();
  notify(LogLevel::kError, failed);
  logRestart(failed);
  announce(RestartNotice{nullptr, std::move(*notice), {}});
}

void Manager::joinFinished() {
  std::vector<std::shared_ptr<Launch>> done;
  {
    base::WriterLock l(mu);
    for (auto it = launches.begin(); it != launches.end();) {
      if ((*it)->Finished()) {
        done.push_back(std::move(*it));
        it = launches.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& launch : done) launch->Join();
}

base::Result<ApprovedEngine> Manager::Approve(const std::string& named) const {
  return gate->Approve(named);
}

base::Result<int64_t> Manager::Start(const std::string& enginePath,
                                     const std::string& configPath,
                                     std::optional<std::string> privateConfig,
                                     RestartOptions restartOptions) {
  auto engine = gate->Approve(enginePath);
  if (!engine.ok()) return engine.error();
  return Start(*engine, configPath, std::move(privateConfig), restartOptions);
}

base::Result<int64_t> Manager::Start(const ApprovedEngine& engine,
                                     const std::string& configPath,
                                     std::optional<std::string> privateConfig,
                                     RestartOptions restartOptions) {
  joinFinished();
  std::shared_ptr<const RestartPlan> released;
  base::Result<int> stopFd = reserve(&released);
  released.reset();  // a pending restart's config copy goes now
  if (!stopFd.ok()) return stopFd.error();
  std::shared_ptr<const ConfigCopy> copy;
  auto launch =
      launchChecked(*stopFd, engine, configPath, privateConfig, &copy);
  FreshRestarts fresh;
  fresh.policy = restartOptions.policy;
  if (restartOptions.policy == RestartPolicy::kOnFailure) {
    fresh.plan = std::make_shared<const RestartPlan>(
        RestartPlan{engine.named(), configPath, std::move(copy)});
  }
  publish(launch.ok() ? *launch : nullptr, std::move(fresh));
  if (!launch.ok()) return launch.error();
  (*launch)->Go();
  return (*launch)->pid();
}

base::Result<int> Manager::reserve(
    std::shared_ptr<const RestartPlan>* released) {
  for (;;) {
    std::shared_ptr<base::Notification> settled;
    {
      base::WriterLock l(mu);
      if (shuttingDown) return base::Error::Msg("helper is shutting down");
      if (current) {
        return base::Error::Msg("tarnix is already running with PID " +
                                    std::to_string(current->pid()),
                                EBUSY);
      }
      if (!launching) {
        base::Result<int> stopFd = reserveLocked();
        if (stopFd.ok()) *released = endRestartsLocked();
        return stopFd;
      }
      settled = launchSettledLocked();
    }
    settled->Wait();
  }
}

base::Result<int> Manager::reserveLocked() {
  if (relayStop.readFd() < 0) {
    auto wake = platform::WakePipe::Make();
    if (!wake.ok()) {
      return base::Error::Wrap("failed to start tarnix", wake.error());
    }
    relayStop = std::move(wake.value());
  }
  launching = true;
  return relayStop.readFd();
}

base::Result<std::shared_ptr<Launch>> Manager::launchChecked(
    int stopFd, const ApprovedEngine& engine, const std::string& configPath,
    const std::optional<std::string>& privateConfig,
    std::shared_ptr<const ConfigCopy>* copy) {
  const std::string& enginePath = engine.file();
  if (base::Error err = checkPaths(enginePath, configPath,
                                   privateConfig.has_value() || *copy);
      !err.ok()) {
    return err;
  }
  if (privateConfig) {
    auto written =
        ConfigCopy::Write(ConfigCopyDir(statePath), *privateConfig, configPath);
    if (!written.ok()) {
      return base::Error::Wrap("failed to write config copy", written.error());
    }
    *copy = std::make_shared<const ConfigCopy>(std::move(written.value()));
  }
  // The gate spawns what it approved; this launch's file, nothing else.
  const Launcher spawn = [this, &engine](const platform::SpawnRequest& r) {
    return gate->Spawn(engine, r);
  };
  return Launch::Start(*this, stopFd, enginePath, configPath, spawn, *copy,
                       timeouts);
}

void Manager::publish(const std::shared_ptr<Launch>& launch,
                      std::optional<FreshRestarts> fresh) {
  std::shared_ptr<base::Notification> settled;
  std::shared_ptr<const RestartPlan> released;
  {
    base::WriterLock l(mu);
    launching = false;
    restartUnderWay = false;
    settled = std::move(launchSettled);
    if (launch) {
      launches.push_back(launch);  // joined later, never under mu
      current = launch;
      writeStateFile(statePath, launch->pid(), launch->pid(),
                     launch->enginePath(), launch->startedAt(),
                     static_cast<int64_t>(launch->processStart()));
      const auto at = std::chrono::steady_clock::now();
      if (fresh) {
        restarts.Begin(fresh->policy, at);
        released = std::exchange(restartPlan, std::move(fresh->plan));
      } else {
        // A restart's launch is watched only while its restarts go on: a
        // Stop meanwhile has ended them, and then stops this engine.
        (void)restarts.Launched(at);
      }
    }
  }
  if (settled) settled->Notify();
}

std::shared_ptr<base::Notification> Manager::launchSettledLocked() {
  if (!launchSettled) launchSettled = std::make_shared<base::Notification>();
  return launchSettled;
}

void Manager::Shutdown() {
  std::shared_ptr<base::Notification> settled;
  std::shared_ptr<const RestartPlan> released;
  {
    base::WriterLock l(mu);
    shuttingDown = true;
    released = endRestartsLocked();
    if (!launching) return;
    settled = launchSettledLocked();
  }
  settled->Wait();
}

base::Error Manager::Stop() {
  std::shared_ptr<Launch> launch;
  std::shared_ptr<const RestartPlan> released;
  for (;;) {
    std::shared_ptr<base::Notification> settled;
    {
      base::WriterLock l(mu);
      if (!released) released = endRestartsLocked();
      // A restart launch under way becomes the engine to stop.
      if (!(launching && restartUnderWay)) {
        launch = current;
        break;
      }
      settled = launchSettledLocked();
    }
    settled->Wait();
  }
  released.reset();
  if (!launch) return base::Error();
  base::Error err = launch->Signal(SIGTERM, signalGroup, /*byStop=*/true);
  if (!err.ok()) {
    if (err.IsNoSuchProcess()) return base::Error();
    return base::Error::Wrap("failed to send SIGTERM", err);
  }
  if (launch->WaitForExit(timeouts.afterTerm)) return base::Error();
  notify(LogLevel::kWarn, "tarnix process " + std::to_string(launch->pid()) +
                              " didn't exit gracefully, forcing with SIGKILL");
  err = launch->Signal(SIGKILL, signalGroup, /*byStop=*/true);
  if (!err.ok() && !err.IsNoSuchProcess()) {
    return base::Error::Wrap("failed to kill tarnix", err);
  }
  if (launch->WaitForExit(timeouts.afterKill)) return base::Error();
  return base::Error::Msg("failed to stop tarnix after SIGKILL");
}

bool Manager::IsRunning() {
  base::ReaderLock l(mu);
  return current != nullptr;
}

bool Manager::RestartPending() {
  base::ReaderLock l(mu);
  return restarts.state() == RestartSchedule::State::kWaiting ||
         restartUnderWay;
}

EngineDetails Manager::Details() {
  base::ReaderLock l(mu);
  EngineDetails d;
  d.lastExit = lastExit;
  d.restart = restarts.Details();
  if (!current) return d;
  d.status = EngineStatus{true, current->pid()};
  d.enginePath = current->enginePath();
  d.configPath = current->configPath();
  d.startedAt = current->startedAt();
  return d;
}

EngineStatus Manager::Status() {
  base::ReaderLock l(mu);
  if (!current) return EngineStatus{};
  return EngineStatus{true, current->pid()};
}

}  // namespace quorvel::process
