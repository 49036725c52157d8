// Unix-domain stream sockets for the control channel.
//
// Every descriptor made here is close-on-exec from the start (Linux:
// SOCK_CLOEXEC and accept4; elsewhere FD_CLOEXEC set at once, with macOS's
// spawn covering the moment between), so no engine the helper launches
// inherits a control socket. Calls interrupted by a signal are retried,
// except close().
//
// One behaviour on every system: a connection the server accepts is
// non-blocking by its descriptor (O_NONBLOCK), and no send relies on a
// per-call flag to keep from waiting. macOS takes MSG_DONTWAIT for a send's
// buffer lock only and waits for room in a blocking socket all the same, so
// a flag would hold Linux's behaviour and not a Mac's. Readers of such a
// connection wait in WaitReadable and take EAGAIN as "wait again".
//
// Writes to a vanished peer fail with EPIPE instead of raising SIGPIPE:
// MSG_NOSIGNAL on each send where the system has it (Linux; macOS 11 on),
// and on macOS also SO_NOSIGPIPE on every socket made here, which accepted
// connections inherit from their listener. The helper ignores SIGPIPE
// besides, which a build without the per-send guard relies on
// (kSendsSuppressSigpipe).
//
// All functions are safe to call from any thread.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Accepts one connection from a listener. The connection is non-blocking
// and close-on-exec, whatever the listener's flags. Nothing is asked of the
// connection's socket after the accept: a client that connected and closed
// at once leaves a socket the kernel may refuse options on (macOS refuses
// every setsockopt on a socket shut down both ways), and that must not
// look like a failure of the listener. EINTR is retried; EAGAIN and every
// other errno come back in the Error.
base::Result<UniqueFd> AcceptUnix(int listenFd);

// Whether errno `code` from AcceptUnix, or from a step taken on the new
// connection, means only that this one client is gone or never fully
// came: not a failure of the listener, and nothing to back off from.
bool IsClientGone(int code);

// A connected pair of stream sockets, both close-on-exec: `server` as
// AcceptUnix makes a connection (non-blocking), `client` blocking, as
// ConnectUnix makes one. For tests and benchmarks that serve a connection
// without a listener.
struct SocketPair {
  UniqueFd server;
  UniqueFd client;
};
base::Result<SocketPair> MakeSocketPair();

// Connects a blocking, close-on-exec stream socket to path (clients, tests).
base::Result<UniqueFd> ConnectUnix(const std::string& path);

// Connects a non-blocking, close-on-exec stream socket to path without
// waiting: a listener whose queue of connections is full fails it at once
// (EAGAIN on Linux, ECONNREFUSED on macOS) rather than holding the caller.
// A Unix socket connects in the call itself on both systems, so success
// means connected.
base::Result<UniqueFd> ConnectUnixNonBlocking(const std::string& path);

// Sends the buffers in one sendmsg() to a non-blocking socket (one from
// AcceptUnix or MakeSocketPair's `server`), without SIGPIPE. Returns the
// bytes taken, which may be fewer than offered; EAGAIN (full socket buffer),
// EPIPE and the rest come back in the Error. On a blocking descriptor it
// would wait for room: the descriptor, not the call, keeps it from waiting.
base::Result<size_t> SendNonBlocking(int fd, const struct iovec* iov,
                                     int iovcnt);

// Whether every send made here keeps a vanished peer from raising SIGPIPE
// by itself (MSG_NOSIGNAL or SO_NOSIGPIPE). False where only the process's
// own ignoring of SIGPIPE does (the portable-paths build on Linux), so a
// program that sends must ignore SIGPIPE there, as the helper always does.
extern const bool kSendsSuppressSigpipe;

// Waits until fd has something to read, has reached its end or failed
// (poll for POLLIN, retried on EINTR). A thread that is to block reading a
// socket waits here first: blocked in read() itself it would also wake each
// time the peer takes in data sent to it (the kernel wakes every sleeper
// on the socket when room to write comes free), while poll lets only input
// wake it.
base::Error WaitReadable(int fd);

// The bytes received on fd and not yet read (FIONREAD).
base::Result<uint64_t> BytesWaiting(int fd);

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

// macOS's LOCAL_PEERCRED record (struct xucred), as plain values, and what
// PeerCredentialsOf takes of it, so that the tests here run the decision
// with a Mac's values.
struct PeerGroupRecord {
  size_t length = 0;          // bytes getsockopt filled in
  size_t recordSize = 0;      // sizeof the record compiled against
  unsigned version = 0;       // its cr_version
  unsigned knownVersion = 0;  // XUCRED_VERSION compiled against
  int64_t count = 0;          // its cr_ngroups
  std::vector<gid_t> slots;   // all of cr_groups (NGROUPS, 16, of them)
};
// Nothing for a short record or one of another version; else its first
// `count` groups, `count` taken within [0, slots.size()]: the kernel
// records at most NGROUPS, however many groups the peer holds.
std::optional<std::vector<gid_t>> GroupsOfPeerRecord(
    const PeerGroupRecord& record);

}  // namespace quorvel::platform
