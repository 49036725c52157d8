#include "internal/client/connect_retry.h"

#include <cerrno>

namespace quorvel::client {

Listener ListenerOf(int err, platform::System system, bool pathIsSocket) {
  if (err == EAGAIN || err == EWOULDBLOCK) return Listener::kBusy;
  switch (err) {
    case ENOENT:
      return Listener::kAbsent;
    case ECONNREFUSED:
      // Linux: nobody listens (at a socket, or at a file that is none).
      // macOS: a full queue or nobody listening; a path that is no longer
      // a socket was taken away by a helper that shut down.
      if (system == platform::System::kMacOS && pathIsSocket) {
        return Listener::kBusyOrAbsent;
      }
      return Listener::kAbsent;
    default:
      return Listener::kOther;
  }
}

bool RetryConnect(int err, platform::System system, bool pathIsSocket,
                  bool waitForListener,
                  std::chrono::steady_clock::duration left) {
  if (left <= left.zero()) return false;
  switch (ListenerOf(err, system, pathIsSocket)) {
    case Listener::kBusy:
    case Listener::kBusyOrAbsent:
      return true;
    case Listener::kAbsent:
      return waitForListener;
    case Listener::kOther:
      return false;
  }
  return false;
}

}  // namespace quorvel::client
