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

// A delay in seconds as the notices give it: "2", or "0.25" for what tests
// inject.
std::string secondsText(std::chrono::milliseconds delay) {
  const int64_t ms = delay.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  return text;
}

// The Unix time `delay` from now, to the nearest second.
int64_t unixSecondsAfter(std::chrono::milliseconds delay) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch() + delay)
          .count();
  return (ms + 500) / 1000;
}

// Stack of the restart timer: it launches, as a Start does.
constexpr size_t kTimerStackBytes = 256 << 10;

}  // namespace

std::unique_ptr<Manager> NewManager(std::string statePath,
                                    StopTimeouts timeouts,
                                    GroupSignaller signaller, Launcher launcher,
                                    RestartTimings restartTimings) {
  return std::make_unique<Manager>(std::move(statePath), timeouts,
                                   std::move(signaller), std::move(launcher),
                                   restartTimings);
}

Manager::Manager(std::string path, StopTimeouts stopTimeouts,
                 GroupSignaller signaller, Launcher launcher,
                 RestartTimings timings)
    : statePath(std::move(path)),
      timeouts(stopTimeouts),
      signalGroup(signaller ? std::move(signaller) : platform::SignalGroup),
      launchEngine(launcher ? std::move(launcher) : platform::Spawn),
      restartTimings(timings) {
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
  platform::Thread timerThread;
  {
    base::MutexLock l(timerMu);
    timerQuit = true;
    timerThread = std::move(timer);
  }
  timerWake.notify_all();
  timerThread.Join();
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
  auto next = shareIfSet(std::move(callback));
  {
    base::WriterLock l(mu);
    next.swap(logCallback);
  }
  // The previous callback is released here, outside the lock.
}

void Manager::SetExitObserver(ExitObserver observer) {
  auto next = shareIfSet(std::move(observer));
  {
    base::WriterLock l(mu);
    next.swap(exitObserver);
  }
}

void Manager::SetRestartObserver(RestartObserver observer) {
  auto next = shareIfSet(std::move(observer));
  {
    base::WriterLock l(mu);
    next.swap(restartObserver);
  }
}

void Manager::logRestart(std::string_view line) {
  std::shared_ptr<const RestartObserver> observer;
  {
    base::ReaderLock l(mu);
    observer = restartObserver;
  }
  if (observer) (*observer)(line);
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
  std::shared_ptr<const ExitObserver> observer;
  {
    base::ReaderLock l(mu);
    observer = exitObserver;
  }
  // Told before the reset, so a Stop that waits for this exit returns only
  // after the observer has heard of it.
  if (observer) (*observer)(end);
  std::shared_ptr<const RestartPlan> released;  // let go after the lock
  base::WriterLock l(mu);
  if (current.get() == &launch) current.reset();
  lastExit = end;
  // Still under the lock: a later launch writes its record only after this
  // removal, so the removal never deletes that record.
  removeStateFile(statePath);
  if (restart.watched != &launch) return;
  restart.watched = nullptr;
  const bool failed =
      !end.stopRequested && ((end.exitCode.has_value() && *end.exitCode != 0) ||
                             end.signal.has_value());
  if (!failed || shuttingDown || !restart.plan) {
    released = endRestartsLocked();
    return;
  }
  const bool ranLong =
      std::chrono::steady_clock::now() - restart.watchedSince >=
      restartTimings.resetAfter;
  RestartNotice notice = countFailureLocked(ranLong, &released);
  notice.after = &launch;
  notice.how = "pid " + std::to_string(end.pid) + " " + DescribeEnd(end);
  restart.notice = std::move(notice);
}

void Manager::launchAnnounced(Launch& launch) {
  std::optional<RestartNotice> notice;
  {
    base::WriterLock l(mu);
    if (!restart.notice || restart.notice->after != &launch) return;
    notice.swap(restart.notice);
  }
  announce(*notice);
}

Manager::RestartNotice Manager::countFailureLocked(
    bool ranLong, std::shared_ptr<const RestartPlan>* released) {
  restart.attempt = ranLong ? 1 : restart.attempt + 1;
  const std::string max = std::to_string(restartTimings.maxAttempts);
  if (restart.attempt >= restartTimings.maxAttempts) {
    restart.gaveUp = true;
    *released = endRestartsLocked();
    return {nullptr,
            LogLevel::kError,
            "Not restarting tarnix: it failed " + max + " times in a row",
            {}};
  }
  auto delay = restartTimings.firstDelay;
  for (int i = 1; i < restart.attempt && delay < restartTimings.maxDelay; i++) {
    delay *= 2;
  }
  delay = std::min(delay, restartTimings.maxDelay);
  restart.due = std::chrono::steady_clock::now() + delay;
  restart.nextAt = unixSecondsAfter(delay);
  return {nullptr,
          LogLevel::kInfo,
          "Restarting tarnix in " + secondsText(delay) + " s (attempt " +
              std::to_string(restart.attempt) + " of " + max + ")",
          {}};
}

std::shared_ptr<const Manager::RestartPlan> Manager::endRestartsLocked() {
  restart.watched = nullptr;
  restart.due.reset();
  restart.nextAt = 0;
  restart.notice.reset();
  return std::move(restart.plan);
}

