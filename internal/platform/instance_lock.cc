#include "internal/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace quorvel::platform {
namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The PID that the holder wrote, if the file names one.
std::string holderOf(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "held by another process";
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return "held by another process";
  }
  return "held by pid " + std::to_string(pid);
}

}  // namespace

base::Result<InstanceLock> InstanceLock::Take(const std::string& path) {
  const uid_t self = ::geteuid();
  const std::string dir = parentOf(path);
  // The directory may be reached through links (/var/run is one to /run);
  // what counts is who may change what is in it.
  struct stat d;
  if (::stat(dir.c_str(), &d) != 0) {
    return base::Error::FromErrno("stat " + dir, errno);
  }
  if (!S_ISDIR(d.st_mode) || d.st_uid != self || (d.st_mode & 022) != 0) {
    return base::Error::Msg(dir + " is not a directory that only uid " +
                                std::to_string(self) + " may write to",
                            EPERM);
  }
  int raw =
      ::open(path.c_str(),
             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (raw < 0) return base::Error::FromErrno("open " + path, errno);
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(raw, &st) != 0) {
    return base::Error::FromErrno("stat " + path, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != self || st.st_nlink != 1) {
    return base::Error::Msg(path + " is not a regular file of uid " +
                                std::to_string(self) + " with a single link",
                            EPERM);
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(raw, 0600) != 0) {
    return base::Error::FromErrno("chmod " + path, errno);
  }
  while (::flock(raw, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return base::Error::Msg(holderOf(raw), EWOULDBLOCK);
    return base::Error::FromErrno("lock " + path, errno);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(raw, 0) != 0 || ::pwrite(raw, pid.data(), pid.size(), 0) !=
                                      static_cast<ssize_t>(pid.size())) {
    return base::Error::FromErrno("write " + path, errno);
  }
  return InstanceLock(std::move(fd));
}

}  // namespace quorvel::platform
