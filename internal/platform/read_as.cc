#include "internal/platform/read_as.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/platform/fd.h"
#include "internal/platform/pipe.h"
#include "internal/platform/portable.h"
#include "internal/platform/spawn.h"

#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/vfs.h>
#endif
#if QUORVEL_LINUX_CALLS
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace quorvel::platform {
namespace {

// The child's exit status: 0 when it sent the whole file (or more than the
// bound), the errno of the failed open or read when that fits, else one of
// these.
constexpr int kLastErrnoStatus = 124;
constexpr int kCannotDrop = 125;
constexpr int kOtherFailure = 126;
constexpr int kProcessFile = 127;  // DescribesProcesses, or no answer

// Bytes per read, in the child and in the parent.
constexpr size_t kBufferBytes = 16 << 10;

int statusFor(int err) {
  return err > 0 && err <= kLastErrnoStatus ? err : kOtherFailure;
}

// Writes all of buf[0, n) to fd; false on a failure.
bool writeAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The descriptors this process has open, listed before a fork: the child
// may only make system calls. /dev/fd lists exactly those on both systems
// (Linux: a link to /proc/self/fd; macOS: devfs's descriptor folder, whose
// readdir walks the process's descriptor table and names each open slot),
// so the cost follows what is open, not the open-file limit, which the
// helper raises towards a quarter of a million on a Mac. Empty when the
// folder cannot be read (the caller then falls back to the limit).
[[maybe_unused]] std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == own ||
        fd > std::numeric_limits<int>::max()) {
      continue;  // ".", "..", and the listing's own descriptor
    }
    fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return fds;
}

// What the child closes: every descriptor but keep. A forked child inherits
// all of the helper's, close-on-exec or not, since it never execs: another
// request's pipe (whose reader would then wait for this child's end), the
// listening and client sockets. Linux closes them in two calls; elsewhere
// the child closes what `open` listed before the fork, or, when nothing
// could be listed, every number below `bound` (one past the highest
// descriptor that can be open). A descriptor another thread makes between
// the listing and the fork stays open in the child until it ends: it never
// execs, and it ends as soon as it has read the file, or at the deadline.
struct CloseList {
  std::vector<int> open;
  int bound = 0;
};

// Only system calls: runs in the child.
void closeAllBut(int keep, const CloseList& list) {
#if QUORVEL_LINUX_CALLS
  // close_range(2), Linux 5.9 on: two calls whatever the limit.
  if ((keep == 0 ||
       ::close_range(0, static_cast<unsigned>(keep) - 1, 0) == 0) &&
      ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) {
    return;
  }
#endif
  if (!list.open.empty()) {
    for (int fd : list.open) {
      if (fd != keep) (void)::close(fd);
    }
    return;
  }
  for (int fd = 0; fd < list.bound; fd++) {
    if (fd != keep) (void)::close(fd);
  }
}

// One past the highest descriptor this process can have open: its open-file
// limit, capped for the loop above.
int descriptorBound() {
  struct rlimit rl;
  constexpr rlim_t kCap = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur > kCap) {
    return static_cast<int>(kCap);
  }
  return static_cast<int>(rl.rlim_cur);
}

