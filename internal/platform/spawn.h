// Launching child processes with posix_spawn, waiting for them, and running
// a system tool to capture its output.
//
// Every launch resets the child's signal state (every catchable signal back
// to its default disposition, an empty signal mask), gives it /dev/null as
// standard input unless told otherwise, and lets no descriptor of ours into
// it beyond the ones mapped onto its standard streams: our descriptors are
// all close-on-exec, and on top of that the child closes every descriptor
// from 3 up before its program starts (Linux, glibc >= 2.34) or is spawned
// with POSIX_SPAWN_CLOEXEC_DEFAULT (macOS). All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/rwlock.h"

namespace quorvel::platform {

// Process-wide lock that orders descriptor creation against spawning.
// Spawn() holds it in write mode; the pipes that are made in two steps
// (create, then set FD_CLOEXEC; pipe.cc, where pipe2 is missing) hold it
// in read mode between them. The sockets made in two steps on macOS
// (socket.cc) do not take it, and need not: every spawn there passes
// POSIX_SPAWN_CLOEXEC_DEFAULT, which keeps every descriptor not mapped
// onto the child's standard streams out of it. On Linux every descriptor
// is created close-on-exec atomically, so nothing takes it in read mode
// there.
base::RWLock& SpawnLock();

struct SpawnRequest {
  // A path (run as given, a relative one against the working directory) or
  // a bare name without "/", looked up along PATH.
  std::string program;
  // The argument vector the child sees, argv[0] included.
  std::vector<std::string> argv;
  // Descriptors to become the child's standard output and standard error;
  // -1 gives it /dev/null instead. The caller keeps ownership and should
  // close its copies of pipe write ends once Spawn returns.
  int stdoutFd = -1;
  int stderrFd = -1;
  // Put the child in a new process group whose ID is its PID. The group is
  // in place before the child's program starts.
  bool newProcessGroup = false;
  // Make the child the leader of a new session, and with it of a new
  // process group whose ID is its PID (newProcessGroup is then implied and
  // not asked of the system: a session leader cannot change its group).
  // Outside the helper's session, no process of that session may send it
  // SIGCONT whatever its user (both kernels let a process of the same
  // session do so: xnu bsd/kern/kern_sig.c cansignal, Linux
  // check_kill_permission), and it has no controlling terminal. In place
  // before the child's program starts. For a startSuspended child on macOS:
  // xnu's posix_spawn (bsd/kern/kern_exec.c) stops the new task while it
  // activates the image (exec_mach_imgact, POSIX_SPAWN_START_SUSPENDED:
  // p_stat SSTOP and task_suspend_internal), then applies
  // POSIX_SPAWN_SETSID (setsid_internal) before the call returns the PID,
  // so by the time the caller can check or mark it, the stopped child is
  // in no session of the helper's.
  bool newSession = false;
  // Hand the child back stopped, its program loaded, for a check before it
  // runs; ResumeChild lets it go, SIGKILL ends it. macOS stops it before its
  // first instruction (POSIX_SPAWN_START_SUSPENDED). Elsewhere the child is
  // stopped with SIGSTOP right after the spawn, so it may have run a little
  // by then: the same steps for a caller, without the guarantee.
  bool startSuspended = false;
  // Leave out of the child's environment every variable whose name begins
  // with "DYLD_" (the dynamic loader's, which could load code into it).
  bool withoutLoaderVariables = false;
};

// Starts the child and returns its PID. A program that cannot be executed
// (missing, a directory, no execute permission, a bare name not on PATH) is
// an error here, never a child that dies at once.
base::Result<pid_t> Spawn(const SpawnRequest& request);

// Lets a child spawned with startSuspended run (SIGCONT).
base::Error ResumeChild(pid_t pid);

// Resolves a bare program name along PATH (unset PATH: "/usr/bin:/bin"; an
// empty entry is the working directory) to the first regular file we may
// execute. A name with a "/" is returned unchanged. Fails with ENOENT, or
// EACCES when only non-executable candidates were found.
base::Result<std::string> LookPath(std::string_view name);

// Blocks until the child pid has exited, without reaping it: the zombie
// keeps its PID and process group ID reserved until Reap(). EINTR is
// retried. An error (ECHILD) means there is no such child to wait for.
base::Error WaitExited(pid_t pid);

// Reaps the child pid, waiting for it if it still runs; EINTR is retried.
// Returns the raw wait status.
base::Result<int> Reap(pid_t pid);

struct ToolOutput {
  int exitStatus = -1;  // the exit status, or -1 when ended by a signal
  std::string out;      // everything the tool wrote to standard output
};

// How long RunTool waits for a tool by default: system tools that answer
// at once (ps, pgrep) but may hang on a process stuck in the kernel.
inline constexpr std::chrono::milliseconds kToolDeadline{3000};

// Runs the tool at an absolute path directly (no shell) with args after
// argv[0], standard input and standard error on /dev/null, reads its whole
// standard output and reaps it. A tool that has not exited, and closed its
// output, within deadline is killed (SIGKILL) and reaped, and the run fails
// with ETIMEDOUT: "run <path>: timed out after <N> ms". Should even SIGKILL
// not end it within a further moment (a process stuck in the kernel), it is
// left unreaped rather than waited for; the run fails all the same.
base::Result<ToolOutput> RunTool(
    const std::string& path, const std::vector<std::string>& args,
    std::chrono::milliseconds deadline = kToolDeadline);

}  // namespace quorvel::platform
