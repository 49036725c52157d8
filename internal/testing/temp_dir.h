// Temporary directories and whole-file reads and writes for tests.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testing {

// A fresh directory under /tmp (mode 0700), removed with everything in it
// when the object goes. path() is empty if the directory could not be made.
// Kept under /tmp, whatever TMPDIR says, so that a socket inside it stays
// within the 103 bytes a Unix socket path may hold.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }

  // Writes content to name (relative to the directory), replacing what was
  // there, sets its mode and returns its full path.
  std::string Write(const std::string& name, std::string_view content,
                    unsigned mode = 0644) const;

 private:
  std::string dir;
};

// Writes content to path, replacing what was there, sets its mode and
// returns path.
std::string WriteFile(const std::string& path, std::string_view content,
                      unsigned mode = 0644);

// The whole content of path; empty if it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace quorvel::testing
