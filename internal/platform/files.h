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

// Whether path names a socket now, following symbolic links; false when it
// names anything else or cannot be read.
bool IsSocketPath(const std::string& path);

// Creates each missing directory above path (its parent, and theirs, as
// `mkdir -p` would) with exactly mode, whatever the umask. Directories that
// exist, or symbolic links to them, are left as they are; anything else in
// the way fails with ENOTDIR. Nothing to create is success.
base::Error MakeParentDirs(const std::string& path, mode_t mode);

// Makes path a directory of this process's user alone: creates it with mode
// 0700 when missing, and takes group and other bits off one that exists.
// Fails, touching nothing, when something else stands there (a symbolic
// link included) or the directory belongs to another user.
base::Error MakePrivateDir(const std::string& path);

// Creates a file of a new name in dir, "<prefix><six random characters>
// <suffix>", with exactly mode, writes data whole and closes it; returns its
// path. Nothing is left behind on a failure.
base::Result<std::string> WriteUniqueFile(const std::string& dir,
                                          std::string_view prefix,
                                          std::string_view suffix,
                                          std::string_view data, mode_t mode);

// Removes every entry of dir but subdirectories. A missing dir is nothing
// to do; a symbolic link at dir is refused (ELOOP or ENOTDIR), never
// followed. The first failure is returned after trying every entry.
base::Error RemoveDirEntries(const std::string& dir);

// The absolute path of path with every symbolic link, "." and ".." resolved;
// fails when any part of it does not exist.
base::Result<std::string> RealPath(const std::string& path);

}  // namespace quorvel::platform
