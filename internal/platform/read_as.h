// Reading a file with another user's rights, for a root process that must
// not read on a client's behalf what that client could not read itself.
//
// ReadFileAs forks a short-lived child that takes on the identity (setgroups,
// setgid, setuid), opens the path (following symbolic links with that
// identity's rights, as the user's own open would), and sends the bytes back
// through a pipe. The parent bounds both the size and the time: past either
// bound the child is killed and reaped.
//
// The child is a copy of the helper, so it reads nothing that answers by
// who reads it rather than by the identity's rights: it leaves the helper's
// session first (setsid: "/dev/tty" then names no terminal), holds no
// descriptor of the helper's ("/dev/fd/N" names nothing of its own but a
// write-only pipe end), follows no magic link on Linux ("/proc/self/cwd",
// "/dev/stdin": openat2's RESOLVE_NO_MAGICLINKS, where the kernel has it),
// and refuses a file that, once opened, lies on a file system that
// describes processes (DescribesProcesses): "/proc/self/maps" would show
// the helper's own memory layout, which the user's own read of the helper's
// file is refused.
//
// The child is a fork of a process with threads, so until it exits it does
// only what is safe there: everything it touches (the path, the group list,
// the read buffer, the list of open descriptors) is made before the fork,
// and it calls nothing but close (first, on every descriptor but its end of
// the pipe: it must hold nothing of the helper's, such as another request's
// pipe or a client's socket; Linux closes them with close_range, other
// systems close those that /dev/fd listed before the fork, so the cost
// follows what is open rather than the open-file limit), setsid, setgroups,
// setgid, setuid, open (openat2 on Linux), fstatfs, read, write and _exit,
// all plain system calls that take no lock another thread could have held
// at the fork, and DescribesProcesses, which only compares. (POSIX lists
// close, setsid, setgid, setuid, open, read, write and _exit as
// async-signal-safe; setgroups, close_range, openat2 and fstatfs are no
// POSIX functions but system calls. glibc
// routes the set*id calls through its all-threads broadcast, which after a
// fork sees the one thread there is.) No exec follows, so the child needs no
// executable of its own and the answer does not depend on finding one.
//
// Thread-safe; blocks the calling thread for at most about `deadline`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorvel::platform {

// Who to read as: a user, its effective group and its supplementary groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The bytes of the file at path, read as who. Errors keep the errno, so
// callers branch on the kind:
//   what open or read answered the child (EACCES, ENOENT, EISDIR, ...);
//   EFBIG      the file holds more than maxBytes;
//   ETIMEDOUT  the child did not finish within deadline (a FIFO nobody
//              writes, a hung network file system);
//   EPERM      the child could not take on who (the caller is not root);
//   EXDEV      the file lies on a file system that describes processes
//              (DescribesProcesses), or its file system cannot be told;
//   the errno of a pipe or fork that failed.
// The child keeps no descriptor of the caller's but its pipe; it exits
// before the call returns.
base::Result<std::string> ReadFileAs(const std::string& path,
                                     const Identity& who, size_t maxBytes,
                                     std::chrono::milliseconds deadline);

// What fstatfs tells of the file system an open file lies on. Each system
// fills what it has: Linux a magic number (f_type), macOS a name
// (f_fstypename); the other stays empty.
struct FileSystemKind {
  int64_t magic = 0;
  std::string_view name;
};

// Whether files on fs may describe the process that reads them, so that a
// copy of the helper reading one would hand out the helper's own state
// (memory layout, environment, descriptors) however little its identity
// may read:
//   Linux: procfs (PROC_SUPER_MAGIC), wherever it is mounted, another mount
//          namespace's instance reached through /proc/<pid>/root included.
//          Every other kernel file system answers by the rights of the
//          identity alone (sysfs, cgroupfs, devtmpfs: what the user could
//          read itself); the magic links that lead from procfs onto
//          others are not followed where the kernel has openat2.
//   macOS: the kernel has no procfs (process data is served by sysctl and
//          proc_info, never as files). Its one file system that names the
//          reader's own state is the descriptor file system, "fdesc", part
//          of devfs today, mounted apart ("fdesc") on older releases;
//          opening "/dev/fd/N" duplicates the reader's descriptor N, which
//          for ReadFileAs's child is nothing but a write-only pipe end.
// Only compares: safe in a forked child.
bool DescribesProcesses(const FileSystemKind& fs);

}  // namespace quorvel::platform
