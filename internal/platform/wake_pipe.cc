#include "internal/platform/wake_pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/socket.h"

namespace quorvel::platform {

base::Result<WakePipe> WakePipe::Make() {
  // Close-on-exec both, and SO_NOSIGPIPE both on macOS; the server end is
  // non-blocking already, the client end is made so here.
  auto pair = MakeSocketPair();
  if (!pair.ok()) return pair.error();
  WakePipe p;
  p.readEnd = std::move(pair->server);
  p.writeEnd = std::move(pair->client);
  if (base::Error err = SetNonBlocking(p.writeEnd.get(), true); !err.ok()) {
    return err;
  }
  return p;
}

void WakePipe::Wake() const {
  const char byte = 1;
  ssize_t n;
  do {
    n = ::send(writeEnd.get(), &byte, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the channel is full, so a wake is pending already. EPIPE: the
  // read end was closed, and nobody is left to wake.
}

void WakePipe::Drain() const {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN), or nothing more to read
  }
}

}  // namespace quorvel::platform
