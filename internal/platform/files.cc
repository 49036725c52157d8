#include "internal/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/fd.h"

namespace quorvel::platform {

base::Error WriteWholeFile(const std::string& path, std::string_view data,
                           mode_t mode, int extraOpenFlags) {
  int fd;
  do {
    fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extraOpenFlags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error::FromErrno("open " + path, errno);
  UniqueFd file(fd);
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
                                        int extraOpenFlags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraOpenFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error::FromErrno("open " + path, errno);
  UniqueFd file(fd);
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

}  // namespace quorvel::platform
