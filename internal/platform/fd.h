// UniqueFd: sole owner of one file descriptor.
//
// Move-only; closes its descriptor exactly once, in the destructor or in
// Reset(). close(2) is never retried after EINTR: on both Linux and macOS the
// descriptor is gone (or in an unspecified state) and a retry could close a
// number another thread has just been given. -1 means "owns nothing".
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorvel::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int owned) : fd(owned) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd, -1); }

  // Closes the current descriptor (if any) and takes ownership of newFd.
  void Reset(int newFd = -1);

 private:
  int fd = -1;
};

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed (a
// daemon started by a script that closed them), so that nothing the process
// opens later takes one of those numbers: a pipe there would receive the
// daemon log, or be handed to a spawn that maps it onto itself, which on
// macOS leaves its close-on-exec flag set and the engine without that
// stream. Call first in main, before any other descriptor or thread exists.
// Fails with "open /dev/null" and its errno.
base::Error OpenStandardDescriptors();

// Sets or clears O_NONBLOCK on fd, leaving its other status flags; a
// descriptor that has the wanted mode already is not changed. Fails with
// "fcntl" and its errno.
base::Error SetNonBlocking(int fd, bool nonBlocking);

// Reads at most `size` bytes from fd into buf with one read(2), retried on
// EINTR. Returns how many it read, 0 at the end of the stream; fails with
// "read" and its errno (EAGAIN or EWOULDBLOCK: a non-blocking descriptor
// had nothing to read).
base::Result<size_t> ReadSome(int fd, char* buf, size_t size);

// Waits as poll(2) does for the entries of fds, for at most timeoutMs
// (negative: no bound; 0: only looks). When a signal cuts the wait short it
// waits again for what is left of the time-out. Returns how many entries
// have events (0: the time ran out); fails with "poll" and its errno.
base::Result<int> Poll(std::span<struct pollfd> fds, int64_t timeoutMs);

// What WaitReady saw.
enum class Ready { kFd, kWake, kTimeout };

// Waits until fd can be read (or, with forWrite, written), or has failed or
// ended; or wakeFd (when not negative) can be read; or timeoutMs passes
// (negative: no limit), as Poll waits. fd wins when both are ready. Fails
// only as "poll" with its errno.
base::Result<Ready> WaitReady(int fd, bool forWrite, int wakeFd,
                              int64_t timeoutMs);

}  // namespace quorvel::platform