// Opens path for reading; -1 with errno on a failure. Linux follows no
// magic link (RESOLVE_NO_MAGICLINKS: "/proc/self/cwd/...", "/dev/fd/N",
// "/dev/stdin" are refused with ELOOP), the way a kernel from 5.6 on
// offers; one without openat2 (ENOSYS, or EPERM from a filter that does
// not know it) gets the plain open, which still meets the file system test.
// Only system calls: runs in the child.
int openForReading(const char* path) {
  constexpr int kFlags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
  int fd;
#if QUORVEL_LINUX_CALLS
  struct open_how how = {};
  how.flags = kFlags;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  do {
    fd = static_cast<int>(
        ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
#endif
  do {
    fd = ::open(path, kFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether the open file fd lies where DescribesProcesses allows; false as
// well when fstatfs cannot tell (on macOS, a descriptor "/dev/fd/N"
// duplicated that is no file). Only system calls: runs in the child.
bool onPlainFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  FileSystemKind kind;
#if defined(__APPLE__)
  kind.name = std::string_view(
      fs.f_fstypename, ::strnlen(fs.f_fstypename, sizeof fs.f_fstypename));
#else
  kind.magic = static_cast<int64_t>(fs.f_type);
#endif
  return !DescribesProcesses(kind);
}

// The child's whole life: only system calls on what the parent prepared.
[[noreturn]] void readAsChild(const char* path, const Identity& who,
                              int groupCount, char* buf, size_t limit, int out,
                              const CloseList& toClose) {
  closeAllBut(out, toClose);
  // A session of its own, with no controlling terminal: "/dev/tty" would
  // otherwise be the helper's (ENXIO now, on both systems). A forked child
  // leads no process group, so setsid cannot fail here.
  if (::setsid() < 0) ::_exit(kOtherFailure);
  if (::setgroups(groupCount, who.groups.data()) != 0 ||
      ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
    ::_exit(kCannotDrop);
  }
  const int fd = openForReading(path);
  if (fd < 0) ::_exit(statusFor(errno));
  if (!onPlainFileSystem(fd)) ::_exit(kProcessFile);
  size_t sent = 0;
  // One byte past the bound tells the parent the file is too large.
  while (sent <= limit) {
    ssize_t n = ::read(fd, buf, kBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ::_exit(statusFor(errno));
    if (n == 0) break;
    if (!writeAll(out, buf, static_cast<size_t>(n))) ::_exit(kOtherFailure);
    sent += static_cast<size_t>(n);
  }
  ::_exit(0);
}

// Owns the child until it has been reaped: one that is left behind (a
// deadline, a bound, an early return) is killed first.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t child) : pid(child) {}
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)Wait();
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Waits for the child's end; its status, or -1 when it cannot be had.
  int Wait() {
    auto status = Reap(std::exchange(pid, -1));
    return status.ok() ? *status : -1;
  }

 private:
  pid_t pid;
};

}  // namespace

bool DescribesProcesses(const FileSystemKind& fs) {
  // Linux's PROC_SUPER_MAGIC (linux/magic.h).
  constexpr int64_t kProcMagic = 0x9fa0;
  return fs.magic == kProcMagic || fs.name == "fdesc";
}

base::Result<std::string> ReadFileAs(const std::string& path,
                                     const Identity& who, size_t maxBytes,
                                     std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  if (who.groups.size() >
      static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Error::FromErrno("read as uid " + std::to_string(who.uid),
                                  EINVAL);
  }
  const int groupCount = static_cast<int>(who.groups.size());
  // The child's buffer, made before the fork; the parent reads the pipe
  // into its own copy. Not on the stack: callers run on small ones.
  std::vector<char> buffer(kBufferBytes);
  auto pipe = MakePipe();
  if (!pipe.ok()) return pipe.error();

  CloseList toClose;
#if !QUORVEL_LINUX_CALLS
  toClose.open = openDescriptors();
#endif
  toClose.bound = descriptorBound();
  pid_t pid = ::fork();
  if (pid < 0) return base::Error::FromErrno("fork", errno);
  if (pid == 0) {
    readAsChild(path.c_str(), who, groupCount, buffer.data(), maxBytes,
                pipe->writeEnd.get(), toClose);
  }
  ChildGuard child(pid);
  pipe->writeEnd.Reset();  // else the end of the stream never comes

  std::string data;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error::FromErrno("read " + path, ETIMEDOUT);
    }
    auto ready =
        WaitReady(pipe->readEnd.get(), /*forWrite=*/false, -1, left.count());
    if (!ready.ok()) return ready.error();
    if (*ready == Ready::kTimeout) continue;
    auto n = ReadSome(pipe->readEnd.get(), buffer.data(), buffer.size());
    if (!n.ok())
      return base::Error::FromErrno("read " + path, n.error().code());
    if (*n == 0) break;
    data.append(buffer.data(), *n);
    if (data.size() > maxBytes) {
      return base::Error::FromErrno("read " + path, EFBIG);
    }
  }

  const int status = child.Wait();
  if (status == -1 || !WIFEXITED(status)) {
    return base::Error::FromErrno("read " + path, EIO);
  }
  switch (int code = WEXITSTATUS(status)) {
    case 0:
      return data;
    case kCannotDrop:
      return base::Error::FromErrno("read as uid " + std::to_string(who.uid),
                                    EPERM);
    case kOtherFailure:
      return base::Error::FromErrno("read " + path, EIO);
    case kProcessFile:
      return base::Error::FromErrno("read " + path, EXDEV);
    default:
      return base::Error::FromErrno("read " + path, code);
  }
}

}  // namespace quorvel::platform