void Manager::announce(const RestartNotice& notice) {
  notify(notice.level, notice.text);
  logRestart(notice.how.empty() ? notice.text
                                : notice.text + " (" + notice.how + ")");
  std::optional<std::chrono::steady_clock::time_point> due;
  {
    base::ReaderLock l(mu);
    due = restart.due;
  }
  // Armed only now, so the new engine's lines come after the notice. A
  // Stop or Start meanwhile has cleared `due`, and a timer that fires for
  // nothing does nothing.
  if (due && !armTimer(*due)) {
    std::shared_ptr<const RestartPlan> released;
    {
      base::WriterLock l(mu);
      released = endRestartsLocked();
      restart.gaveUp = true;
    }
    notify(LogLevel::kError, "Not restarting tarnix: no timer thread");
    logRestart("Not restarting tarnix: no timer thread");
  }
}

bool Manager::armTimer(std::chrono::steady_clock::time_point due) {
  {
    base::MutexLock l(timerMu);
    if (timerQuit) return true;  // the Manager is going away
    if (!timer.joinable()) {
      auto made =
          platform::Thread::Start(kTimerStackBytes, [this] { runTimer(); });
      if (!made.ok()) return false;
      timer = std::move(made.value());
    }
    timerDue = due;
  }
  timerWake.notify_all();
  return true;
}

void Manager::waitTimerLocked() {
  // The native mutex is the one timerMu wraps, held by the caller's guard
  // before and after the wait.
  std::unique_lock<std::mutex> native(timerMu.native(), std::adopt_lock);
  if (timerDue) {
    timerWake.wait_until(native, *timerDue);
  } else {
    timerWake.wait(native);
  }
  native.release();
}

void Manager::runTimer() {
  for (;;) {
    {
      base::MutexLock l(timerMu);
      while (!timerQuit &&
             !(timerDue && std::chrono::steady_clock::now() >= *timerDue)) {
        waitTimerLocked();
      }
      if (timerQuit) return;
      timerDue.reset();
    }
    restartDue();
  }
}

void Manager::restartDue() {
  joinFinished();
  std::shared_ptr<const RestartPlan> plan;
  base::Result<int> stopFd = base::Error::Msg("unset");
  {
    base::WriterLock l(mu);
    // Dropped, or moved by a later failure: nothing to do now.
    if (!restart.due || std::chrono::steady_clock::now() < *restart.due) return;
    if (shuttingDown || current || launching) return;
    restart.due.reset();
    restart.nextAt = 0;
    plan = restart.plan;
    stopFd = reserveLocked();
    restart.underWay = stopFd.ok();
  }
  if (!stopFd.ok()) return restartFailed(plan, stopFd.error());
  base::Result<std::string> engine =
      plan->checkEngine ? plan->checkEngine() : plan->enginePath;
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
  std::optional<RestartNotice> notice;
  std::shared_ptr<const RestartPlan> released;
  {
    base::WriterLock l(mu);
    // A Stop or Start meanwhile has ended these restarts.
    if (restart.plan == plan) {
      notice = countFailureLocked(/*ranLong=*/false, &released);
    }
  }
  if (!notice) return;
  const std::string failed = "Failed to restart tarnix: " + why.message();
  notify(LogLevel::kError, failed);
  logRestart(failed);
  announce(*notice);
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

base::Result<int64_t> Manager::Start(const std::string& enginePath,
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
      launchChecked(*stopFd, enginePath, configPath, privateConfig, &copy);
  RestartState fresh;
  fresh.policy = restartOptions.policy;
  if (restartOptions.policy == RestartPolicy::kOnFailure) {
    fresh.plan = std::make_shared<const RestartPlan>(
        RestartPlan{enginePath, configPath, std::move(copy),
                    std::move(restartOptions.checkEngine)});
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
                                std::to_string(current->pid()));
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
    int stopFd, const std::string& enginePath, const std::string& configPath,
    const std::optional<std::string>& privateConfig,
    std::shared_ptr<const ConfigCopy>* copy) {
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
  return Launch::Start(*this, stopFd, enginePath, configPath, launchEngine,
                       *copy);
}

void Manager::publish(const std::shared_ptr<Launch>& launch,
                      std::optional<RestartState> fresh) {
  std::shared_ptr<base::Notification> settled;
  {
    base::WriterLock l(mu);
    launching = false;
    restart.underWay = false;
    settled = std::move(launchSettled);
    if (launch) {
      launches.push_back(launch);  // joined later, never under mu
      current = launch;
      writeStateFile(statePath, launch->pid(), launch->pid(),
                     launch->enginePath(), launch->startedAt());
      if (fresh) restart = std::move(*fresh);
      // A restart's launch is watched only while its restarts go on: a
      // Stop meanwhile has ended them, and then stops this engine.
      if (restart.plan) {
        restart.watched = launch.get();
        restart.watchedSince = std::chrono::steady_clock::now();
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
      if (!(launching && restart.underWay)) {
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
  return restart.due.has_value() || restart.underWay;
}

EngineDetails Manager::Details() {
  base::ReaderLock l(mu);
  EngineDetails d;
  d.lastExit = lastExit;
  if (restart.policy) {
    d.restart = RestartDetails{*restart.policy, restart.attempt,
                               restartTimings.maxAttempts, restart.nextAt,
                               restart.gaveUp};
  }
  if (!current) {
    d.status = EngineStatus{false, 0, "stopped"};
    return d;
  }
  d.status = EngineStatus{true, current->pid(), "running"};
  d.enginePath = current->enginePath();
  d.configPath = current->configPath();
  d.startedAt = current->startedAt();
  return d;
}

EngineStatus Manager::Status() {
  base::ReaderLock l(mu);
  if (!current) return EngineStatus{false, 0, "stopped"};
  return EngineStatus{true, current->pid(), "running"};
}

}  // namespace quorvel::process
