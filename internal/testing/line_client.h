// LineClient: the test suites' client of a line-delimited socket (the
// helper's, or one end of a pair): sends bytes or lines, and reads whole
// lines with a deadline, framed as the product frames them
// (base::LineFramer). Programs use libquorvel's client (internal/client)
// instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "internal/base/error.h"
#include "internal/base/line_framer.h"
#include "internal/base/result.h"
#include "internal/platform/fd.h"

namespace quorvel::testing {

// How long a test waits for something that should come. Generous: the
// sanitizer builds run everything several times slower.
inline constexpr std::chrono::milliseconds kPatience{20000};

// A new, unconnected Unix stream socket, close-on-exec; invalid (and the
// running test failed) when none can be made.
platform::UniqueFd UnixSocket();

// True when line is a notification (it has a "method" member) rather than
// a response.
bool IsNotification(std::string_view line);

// One connection, read as lines. Not thread-safe: one thread uses it.
class LineClient {
 public:
  // Connects to the socket; the error's code is the connect errno (ENOENT,
  // ECONNREFUSED, EACCES) so callers can say "helper not running".
  static base::Result<LineClient> Connect(const std::string& socketPath);
  // Connects too; a failure is reported to the running test and leaves the
  // client unconnected.
  explicit LineClient(const std::string& socketPath);
  // Takes a connected socket over.
  explicit LineClient(platform::UniqueFd connected);

  // Sees every line that any LineClient of this process sends (sent true) or
  // reads, without its line feed: for tests that record what crosses the
  // socket. Set it before any client is used; nullptr (the default) for
  // none.
  using Observer = void (*)(bool sent, std::string_view line);
  static void SetObserver(Observer o);

  bool connected() const { return fd.valid(); }
  int get() const { return fd.get(); }

  // Sends one line; a line feed is appended.
  base::Error Send(const std::string& line);
  // Sends all of bytes as they are (any number of lines, or part of one);
  // a failure fails the running test.
  void Write(std::string_view bytes);
  // Ends the sending side; reading goes on.
  void CloseWrite();

  // The next line without its line feed; an error at the end of the stream
  // or when none comes within patience.
  base::Result<std::string> ReadLine(
      std::chrono::milliseconds patience = kPatience);
  // The next response (a line that is not a notification); the
  // notifications on the way are kept in `logs`.
  base::Result<std::string> Response(
      std::chrono::milliseconds patience = kPatience);
  // Sends requestLine and returns its response.
  base::Result<std::string> Call(const std::string& requestLine);

  // Reads until the end of the stream, keeping what it reads unread; false
  // if the end does not come within patience.
  bool WaitEof(std::chrono::milliseconds patience = kPatience);
  // Bytes received and not read as lines.
  size_t unread() const { return framer.pending(); }

  std::vector<std::string> logs;  // notifications passed over by Response()

 private:
  // Reads what comes before deadline into the framer.
  base::Error fill(std::chrono::steady_clock::time_point deadline);

  platform::UniqueFd fd;
  base::LineFramer framer;
  bool eof = false;  // the stream ended (or was reset)
};

// Matches a Result holding a line that m matches (a string or a matcher):
// EXPECT_THAT(client.Response(), IsLine(VersionAnswer(1))).
MATCHER_P(IsLine, m,
          "is a line that " + ::testing::DescribeMatcher<std::string>(m)) {
  if (!arg.ok()) {
    *result_listener << "no line: " << arg.error().message();
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

}  // namespace quorvel::testing

namespace quorvel::base {

// How gtest shows a line read, or why none was.
inline void PrintTo(const Result<std::string>& r, std::ostream* os) {
  if (r.ok()) {
    *os << '"' << *r << '"';
  } else {
    *os << "(no line: " << r.error().message() << ")";
  }
}

}  // namespace quorvel::base
