// The daemon's whole life: start-up checks, orphan clean-up, serving until
// SIGINT or SIGTERM, shutdown. The executables differ only in the paths they
// pass in, which are fixed at build time: the daemon reads no argument,
// environment variable or configuration file.
#pragma once

#include <string>

namespace quorvel::helper {

struct Paths {
  std::string socketPath;
  std::string statePath;
};

// Runs the helper and returns its exit status: 0 after an orderly shutdown,
// 1 after a fatal start-up error.
int Run(const Paths& paths);

}  // namespace quorvel::helper
