// Unix-domain stream sockets for the control channel.
//
// Every descriptor made here is close-on-exec from the start (Linux:
// SOCK_CLOEXEC and accept4; macOS: FD_CLOEXEC set at once), so no engine the
// helper launches inherits a control socket. Writes to a vanished peer fail
// with EPIPE and never raise SIGPIPE (MSG_NOSIGNAL on Linux, SO_NOSIGPIPE on
// macOS). Calls interrupted by a signal are retried, except close().
//
// All functions are safe to call from any thread.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/platform/fd.h"

namespace quorvel::platform {

// Backlog used when the system maximum cannot be read or reads as 0.
inline constexpr int kDefaultListenBacklog = 128;
// Largest backlog ever asked for.
inline constexpr int kMaxListenBacklog = 65535;

// The system's maximum listen queue (Linux: /proc/sys/net/core/somaxconn,
// macOS: kern.ipc.somaxconn), clamped by ClampListenBacklog.
int ListenBacklog();

// At most kMaxListenBacklog; kDefaultListenBacklog for 0 or less.
int ClampListenBacklog(int64_t value);

// Creates a stream socket, binds it to path and listens with the given
// backlog. The listener is non-blocking, so a connection that vanishes
// between poll() and accept() costs an EAGAIN, never a hang. Fails with the
// errno of the step that failed ("bind: Address already in use").
base::Result<UniqueFd> ListenUnix(const std::string& path, int backlog);

// Accepts one connection from a listener. The connection is blocking,
// close-on-exec and (macOS) SO_NOSIGPIPE, whatever the listener's flags.
// EINTR is retried; EAGAIN and every other errno come back in the Error.
base::Result<UniqueFd> AcceptUnix(int listenFd);

// Connects a blocking, close-on-exec stream socket to path (clients, tests).
base::Result<UniqueFd> ConnectUnix(const std::string& path);

// Sends the buffers in one sendmsg() without blocking and without SIGPIPE.
// Returns the bytes taken, which may be fewer than offered; EAGAIN (full
// socket buffer), EPIPE and the rest come back in the Error.
base::Result<size_t> SendNonBlocking(int fd, const struct iovec* iov,
                                     int iovcnt);

// Waits until fd has something to read, has reached its end or failed
// (poll for POLLIN, retried on EINTR). A thread that is to block reading a
// socket waits here first: blocked in read() itself it would also wake each
// time the peer takes in data sent to it (the kernel wakes every sleeper
// on the socket when room to write comes free), while poll lets only input
// wake it.
base::Error WaitReadable(int fd);

// shutdown(SHUT_RDWR): a thread blocked reading fd returns 0 at once and
// writes fail, while the descriptor stays open for its owner to close.
// ENOTCONN (the peer already went) is not an error.
base::Error ShutdownSocket(int fd);

// Sets the permission bits of path exactly (the umask does not apply).
base::Error ChmodPath(const std::string& path, mode_t mode);

// Identity of the process at the other end of a connected Unix socket, as
// the kernel recorded it when the connection was made. -1 stands for
// unknown: a uid of -1 is nobody (in particular not root), and a pid of -1
// means the platform could not tell.
struct PeerCredentials {
  int64_t uid = -1;
  int64_t pid = -1;
  // The peer's effective group, -1 when unknown.
  int64_t gid = -1;
  // Its supplementary groups (the effective group may be among them), and
  // where the list came from: the kernel's record of the connecting process,
  // or, where the kernel keeps none, the user database's list for uid (what
  // the user would get at a new login, which may differ from what the process
  // holds). kUnknown: the list could not be had, and `groups` is empty.
  enum class GroupsFrom { kUnknown, kKernel, kUserDatabase };
  std::vector<gid_t> groups;
  GroupsFrom groupsFrom = GroupsFrom::kUnknown;
};
// Reads them once. Linux: SO_PEERCRED, and SO_PEERGROUPS for the groups
// (Linux 4.13 and later; on an older kernel the user database's list).
// macOS: getpeereid, LOCAL_PEERPID, and LOCAL_PEERCRED's struct xucred for
// the groups (at most NGROUPS of them: what the kernel records). Fails only
// when the user ID cannot be read.
base::Result<PeerCredentials> PeerCredentialsOf(int fd);

}  // namespace quorvel::platform
