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
  // Connections held at once, in all and per user other than root.
  size_t maxClients = 0;
  size_t maxClientsPerUser = 0;
};

// Runs the helper and returns its exit status: 0 after an orderly shutdown,
// 1 after a fatal start-up error.
int Run(const Settings& settings);

}  // namespace quorvel::helper
