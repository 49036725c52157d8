#include "internal/platform/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "internal/platform/portable.h"
#include "internal/platform/users.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/ucred.h>
#endif

#if defined(__linux__)
#include <cstdio>
#endif

namespace quorvel::platform {
namespace {

base::Error errnoError(const char* step) {
  return base::Error::FromErrno(step, errno);
}

// Fills addr for path; false when the path does not fit sun_path.
bool makeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// On macOS a socket's SO_NOSIGPIPE: a send to a vanished peer then fails
// with EPIPE instead of raising SIGPIPE. The kernel copies the option from a
// listener into each connection it accepts (sonewconn copies SOF_NOSIGPIPE),
// so no accepted socket needs it set again.
base::Error setNoSigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return errnoError("setsockopt");
  }
#endif
  return {};
}

// Sets close-on-exec on a descriptor made without it.
base::Error setCloseOnExec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errnoError("fcntl");
  return {};
}

// A stream socket that is close-on-exec from its first instant where the
// platform allows it.
base::Result<UniqueFd> newStreamSocket() {
#if QUORVEL_LINUX_CALLS
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errnoError("socket");
#else
  // No SOCK_CLOEXEC: set the flag at once. A macOS spawn that races this
  // moment is covered by POSIX_SPAWN_CLOEXEC_DEFAULT.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return errnoError("socket");
  if (base::Error err = setCloseOnExec(fd.get()); !err.ok()) return err;
#endif
  if (base::Error err = setNoSigpipe(fd.get()); !err.ok()) return err;
  return fd;
}

}  // namespace

#if defined(MSG_NOSIGNAL) && !defined(QUORVEL_PORTABLE_PATHS)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif
const bool kSendsSuppressSigpipe =
#if defined(SO_NOSIGPIPE)
    true;
#else
    kSendFlags != 0;
#endif

int ClampListenBacklog(int64_t value) {
  if (value <= 0) return kDefaultListenBacklog;
  if (value > kMaxListenBacklog) return kMaxListenBacklog;
  return static_cast<int>(value);
}

int ListenBacklog() {
#if defined(__APPLE__)
  // listen(2): the backlog is silently limited to kern.ipc.somaxconn.
  int value = 0;
  size_t size = sizeof value;
  if (::sysctlbyname("kern.ipc.somaxconn", &value, &size, nullptr, 0) != 0) {
    return kDefaultListenBacklog;
  }
  return ClampListenBacklog(value);
#else
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
  if (f == nullptr) return kDefaultListenBacklog;
  long long value = 0;
  int n = std::fscanf(f, "%lld", &value);
  std::fclose(f);
  if (n != 1) return kDefaultListenBacklog;
  return ClampListenBacklog(value);
#endif
}

base::Result<UniqueFd> ListenUnix(const std::string& path, int backlog) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) {
    return base::Error::FromErrno("bind", ENAMETOOLONG);
  }
  auto fd = newStreamSocket();
  if (!fd.ok()) return fd.error();
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr),
             sizeof addr) != 0) {
    return errnoError("bind");
  }
  if (::listen(fd->get(), backlog) != 0) {
    base::Error err = errnoError("listen");
    ::unlink(path.c_str());
    return err;
  }
  if (base::Error err = SetNonBlocking(fd->get(), true); !err.ok()) {
    ::unlink(path.c_str());
    return err;
  }
  return std::move(fd.value());
}

base::Result<UniqueFd> AcceptUnix(int listenFd) {
  int raw;
#if QUORVEL_LINUX_CALLS
  do {
    raw = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw >= 0) return UniqueFd(raw);
  if (errno != ENOSYS) return errnoError("accept");
    // A kernel without accept4 takes the portable way below.
#endif
  do {
    raw = ::accept(listenFd, nullptr, nullptr);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errnoError("accept");
  UniqueFd fd(raw);
  // Only fcntl, which asks nothing of the socket and cannot fail for a peer
  // that has gone. macOS hands the connection the listener's O_NONBLOCK
  // (and its SO_NOSIGPIPE); Linux hands over neither, so it is set here.
  if (base::Error err = setCloseOnExec(fd.get()); !err.ok()) return err;
  if (base::Error err = SetNonBlocking(fd.get(), true); !err.ok()) return err;
  return fd;
}

bool IsClientGone(int code) {
  switch (code) {
    case EAGAIN:  // accept: it went between poll() and accept()
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:  // accept: it went before it was taken
    case EINTR:
    case ENOTCONN:  // a step on the socket after its peer disconnected
    case ECONNRESET:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

base::Result<SocketPair> MakeSocketPair() {
  int fds[2];
#if QUORVEL_LINUX_CALLS
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errnoError("socketpair");
  }
  SocketPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return errnoError("socketpair");
  }
  SocketPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (int fd : fds) {
    if (base::Error err = setCloseOnExec(fd); !err.ok()) return err;
    if (base::Error err = setNoSigpipe(fd); !err.ok()) return err;
  }
#endif
  if (base::Error err = SetNonBlocking(pair.server.get(), true); !err.ok()) {
    return err;
  }
  return pair;
}

// Connects a new socket to path. nonBlocking: the flag is set before the
// connect, which then never waits (and is not retried: a Unix socket
// connects in the call or fails).
static base::Result<UniqueFd> connectUnix(const std::string& path,
                                          bool nonBlocking) {
  sockaddr_un addr;
  if (!makeAddress(path, addr)) {
    return base::Error::FromErrno("connect", ENAMETOOLONG);
  }
  auto fd = newStreamSocket();
  if (!fd.ok()) return fd.error();
  if (nonBlocking) {
    if (base::Error err = SetNonBlocking(fd->get(), true); !err.ok()) {
      return err;
    }
  }
  int r;
  do {
    r = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr),
                  sizeof addr);
  } while (r != 0 && errno == EINTR && !nonBlocking);
  if (r != 0) return errnoError("connect");
  return std::move(fd.value());
}

