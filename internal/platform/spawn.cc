#include "internal/platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/platform/fd.h"
#include "internal/platform/pipe.h"

#if defined(__APPLE__)
// environ(7): on macOS, code that may be linked into a shared library
// reaches `environ` only through _NSGetEnviron.
#include <crt_externs.h>
#define QUORVEL_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define QUORVEL_ENVIRON environ
#endif

namespace quorvel::platform {
namespace {

// Owns a posix_spawnattr_t from a successful init until scope exit.
class SpawnAttr {
 public:
  SpawnAttr() { rc = posix_spawnattr_init(&attr); }
  ~SpawnAttr() {
    if (rc == 0) posix_spawnattr_destroy(&attr);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  int initError() const { return rc; }
  posix_spawnattr_t* get() { return &attr; }

 private:
  posix_spawnattr_t attr;
  int rc;
};

// Owns a posix_spawn_file_actions_t likewise.
class FileActions {
 public:
  FileActions() { rc = posix_spawn_file_actions_init(&actions); }
  ~FileActions() {
    if (rc == 0) posix_spawn_file_actions_destroy(&actions);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int initError() const { return rc; }
  posix_spawn_file_actions_t* get() { return &actions; }

 private:
  posix_spawn_file_actions_t actions;
  int rc;
};

// Fills attr: process group, signal mask and dispositions, and on macOS
// close-on-exec for every descriptor not named by a file action. Returns an
// error number (posix_spawn* report errors by return value, not errno).
int setAttributes(SpawnAttr& attr, bool newProcessGroup, bool newSession,
                  bool suspended) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) {
    // setsid(2) in the child: its own session and group, both with its PID
    // as their ID. Not together with SETPGROUP: glibc and xnu apply both,
    // and whichever comes second fails (setsid for a group leader, setpgid
    // for a session leader) with EPERM.
    flags |= POSIX_SPAWN_SETSID;
  } else if (newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0: a new group whose ID is the child's PID, set in the child
    // before exec, so it exists when Spawn returns.
    if (int rc = posix_spawnattr_setpgroup(attr.get(), 0)) return rc;
  }
#if defined(__APPLE__)
  // posix_spawnattr_setflags(3): every descriptor that no file action names
  // is closed in the child, as if it were close-on-exec.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  // The child's program is loaded and stopped before its first instruction
  // (see ResumeChild).
  if (suspended) flags |= POSIX_SPAWN_START_SUSPENDED;
#else
  (void)suspended;
#endif
  // Our threads block SIGINT and SIGTERM; the child blocks nothing.
  sigset_t none;
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
  // Handlers reset on exec by themselves, but an ignored signal (SIGPIPE)
  // would stay ignored: put every catchable signal back to its default.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (int rc = posix_spawnattr_setsigdefault(attr.get(), &all)) return rc;
  return posix_spawnattr_setflags(attr.get(), flags);
}

int mapStream(FileActions& fa, int from, int to, int nullFlags) {
  if (from < 0) {
    return posix_spawn_file_actions_addopen(fa.get(), to, "/dev/null",
                                            nullFlags, 0);
  }
  return posix_spawn_file_actions_adddup2(fa.get(), from, to);
}

int setFileActions(FileActions& fa, const SpawnRequest& r) {
  if (int rc = posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO,
                                                "/dev/null", O_RDONLY, 0)) {
    return rc;
  }
  if (int rc = mapStream(fa, r.stdoutFd, STDOUT_FILENO, O_WRONLY)) return rc;
  if (int rc = mapStream(fa, r.stderrFd, STDERR_FILENO, O_WRONLY)) return rc;
#if defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Also closes descriptors that some library made without close-on-exec
  // or that our own process inherited: what CLOEXEC_DEFAULT does on macOS.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3)) {
    return rc;
  }
#endif
  return 0;
}

