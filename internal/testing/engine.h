// The stand-in engine of testdata/engine.cc, which runs a script of simple
// steps (print, flood, ignore SIGTERM, fork a child, pause, exit...) named
// as its config file.
#pragma once

#include <string>

namespace quorvel::testing {

// The absolute path of the stand-in engine's executable.
std::string EnginePath();

// Makes dir/name a symbolic link to the stand-in engine and returns its
// path. A process started through it is named `name` (for ps and pgrep),
// for example "tarnix".
std::string EngineLink(const std::string& dir, const std::string& name);

}  // namespace quorvel::testing
