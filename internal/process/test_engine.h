// Test support: the stand-in engine (testdata/engine.cc), scripts for it,
// and temporary directories.
#pragma once

#include <string>
#include <vector>

namespace quorvel::process::testing {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  // Writes name (relative to the directory) and sets its mode; returns the
  // full path.
  std::string Write(const std::string& name, const std::string& content,
                    unsigned mode = 0644) const;

 private:
  std::string dir;
};

// Absolute path of the stand-in engine.
std::string EnginePath();

// Makes dir/name a symbolic link to the stand-in engine and returns it. A
// process started through it is named `name` (ps, pgrep), e.g. "tarnix".
std::string EngineLink(const TempDir& dir, const std::string& name);

// The file descriptors open in this process.
std::vector<int> OpenFds();

// True when pid no longer runs: gone, or a zombie nobody reaped yet.
bool ProcessEnded(long pid);

}  // namespace quorvel::process::testing
