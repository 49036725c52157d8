/*
 * Range-checks a 64-bit process or group ID, then hands it to kill(2), negated for a group. The
 * check has to come first, because the shared helper narrows the target to pid_t without looking
 * at it.
 */
#include "internal/platform/signals.h"

#include <signal.h>

#include <cerrno>
#include <string>

namespace quorvel::platform {
namespace {

base::Error send(int64_t target, int sig) {
  if (::kill(static_cast<pid_t>(target), sig) != 0) {
    return base::Error::FromErrno("", errno);
  }
  return base::Error();
}

base::Error refused(const char* what, int64_t id) {
  return base::Error::Msg(
      std::string("refusing to signal ") + what + " " + std::to_string(id),
      EINVAL);
}

}  // namespace

std::string SignalConstantName(int sig) {
  // The signals POSIX names, which both systems we build for define.
  static constexpr struct {
    int number;
    const char* name;
  } kNames[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
      {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
      {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},
      {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},
      {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},
  };
  for (const auto& n : kNames) {
    if (n.number == sig) return n.name;
  }
  // Reached for numbers outside the table, such as 0, which gives "signal 0".
  return "signal " + std::to_string(sig);
}

base::Error SignalProcess(int64_t pid, int sig) {
  // Compared at 64 bits, before any narrowing: 4294967295 would turn into -1 as a 32-bit pid_t.
  if (pid < 1 || pid > kMaxPid) return refused("process", pid);
  return send(pid, sig);
}

base::Error SignalGroup(int64_t pgid, int sig) {
  if (pgid < 2 || pgid > kMaxPid) return refused("process group", pgid);
  // With pgid between 2 and 2147483647 the negated value still fits pid_t; group 1234 becomes
  // target -1234.
  return send(-pgid, sig);
}

}  // namespace quorvel::platform
