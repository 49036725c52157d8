// Whole-file helpers and the directories around a fixed path. Every
// descriptor is opened close-on-exec and closed before returning. Errors
// read "<step> <path>: <cause>" and keep errno, so a missing path is
// Error::IsNotFound(). Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorvel::platform {

// What a whole-file helper accepts at its path.
enum class Occupant {
  // Whatever open(2) accepts there, symbolic links followed.
  kAny,
  // A regular file with a single link and nothing else, for a file that is
  // ours alone: the last component is never followed as a symbolic link, the
  // open never blocks (a FIFO), and a FIFO, device, directory or second name
  // of some other file (a hard link) fails instead of being read or written.
  // A write truncates only after these checks.
  kSoleRegularFile,
};

// Opens path write-only, creating it with mode (subject to the umask) when
// missing and truncating it in place when present (an existing file keeps
// its owner and mode), writes data whole and closes it; a failing close is
// an error too.
base::Error WriteWholeFile(const std::string& path, std::string_view data,
                           mode_t mode, Occupant accept = Occupant::kAny);

// Reads the whole file.
base::Result<std::string> ReadWholeFile(const std::string& path,
                                        Occupant accept = Occupant::kAny);

// Removes the file (not a directory) at path; a symbolic link there is
// removed itself, never what it points to.
base::Error RemoveFile(const std::string& path);

// Queries the status of path, following symbolic links: a dangling link is
// IsNotFound().
base::Error StatPath(const std::string& path);

// Creates each missing directory above path (its parent, and theirs, as
// `mkdir -p` would) with exactly mode, whatever the umask. Directories that
// exist, or symbolic links to them, are left as they are; anything else in
// the way fails with ENOTDIR. Nothing to create is success.
base::Error MakeParentDirs(const std::string& path, mode_t mode);

// The absolute path of path with every symbolic link, "." and ".." resolved;
// fails when any part of it does not exist.
base::Result<std::string> RealPath(const std::string& path);

}  // namespace quorvel::platform
