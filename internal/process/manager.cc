#include "internal/process/manager.h"

#include <signal.h>

#include <cerrno>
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

}  // namespace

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
  base::WriterLock l(mu);
  if (current.get() == &launch) current.reset();
  lastExit = end;
  // Still under the lock: a later launch writes its record only after this
  // removal, so the removal never deletes that record.
  removeStateFile(statePath);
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
                                     std::optional<std::string> privateConfig) {
  joinFinished();
  base::Result<int> stopFd = reserve();
  if (!stopFd.ok()) return stopFd.error();
  auto launch = launchChecked(*stopFd, enginePath, configPath, privateConfig);
  publish(launch.ok() ? *launch : nullptr);
  if (!launch.ok()) return launch.error();
  (*launch)->Go();
  return (*launch)->pid();
}

base::Result<int> Manager::reserve() {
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
      settled = launchSettledLocked();
    }
    settled->Wait();
  }
}

base::Result<std::shared_ptr<Launch>> Manager::launchChecked(
    int stopFd, const std::string& enginePath, const std::string& configPath,
    const std::optional<std::string>& privateConfig) {
  if (base::Error err =
          checkPaths(enginePath, configPath, privateConfig.has_value());
      !err.ok()) {
    return err;
  }
  if (!privateConfig) {
    return Launch::Start(*this, stopFd, enginePath, configPath, launchEngine);
  }
  auto copy =
      ConfigCopy::Write(ConfigCopyDir(statePath), *privateConfig, configPath);
  if (!copy.ok()) {
    return base::Error::Wrap("failed to write config copy", copy.error());
  }
  return Launch::Start(*this, stopFd, enginePath, configPath, launchEngine,
                       std::move(copy.value()));
}

void Manager::publish(const std::shared_ptr<Launch>& launch) {
  std::shared_ptr<base::Notification> settled;
  {
    base::WriterLock l(mu);
    launching = false;
    settled = std::move(launchSettled);
    if (launch) {
      launches.push_back(launch);  // joined later, never under mu
      current = launch;
      writeStateFile(statePath, launch->pid(), launch->pid(),
                     launch->enginePath(), launch->startedAt());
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
  {
    base::WriterLock l(mu);
    shuttingDown = true;
    if (!launching) return;
    settled = launchSettledLocked();
  }
  settled->Wait();
}

base::Error Manager::Stop() {
  std::shared_ptr<Launch> launch;
  {
    base::ReaderLock l(mu);
    launch = current;
  }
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

EngineDetails Manager::Details() {
  base::ReaderLock l(mu);
  EngineDetails d;
  d.lastExit = lastExit;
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
