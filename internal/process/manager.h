// The engine manager: owns the one tarnix engine the helper may run.
//
// It launches the engine with a fixed command line in a process group of its
// own, records the launch in the state file, relays every line of the
// engine's standard output ("info") and standard error ("error") to the log
// callback, notices the engine's exit (resetting its state, removing the
// state file and announcing "tarnix process exited"), and stops the engine
// with SIGTERM to the group, a grace, a "warn" notice, SIGKILL and a second
// grace.
//
// Threads: every public method may be called from any thread. `mu` guards
// the engine fields and the callback; it is never held while the callback
// runs, while the engine is waited for, while a signal is sent or during
// Stop's waits. Per launch three threads run: the stdout relay, the stderr
// relay and the exit watcher; they belong to the Manager, which joins them
// (at the latest in its destructor), so none outlives it.
//
// The Manager logs nothing itself: failures go back to the caller as errors,
// notices go through the callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorvel::process {

// Receives one message: the level ("info", "error" or "warn") first, then
// the text, which the callee owns. May be called from several threads at
// once and must be safe for that.
using LogCallback = std::function<void(std::string level, std::string message)>;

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

class Manager;

// A Manager with no engine running and no callback, recording launches in
// the state file at statePath.
std::unique_ptr<Manager> NewManager(std::string statePath,
                                    StopTimeouts timeouts = {});

class Manager {
 public:
  Manager(std::string statePath, StopTimeouts timeouts);
  // Kills a still-running engine's group (SIGKILL, no grace) and joins every
  // thread of every launch. The daemon never destroys its Manager; tests do.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the callback; an empty function clears it.
  void SetLogCallback(LogCallback callback);

  // Launches "<enginePath> run --disable-color -c <configPath>". Returns the
  // engine's process ID (also its process group ID), or one of:
  //   "tarnix is already running with PID %d"
  //   "tarnix binary not found: %s"      "config file not found: %s"
  //   "failed to get stdout pipe: %w"    "failed to get stderr pipe: %w"
  //   "failed to start tarnix: %w"
  base::Result<int64_t> Start(const std::string& enginePath,
                              const std::string& configPath);

  // Stops the engine's process group: SIGTERM, up to afterTerm for the exit,
  // the "warn" notice, SIGKILL, up to afterKill. Success when nothing runs,
  // when the engine exited, or when the group was already gone; otherwise
  // "failed to send SIGTERM: %w", "failed to kill tarnix: %w" or
  // "failed to stop tarnix after SIGKILL".
  base::Error Stop();

  bool IsRunning();
  EngineStatus Status();
};

}  // namespace quorvel::process
