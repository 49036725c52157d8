// Private copies of the configs clients name, for the engine to read.
//
// In a build that restricts anything (a client group, a signature
// requirement, an engine allow-list), the helper reads the config a client
// other than root names with that client's rights (server/handlers.h,
// Configs) and launches the engine on a copy of exactly those bytes, so the
// engine reads nothing the client could not, and a file changed or swapped
// after the check changes nothing. The copies lie
// in one directory beside the state file that only root may enter (0700),
// each a file of root's with mode 0600 and a name of its own. A copy goes
// when it is no longer needed (its Launch's exit watcher lets go of it once
// the engine has ended, and a restart holds it until the restarts end);
// what an earlier run left is swept away at start-up.
//
// Thread-safe: copies never share a name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorvel::process {

// The copies' directory for the state file at statePath: "<statePath>.configs".
std::string ConfigCopyDir(const std::string& statePath);

// One copy on disk, removed when the object goes (or by Remove). Move-only.
class ConfigCopy {
 public:
  // Makes dir root's own (platform::MakePrivateDir) and writes bytes into a
  // new file there: "config-<six random characters>", ending in the
  // extension of clientPath when that is a short plain one (".json", ".conf":
  // up to 16 letters and digits), as an engine may tell a config's format by
  // it.
  static base::Result<ConfigCopy> Write(const std::string& dir,
                                        std::string_view bytes,
                                        std::string_view clientPath);

  ConfigCopy() = default;  // no copy
  ~ConfigCopy() { Remove(); }
  ConfigCopy(ConfigCopy&& other) noexcept;
  ConfigCopy& operator=(ConfigCopy&& other) noexcept;
  ConfigCopy(const ConfigCopy&) = delete;
  ConfigCopy& operator=(const ConfigCopy&) = delete;

  // The copy's path; empty when there is none.
  const std::string& path() const { return file; }
  // Removes the file now; later calls do nothing.
  void Remove();

 private:
  explicit ConfigCopy(std::string path) : file(std::move(path)) {}
  std::string file;
};

// The start-up sweep: removes every file in dir. Nothing to do when dir is
// missing; a symbolic link in its place is refused, as Write refuses it.
base::Error SweepConfigCopies(const std::string& dir);

}  // namespace quorvel::process
