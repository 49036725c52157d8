// Looking at processes and descriptors from outside, and waiting for a
// condition with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// The file descriptors open in this process, in increasing order (those
// below 1024).
std::vector<int> OpenFds();

// True while pid exists and is not a zombie (ended, but not reaped yet:
// where init does not reap orphans, an ended one can stay a zombie). Sends
// no signal. False for a pid below 1.
bool ProcessRunning(long pid);

// Polls cond every 10 ms until it holds or limit has passed; returns its
// last value, which is taken once more at the deadline.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (the
// kernel's pick for port 0), for a test engine to take; 0 on failure.
int FreeLoopbackPort();

// Runs argv (a path, no search) with stdout and stderr appended to logPath
// and each of env ("NAME=value") set in its environment, stdin from
// /dev/null; returns the child. With closedStreams, the child runs with
// descriptors 0, 1 and 2 closed instead (logPath unused). Everything the
// child needs is made before the fork, so the test may have threads.
pid_t SpawnLogged(const std::vector<std::string>& argv,
                  const std::string& logPath,
                  const std::vector<std::string>& env = {},
                  bool closedStreams = false);

// Waits for the child to exit; returns its exit status (128 + the signal
// when a signal ended it), or -1 on time-out (the child is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quorvel::testing
