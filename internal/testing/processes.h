// Looking at processes and descriptors from outside, and waiting for a
// condition with a deadline.
#pragma once

#include <chrono>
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

}  // namespace quorvel::testing