base::Result<UniqueFd> ConnectUnix(const std::string& path) {
  return connectUnix(path, /*nonBlocking=*/false);
}

base::Result<UniqueFd> ConnectUnixNonBlocking(const std::string& path) {
  return connectUnix(path, /*nonBlocking=*/true);
}

base::Result<size_t> SendNonBlocking(int fd, const struct iovec* iov,
                                     int iovcnt) {
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = const_cast<struct iovec*>(iov);
  msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(iovcnt);
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, kSendFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errnoError("write");
  return static_cast<size_t>(n);
}

base::Result<uint64_t> BytesWaiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) {
    return base::Error::FromErrno("ioctl FIONREAD", errno);
  }
  return static_cast<uint64_t>(n < 0 ? 0 : n);
}

base::Error WaitReadable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  auto r = Poll({&p, 1}, -1);
  if (!r.ok()) return r.error();
  return {};
}

base::Error ShutdownSocket(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return errnoError("shutdown");
  }
  return {};
}

base::Error ChmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return errnoError("chmod");
  return {};
}

namespace {

// The kernel's "no such ID" values ((uid_t)-1, a pid of 0 for a peer in
// another PID namespace) become -1.
int64_t knownUid(uid_t uid) {
  return uid == static_cast<uid_t>(-1) ? -1 : static_cast<int64_t>(uid);
}
int64_t knownPid(pid_t pid) { return pid > 0 ? pid : -1; }

}  // namespace

namespace {

int64_t knownGid(gid_t gid) {
  return gid == static_cast<gid_t>(-1) ? -1 : static_cast<int64_t>(gid);
}

#if !defined(__APPLE__)
// The user database's groups for creds.uid, for a kernel that keeps no
// record of the peer's own.
void groupsFromUserDatabase(PeerCredentials& creds) {
  if (creds.uid < 0) return;
  auto list = GroupsOfUser(static_cast<uid_t>(creds.uid));
  if (!list.ok()) return;
  creds.groups = std::move(list.value());
  creds.groupsFrom = PeerCredentials::GroupsFrom::kUserDatabase;
}
#endif

}  // namespace

std::optional<std::vector<gid_t>> GroupsOfPeerRecord(
    const PeerGroupRecord& record) {
  if (record.length < record.recordSize ||
      record.version != record.knownVersion) {
    return std::nullopt;
  }
  const auto n = static_cast<size_t>(std::clamp<int64_t>(
      record.count, 0, static_cast<int64_t>(record.slots.size())));
  return std::vector<gid_t>(record.slots.begin(),
                            record.slots.begin() + static_cast<ptrdiff_t>(n));
}

base::Result<PeerCredentials> PeerCredentialsOf(int fd) {
  PeerCredentials creds;
#if defined(__APPLE__)
  // getpeereid reads LOCAL_PEERCRED, which XNU keeps after the peer has
  // gone (UNP_HAVEPC); LOCAL_PEERPID then fails with ENOTCONN, and the pid
  // stays unknown.
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return errnoError("getpeereid");
  creds.uid = knownUid(uid);
  creds.gid = knownGid(gid);
  pid_t pid = 0;
  socklen_t len = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) == 0) {
    creds.pid = knownPid(pid);
  }
  // unix(4): LOCAL_PEERCRED gives the effective credentials (user ID and
  // group list) the client had when it called connect(2), as a struct
  // xucred (sys/ucred.h). A record of another layout than the one compiled
  // against is not read; cr_groups holds at most NGROUPS entries, the first
  // being the effective group.
  struct xucred cred;
  len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) == 0) {
    auto groups = GroupsOfPeerRecord(
        {len, sizeof cred, cred.cr_version, XUCRED_VERSION, cred.cr_ngroups,
         std::vector<gid_t>(std::begin(cred.cr_groups),
                            std::end(cred.cr_groups))});
    if (groups.has_value()) {
      creds.groups = std::move(*groups);
      creds.groupsFrom = PeerCredentials::GroupsFrom::kKernel;
    }
  }
#else
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return errnoError("getsockopt");
  }
  creds.uid = knownUid(cred.uid);
  creds.pid = knownPid(cred.pid);
  creds.gid = knownGid(cred.gid);
#if defined(SO_PEERGROUPS)
  // The groups of the same record as SO_PEERCRED's (Linux 4.13 and later).
  // Too small a buffer is ERANGE with the size needed in len.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; attempt++) {
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      creds.groups = std::move(groups);
      creds.groupsFrom = PeerCredentials::GroupsFrom::kKernel;
      break;
    }
    if (errno != ERANGE) {
      // An older kernel does not know the option.
      if (errno == ENOPROTOOPT) groupsFromUserDatabase(creds);
      break;
    }
    groups.resize(len / sizeof(gid_t) + 1);
  }
#else
  groupsFromUserDatabase(creds);
#endif
#endif
  return creds;
}

}  // namespace quorvel::platform
