// Whole-file helpers. Every descriptor is opened close-on-exec and closed
// before returning. Errors read "<step> <path>: <cause>" and keep errno, so
// a missing path is Error::IsNotFound(). Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorvel::platform {

// Opens path write-only, creating it with mode (subject to the umask) when
// missing and truncating it in place when present (an existing file keeps
// its owner and mode), writes data whole and closes it; a failing close is
// an error too. extraOpenFlags are added to the open, e.g. O_NOFOLLOW.
base::Error WriteWholeFile(const std::string& path, std::string_view data,
                           mode_t mode, int extraOpenFlags = 0);

// Reads the whole file. extraOpenFlags are added to the open, e.g.
// O_NOFOLLOW.
base::Result<std::string> ReadWholeFile(const std::string& path,
                                        int extraOpenFlags = 0);

// Removes the file (not a directory) at path; a symbolic link there is
// removed itself, never what it points to.
base::Error RemoveFile(const std::string& path);

// Queries the status of path, following symbolic links: a dangling link is
// IsNotFound().
base::Error StatPath(const std::string& path);

}  // namespace quorvel::platform
