// What a failed connect to the helper's socket says about the helper, and
// whether to try again: plain functions of the errno, the system, whether
// the path names a socket and the time left, so that the tests here run
// them with a Mac's answers as well as Linux's.
//
// The two kernels answer a full queue of connections differently. Linux
// refuses a non-blocking connect to a listener whose queue is full with
// EAGAIN, and one to a socket nobody listens on with ECONNREFUSED. XNU
// answers both with ECONNREFUSED (unp_connect refuses when sonewconn makes
// no socket, which it does not while the queue is full), so on a Mac a busy
// helper and a socket left behind by a helper that is gone look alike until
// one of them takes the connection.
#pragma once

#include <chrono>

#include "internal/platform/system.h"

namespace quorvel::client {

// Who is at the path, as far as a failed connect tells.
enum class Listener {
  kAbsent,        // nobody listens: no such path, or a socket left behind
  kBusy,          // a listener whose queue of connections is full
  kBusyOrAbsent,  // a Mac's ECONNREFUSED at a socket: either of the two
  kOther,         // any other failure (no access, not a socket, ...)
};

// What connect's errno `err` says on `system`; pathIsSocket: whether the
// path named a socket after the failure.
Listener ListenerOf(int err, platform::System system, bool pathIsSocket);

// Whether to connect again, with `left` until the caller's deadline: while
// time is left, to a listener that is or may be busy, and to an absent one
// when the caller waits for a listener to come (a reconnect).
bool RetryConnect(int err, platform::System system, bool pathIsSocket,
                  bool waitForListener,
                  std::chrono::steady_clock::duration left);

}  // namespace quorvel::client