// The environment for a child: ours, without the dynamic loader's
// variables when asked.
std::vector<char*> childEnvironment(bool withoutLoaderVariables) {
  std::vector<char*> env;
  for (char** e = QUORVEL_ENVIRON; e != nullptr && *e != nullptr; e++) {
    if (withoutLoaderVariables && std::string_view(*e).starts_with("DYLD_")) {
      continue;
    }
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Stops a child that cannot be spawned stopped (see startSuspended), and
// waits until it is stopped or has ended, without reaping it or taking its
// report: an exit stays for its reaper, and a stop report is asked for by
// nobody (the reapers wait for exits only).
void stopSpawnedChild(pid_t pid) {
#if !defined(__APPLE__)
  if (::kill(pid, SIGSTOP) != 0) return;
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WSTOPPED | WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
#else
  (void)pid;
#endif
}

base::Error spawnError(const std::string& program, int rc) {
  return base::Error::FromErrno("exec " + program, rc);
}

// How long RunTool waits for a tool to be reaped after its SIGKILL.
constexpr std::chrono::milliseconds kKilledToolReapWait{1000};

// Milliseconds from now until `until`, rounded up, as poll() takes them.
int millisecondsUntil(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Reaps the child pid once it has exited, waiting until `until` at most;
// nothing when it still runs then. Fails when there is no such child.
base::Result<std::optional<int>> reapBefore(
    pid_t pid, std::chrono::steady_clock::time_point until) {
  // A tool that has closed its output is usually gone within a moment:
  // look often at first, then less often.
  auto pause = std::chrono::microseconds(200);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r < 0 && errno != EINTR) {
      return base::Error::FromErrno("waitpid", errno);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return std::optional<int>();
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

}  // namespace

base::RWLock& SpawnLock() {
  static base::RWLock* lock = new base::RWLock;  // never destroyed
  return *lock;
}

base::Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (name.empty()) {
    return base::Error::Msg("exec \"\": executable file not found in PATH",
                            ENOENT);
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/bin:/bin";
  int err = ENOENT;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate =
        dir.empty() ? std::string(name) : std::string(dir) + "/" += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        // An empty PATH entry stands for the working directory; "./" keeps
        // the result a path rather than a bare name.
        return dir.empty() ? "./" + candidate : candidate;
      }
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  std::string msg = "exec \"" + std::string(name) + "\": ";
  msg += err == EACCES ? "no executable file found in PATH"
                       : "executable file not found in PATH";
  return base::Error::Msg(std::move(msg), err);
}

base::Result<pid_t> Spawn(const SpawnRequest& request) {
  auto resolved = LookPath(request.program);
  if (!resolved.ok()) return resolved.error();
  const std::string& program = *resolved;

  SpawnAttr attr;
  if (attr.initError() != 0) return spawnError(program, attr.initError());
  if (int rc = setAttributes(attr, request.newProcessGroup, request.newSession,
                             request.startSuspended)) {
    return spawnError(program, rc);
  }
  FileActions fa;
  if (fa.initError() != 0) return spawnError(program, fa.initError());
  if (int rc = setFileActions(fa, request)) return spawnError(program, rc);

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const std::string& a : request.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> env = childEnvironment(request.withoutLoaderVariables);

  pid_t pid = -1;
  int rc;
  {
    base::WriterLock guard(SpawnLock());
    // glibc (>= 2.24, clone + exec in the child) and macOS both report a
    // failed exec through this return value.
    rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(),
                     env.data());
  }
  if (rc != 0) return spawnError(program, rc);
  if (request.startSuspended) stopSpawnedChild(pid);
  return pid;
}

base::Error ResumeChild(pid_t pid) {
  if (::kill(pid, SIGCONT) != 0) return base::Error::FromErrno("resume", errno);
  return base::Error();
}

base::Error WaitExited(pid_t pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) !=
         0) {
    if (errno != EINTR) return base::Error::FromErrno("waitid", errno);
  }
  return base::Error();
}

base::Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno("waitpid", errno);
  }
  return status;
}

base::Result<ToolOutput> RunTool(const std::string& path,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + deadline;
  auto p = MakePipe();
  if (!p.ok()) return p.error();
  SpawnRequest req;
  req.program = path;
  req.argv.push_back(path);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.stdoutFd = p->writeEnd.get();
  auto pid = Spawn(req);
  p->writeEnd.Reset();  // else the read below never sees the end
  if (!pid.ok()) return pid.error();

  ToolOutput result;
  char buf[4096];
  base::Error readErr;
  bool timedOut = false;
  while (true) {
    const int left = millisecondsUntil(until);
    if (left <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd pfd = {p->readEnd.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, left);
    if (ready == 0) continue;  // the deadline is checked above
    if (ready < 0) {
      if (errno == EINTR) continue;
      readErr = base::Error::FromErrno("poll " + path + " output", errno);
      break;
    }
    ssize_t n = ::read(p->readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErr = base::Error::FromErrno("read " + path + " output", errno);
      break;
    }
  }
  p->readEnd.Reset();  // a tool still writing gets EPIPE instead of blocking

  std::optional<int> status;
  if (!timedOut) {
    auto reaped = reapBefore(*pid, until);
    if (!reaped.ok()) return reaped.error();
    status = *reaped;
  }
  if (!status.has_value()) {
    // Still running at the deadline: killed, and given a moment to go.
    (void)::kill(*pid, SIGKILL);
    (void)reapBefore(*pid, Clock::now() + kKilledToolReapWait);
    return base::Error::Msg("run " + path + ": timed out after " +
                                std::to_string(deadline.count()) + " ms",
                            ETIMEDOUT);
  }
  if (!readErr.ok()) return readErr;
  result.exitStatus = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return result;
}

}  // namespace quorvel::platform
