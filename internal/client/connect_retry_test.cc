// The connect decisions, fed what each kernel answers: Linux's EAGAIN for a
// full queue and ECONNREFUSED for nobody listening, XNU's ECONNREFUSED for
// both and ENOTSOCK for a path that is no socket.
#include "internal/client/connect_retry.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "gtest/gtest.h"

namespace quorvel::client {
namespace {

using platform::System;
using std::chrono::milliseconds;

// If a row failed: a Mac's helper behind a burst of connections would read
// as not running (macOS, ECONNREFUSED at a socket, not retried), a dead
// helper would be called busy, or a client would wait out its whole time
// on a failure that cannot pass (no access, not a socket).
TEST(ConnectRetryTest, BusyIsRetriedAbsentOnlyWhenWaitingForAListener) {
  const auto kLeft = milliseconds(5000);
  const auto kNone = milliseconds(0);
  struct Case {
    const char* name;
    int err;
    System system;
    bool pathIsSocket;
    bool waitForListener;
    milliseconds left;
    Listener listener;
    bool retry;
  } cases[] = {
      // Linux: the full queue is EAGAIN, and only that is busy.
      {"linux full queue", EAGAIN, System::kLinux, true, false, kLeft,
       Listener::kBusy, true},
      {"linux full queue, time up", EAGAIN, System::kLinux, true, false, kNone,
       Listener::kBusy, false},
      {"linux socket left behind", ECONNREFUSED, System::kLinux, true, false,
       kLeft, Listener::kAbsent, false},
      {"linux socket left behind, reconnecting", ECONNREFUSED, System::kLinux,
       true, true, kLeft, Listener::kAbsent, true},
      {"linux a file that is no socket", ECONNREFUSED, System::kLinux, false,
       false, kLeft, Listener::kAbsent, false},
      {"linux no such path", ENOENT, System::kLinux, false, false, kLeft,
       Listener::kAbsent, false},
      {"linux no such path, reconnecting", ENOENT, System::kLinux, false, true,
       kLeft, Listener::kAbsent, true},
      {"linux no such path, reconnecting, time up", ENOENT, System::kLinux,
       false, true, kNone, Listener::kAbsent, false},
      {"linux no access", EACCES, System::kLinux, true, true, kLeft,
       Listener::kOther, false},
      // macOS: ECONNREFUSED at a socket may be a full queue, so it is
      // retried within the time, reconnecting or not.
      {"mac refused at a socket", ECONNREFUSED, System::kMacOS, true, false,
       kLeft, Listener::kBusyOrAbsent, true},
      {"mac refused at a socket, time up", ECONNREFUSED, System::kMacOS, true,
       false, kNone, Listener::kBusyOrAbsent, false},
      {"mac refused, the socket since removed", ECONNREFUSED, System::kMacOS,
       false, false, kLeft, Listener::kAbsent, false},
      {"mac refused, the socket since removed, reconnecting", ECONNREFUSED,
       System::kMacOS, false, true, kLeft, Listener::kAbsent, true},
      {"mac no such path", ENOENT, System::kMacOS, false, false, kLeft,
       Listener::kAbsent, false},
      {"mac a file that is no socket", ENOTSOCK, System::kMacOS, false, true,
       kLeft, Listener::kOther, false},
      {"mac no access", EACCES, System::kMacOS, true, false, kLeft,
       Listener::kOther, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListenerOf(c.err, c.system, c.pathIsSocket), c.listener);
    EXPECT_EQ(RetryConnect(c.err, c.system, c.pathIsSocket, c.waitForListener,
                           c.left),
              c.retry);
  }
}

}  // namespace
}  // namespace quorvel::client
