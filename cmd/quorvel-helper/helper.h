// The daemon's whole life: start-up checks, orphan clean-up, serving until
// SIGINT or SIGTERM, shutdown. The executables differ only in the settings
// they pass in, which are fixed at build time: the daemon reads no argument,
// environment variable or configuration file.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::helper {

struct Settings {
  std::string socketPath;
  std::string statePath;
  // Empty, or the group whose members (and root) alone may start and stop
  // the engine.
  std::string clientGroup;
  // Empty, or the colon-separated absolute paths of the only engines that
  // "start" may run.
  std::string enginePaths;
  // Connections held at once, in all and per user other than root.
  size_t maxClients = 0;
  size_t maxClientsPerUser = 0;
  // What clients' and engines' code signatures must satisfy: "team", "off"
  // or a requirement's text (signing/policy.h).
  std::string clientRequirement = "off";
};

// The single-instance lock beside the state file (platform/instance_lock.h).
std::string InstanceLockPath(const std::string& statePath);

// Runs the helper and returns its exit status: 0 after an orderly shutdown,
// 1 after a fatal start-up error, also when another helper holds the lock
// beside the state file ("Another helper is running (held by pid N; lock
// PATH)"), which it takes before it touches anything else. Before the
// orphan clean-up it raises its
// open file limit and creates the missing directories above its state file
// and its socket (root's, mode 0755); after it, it removes the private
// config copies an earlier run left (process/config_copy.h). It logs what it
// could not do and carries on.
int Run(const Settings& settings);

}  // namespace quorvel::helper
