#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/platform/fd.h"

namespace quorvel::platform {
namespace {

// Opens path with flags (plus close-on-exec) and, for kSoleRegularFile,
// checks what was opened before anyone reads or writes it.
base::Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode,
                                Occupant accept) {
  if (accept == Occupant::kSoleRegularFile) {
    // O_NONBLOCK: a FIFO opens at once (and is refused below) instead of
    // waiting for a peer; O_NOCTTY: a terminal never becomes ours.
    flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error::FromErrno("open " + path, errno);
  UniqueFd file(fd);
  if (accept == Occupant::kSoleRegularFile) {
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
      return base::Error::FromErrno("stat " + path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
      return base::Error::Msg("open " + path + ": not a regular file");
    }
    if (st.st_nlink != 1) {
      return base::Error::Msg("open " + path + ": has " +
                              std::to_string(st.st_nlink) + " links, not one");
    }
  }
  return file;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Error WriteWholeFile(const std::string& path, std::string_view data,
                           mode_t mode, Occupant accept) {
  // A file that must be ours alone is truncated only once it is known to be.
  const bool truncateLater = accept == Occupant::kSoleRegularFile;
  auto opened = openFile(
      path, O_WRONLY | O_CREAT | (truncateLater ? 0 : O_TRUNC), mode, accept);
  if (!opened.ok()) return opened.error();
  UniqueFd file = std::move(opened.value());
  if (truncateLater && ::ftruncate(file.get(), 0) != 0) {
    return base::Error::FromErrno("truncate " + path, errno);
  }
  while (!data.empty()) {
    ssize_t n = ::write(file.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // close() is not retried; EINTR means the descriptor is gone already.
  if (::close(file.Release()) != 0 && errno != EINTR) {
    return base::Error::FromErrno("close " + path, errno);
  }
  return base::Error();
}

base::Result<std::string> ReadWholeFile(const std::string& path,
                                        Occupant accept) {
  auto opened = openFile(path, O_RDONLY, 0, accept);
  if (!opened.ok()) return opened.error();
  UniqueFd file = std::move(opened.value());
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return base::Error::FromErrno("read " + path, errno);
    }
  }
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return base::Error::FromErrno("remove " + path, errno);
  }
  return base::Error();
}

base::Error StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error::FromErrno("stat " + path, errno);
  }
  return base::Error();
}

bool IsSocketPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

base::Error MakeParentDirs(const std::string& path, mode_t mode) {
  // Every "/"-terminated prefix of path, shortest first; the last component
  // is the file itself and is not made.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (dir.empty() || dir.back() == '/') continue;  // "//" in the path
    if (::mkdir(dir.c_str(), mode) == 0) {
      // mkdir applied the umask; the mode is meant exactly.
      if (::chmod(dir.c_str(), mode) != 0) {
        return base::Error::FromErrno("chmod " + dir, errno);
      }
      continue;
    }
    // An existing directory may also answer EROFS or EACCES, not EEXIST.
    const int err = errno;
    if (isDirectory(dir)) continue;
    return base::Error::FromErrno("mkdir " + dir,
                                  err == EEXIST ? ENOTDIR : err);
  }
  return base::Error();
}

base::Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(
      ::realpath(path.c_str(), nullptr), &::free);
  if (resolved == nullptr) {
    return base::Error::FromErrno("resolve " + path, errno);
  }
  return std::string(resolved.get());
}

base::Error MakePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::FromErrno("mkdir " + path, errno);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Error::FromErrno("stat " + path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Error::Msg("mkdir " + path + ": not a directory", ENOTDIR);
  }
  if (st.st_uid != ::geteuid()) {
    return base::Error::Msg(
        "mkdir " + path + ": owned by uid " + std::to_string(st.st_uid), EPERM);
  }
  // The umask may have left less than 0700; an old one may allow more.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return base::Error::FromErrno("chmod " + path, errno);
  }
  return {};
}

base::Result<std::string> WriteUniqueFile(const std::string& dir,
                                          std::string_view prefix,
                                          std::string_view suffix,
                                          std::string_view data, mode_t mode) {
  std::string name = dir + "/";
  name.append(prefix);
  name += "XXXXXX";
  name.append(suffix);
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd =
      ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno("create in " + dir, errno);
  name.assign(path.data());
  UniqueFd file(fd);
  auto fail = [&](const char* step, int err) {
    ::unlink(name.c_str());
    return base::Error::FromErrno(std::string(step) + " " + name, err);
  };
  if (::fchmod(file.get(), mode) != 0) return fail("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(file.Release()) != 0) return fail("close", errno);
  return name;
}

base::Error RemoveDirEntries(const std::string& dir) {
  // Opened without following a link, and emptied through that descriptor:
  // whatever is swapped in at the path meanwhile is never what gets emptied.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::Error::FromErrno("open " + dir, errno);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::Error::FromErrno("open " + dir, err);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  base::Error first;
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      continue;
    }
    if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT && first.ok()) {
      first = base::Error::FromErrno("remove " + dir + "/" + n, errno);
    }
  }
  ::closedir(d);  // closes fd too
  return first;
}

}  // namespace quorvel::platform
