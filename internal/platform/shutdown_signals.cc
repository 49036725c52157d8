/*
 * Blocks the stop signals and later collects them with sigwait. Both steps build their mask from
 * the same helper, so the set waited for is exactly the set that was blocked.
 */
#include "internal/platform/shutdown_signals.h"

#include <errno.h>
#include <signal.h>

namespace quorvel::platform {
namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void PrepareProcessSignals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdownSignal() {
  sigset_t set = shutdownSet();
  for (;;) {
    int signo = 0;
    // sigwait returns its error number rather than setting errno, so rc itself is compared; EINTR
    // just waits again.
    int rc = sigwait(&set, &signo);
    if (rc == 0) return signo;
    if (rc != EINTR) return SIGTERM;  // cannot wait: treat as a stop request
  }
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    default:
      return "signal";
  }
}

}  // namespace quorvel::platform
