#include "cmd/quorvel-helper/helper.h"

#include <unistd.h>

#include <string>

#include "internal/base/log.h"
#include "internal/platform/shutdown_signals.h"
#include "internal/platform/signals.h"
#include "internal/process/manager.h"
#include "internal/process/statefile.h"
#include "internal/protocol/protocol.h"
#include "internal/server/server.h"

namespace quorvel::helper {
namespace {

// One daemon-log line per engine end: its pid, and its exit status or the
// signal that ended it.
void logEngineEnd(const process::ExitRecord& e) {
  std::string how;
  if (e.exitCode.has_value()) {
    how = "exited with status " + std::to_string(*e.exitCode);
  } else if (e.signal.has_value()) {
    how = "ended by " + platform::SignalConstantName(*e.signal);
  } else {
    how = "ended (status unknown)";
  }
  QLOG("Tarnix process %lld %s%s", static_cast<long long>(e.pid), how.c_str(),
       e.stopRequested ? " after a stop request" : "");
}

}  // namespace

int Run(const Settings& settings) {
  // Before any thread exists: SIGPIPE ignored, SIGINT/SIGTERM blocked in
  // every thread to come, to be taken as events below. Blocking them this
  // early also keeps a signal that arrives during the orphan clean-up from
  // ending the process half-way; it is acted on once the server listens.
  platform::PrepareProcessSignals();

  QLOG("Quorvel Helper v%s (protocol %d) starting...", protocol::kHelperVersion,
       static_cast<int>(protocol::kProtocolVersion));
  if (geteuid() != 0) {
    QLOG("This helper must run as root");
    return 1;
  }

  process::ReapOrphan(settings.statePath);

  // Owned here; the server holds a reference, so it goes first at the end.
  std::unique_ptr<process::Manager> manager =
      process::NewManager(settings.statePath);
  manager->SetExitObserver(logEngineEnd);
  server::Options options;
  options.socketPath = settings.socketPath;
  options.clientGroup = settings.clientGroup;
  std::unique_ptr<server::Server> srv = server::New(*manager, options);
  if (base::Error err = srv->Start(); !err.ok()) {
    QLOG("Failed to start server: %s", err.message().c_str());
    return 1;
  }
  QLOG("Server started successfully");

  int signo = platform::WaitForShutdownSignal();
  QLOG("Received signal %s, shutting down...", platform::SignalName(signo));
  srv->Stop();
  QLOG("Server stopped");

  // The server has joined its threads; the manager joins the engine's when
  // it is destroyed. Only an engine that even SIGKILL did not end (its
  // watcher still waits for it) is left to the operating system, so that it
  // cannot hold up the exit; the next start-up reaps it.
  srv.reset();
  if (manager->IsRunning()) {
    static process::Manager* const abandoned = manager.release();
    (void)abandoned;
  }
  return 0;
}

}  // namespace quorvel::helper
