#include "cmd/quorvel-helper/helper.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/engines.h"
#include "internal/access/signatures.h"
#include "internal/base/log.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/fd.h"
#include "internal/platform/files.h"
#include "internal/platform/instance_lock.h"
#include "internal/platform/resources.h"
#include "internal/platform/shutdown_signals.h"
#include "internal/platform/signals.h"
#include "internal/process/config_copy.h"
#include "internal/process/manager.h"
#include "internal/process/statefile.h"
#include "internal/protocol/protocol.h"
#include "internal/server/server.h"

namespace quorvel::helper {
namespace {

// One daemon-log line per engine end: its pid, and its exit status or the
// signal that ended it.
void logEngineEnd(const process::ExitRecord& e) {
  QLOG("Tarnix process %lld %s", static_cast<long long>(e.pid),
       process::DescribeEnd(e).c_str());
}

// Mode of the directories the helper makes for its state file and socket.
constexpr mode_t kDirMode = 0755;

// The entries of a colon-separated path list; empty ones are dropped.
std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t colon = list.find(':');
    if (colon != 0) out.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// Creates the missing directories above path; a failure is logged, and the
// start-up carries on without what failed (the lock, whose own failure then
// ends it; a state record; a socket, whose own failure then ends it).
void makeDirectoryOf(const std::string& path) {
  if (base::Error err = platform::MakeParentDirs(path, kDirMode); !err.ok()) {
    QLOG("Failed to create the directory of %s: %s", path.c_str(),
         err.message().c_str());
  }
}

// What the helper needs of the system before it touches any engine, beside
// the state file's directory (made before the lock): a descriptor per
// client, and the socket's directory.
void prepareSystem(const Settings& settings) {
  if (auto limit = platform::RaiseOpenFileLimit(); limit.ok()) {
    QLOG("Open file limit: %" PRIu64, *limit);
  } else {
    QLOG("Failed to raise the open file limit: %s",
         limit.error().message().c_str());
  }
  makeDirectoryOf(settings.socketPath);
}

// What the build requires of code signatures, with the start-up's lines
// logged; an error only for a requirement text that does not compile.
base::Result<access::SignaturePolicy> resolveSignatures(
    const Settings& settings) {
  base::Result<std::shared_ptr<platform::CodeSigning>> backend =
      base::Error::Msg("not loaded");
  if (settings.clientRequirement != access::kSettingOff) {
    auto loaded = platform::LoadSystemCodeSigning();
    if (loaded.ok()) {
      backend = std::shared_ptr<platform::CodeSigning>(std::move(*loaded));
    } else {
      backend = loaded.error();
    }
  }
  std::vector<std::string> lines;
  if (settings.clientRequirement == access::kSettingOff &&
      platform::kCodeSignaturesChecked) {
    lines.push_back(
        "Code signatures: off; any client may start the engine (for "
        "development only)");
  }
  auto policy =
      access::ResolveSignatures(settings.clientRequirement, backend, &lines);
  for (const std::string& line : lines) QLOG("%s", line.c_str());
  return policy;
}

}  // namespace

std::string InstanceLockPath(const std::string& statePath) {
  return statePath + ".lock";
}

int Run(const Settings& settings) {
  // Before anything opens a descriptor: 0, 1 and 2 are open, so the daemon
  // log goes where stderr points or nowhere, never into a pipe or socket
  // that took the number 2. Without /dev/null there is nowhere to log why.
  if (!platform::OpenStandardDescriptors().ok()) return 1;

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
  // The build identity, which the banner's fixed form leaves out: the log
  // then says which build of the version ran.
  QLOG("Quorvel Helper build %s", protocol::kHelperBuild);

  // Before any thread or child exists: the code-signing frameworks load
  // here, on the main thread, when a requirement is set.
  base::Result<access::SignaturePolicy> signatures =
      resolveSignatures(settings);
  if (!signatures.ok()) {
    QLOG("Code signatures: %s", signatures.error().message().c_str());
    return 1;
  }
  // The one engine gate: every launch and restart of the Manager passes it,
  // and "start" asks it which file to run.
  const std::vector<std::string> engineList =
      splitPathList(settings.enginePaths);
  auto engines =
      std::make_shared<const access::EngineRules>(engineList, *signatures);

  // One helper at a time, before anything touches the engine, the state
  // file or the socket: a second one would reap the first one's live engine
  // and take its socket. The lock lives beside the state file, whose
  // directory is made first; the kernel releases it however we end.
  makeDirectoryOf(settings.statePath);
  const std::string lockPath = InstanceLockPath(settings.statePath);
  auto instance = platform::InstanceLock::Take(lockPath);
  if (!instance.ok()) {
    if (instance.error().code() == EWOULDBLOCK) {
      QLOG("Another helper is running (%s; lock %s)",
           instance.error().message().c_str(), lockPath.c_str());
    } else {
      QLOG("Failed to take the helper lock: %s",
           instance.error().message().c_str());
    }
    return 1;
  }

  prepareSystem(settings);
  process::ReapOrphan(settings.statePath);
  // Config copies of engines an earlier run left behind: their engines are
  // gone by now.
  const std::string copies = process::ConfigCopyDir(settings.statePath);
  if (base::Error err = process::SweepConfigCopies(copies); !err.ok()) {
    QLOG("Failed to sweep the config copies in %s: %s", copies.c_str(),
         err.message().c_str());
  }

  // Owned here; the server holds a reference, so it goes first at the end.
  // Every launch passes the engine gate, restarts included; engine ends and
  // restart events go to the daemon log.
  std::unique_ptr<process::Manager> manager = process::NewManager(
      settings.statePath, {}, nullptr, engines, {},
      {.exit = logEngineEnd, .restart = [](std::string_view line) {
         QLOG("%.*s", static_cast<int>(line.size()), line.data());
       }});
  server::Options options;
  options.socketPath = settings.socketPath;
  options.clientGroup = settings.clientGroup;
  if (engines->limited()) {
    QLOG("Engine start limited to %s", settings.enginePaths.c_str());
  }
  options.signatures = std::move(signatures.value());
  options.engines = engines;
  options.maxClients = settings.maxClients;
  options.maxClientsPerUser = settings.maxClientsPerUser;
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
