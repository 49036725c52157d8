// A client of the control socket for tests: sends bytes, reads whole lines
// with a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/fd.h"

namespace quorvel::testing {

// How long a test waits for something that should come. Generous: the
// sanitizer builds run everything several times slower.
inline constexpr std::chrono::milliseconds kPatience{20000};

// A new, unconnected Unix stream socket, close-on-exec; invalid (and the
// running test failed) when none can be made.
platform::UniqueFd UnixSocket();

// One connection, read as lines. Not thread-safe: one thread uses it.
class Client {
 public:
  // Connects to socketPath; a failure is reported to the running test and
  // leaves the client unconnected.
  explicit Client(const std::string& socketPath);
  // Takes a connected socket over.
  explicit Client(platform::UniqueFd connected);

  bool connected() const { return fd.valid(); }
  int get() const { return fd.get(); }

  // Sends all of bytes (without SIGPIPE); a failure fails the running test.
  void send(std::string_view bytes);

  // Ends the sending side; reading goes on.
  void closeWrite();

  // The next line without its line feed; nothing at the end of the stream
  // or when none comes within patience.
  std::optional<std::string> readLine(
      std::chrono::milliseconds patience = kPatience);

  // The next response (a line that is not a "log" notification); the
  // notifications on the way are kept in `logs`.
  std::optional<std::string> response();

  // Reads until the end of the stream; false if it does not come within
  // patience. Unread bytes stay in `buf`.
  bool waitEof(std::chrono::milliseconds patience = kPatience);

  std::vector<std::string> logs;  // notifications passed over by response()
  std::string buf;                // bytes received; buf[pos:] not yet read
  bool eof = false;               // the stream ended (or was reset)

 private:
  // Reads what comes before deadline into buf; false at the end of the
  // stream or at the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);

  platform::UniqueFd fd;
  size_t pos = 0;
};

}  // namespace quorvel::testing
