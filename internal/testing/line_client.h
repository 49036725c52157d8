// A minimal blocking client of the helper's control socket for the
// end-to-end tests: one request line out, lines in until the first that is
// not a notification, every line seen by an optional observer. Programs
// use libquorvel's client (internal/client) instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/platform/fd.h"

namespace quorvel::testing {

class LineClient {
 public:
  // Connects to the socket; the error's code is the connect errno (ENOENT,
  // ECONNREFUSED, EACCES) so callers can say "helper not running".
  static base::Result<LineClient> Connect(const std::string& socketPath);

  // Sees every line that any LineClient of this process sends (sent true) or
  // reads, without its line feed: for tests that record what crosses the
  // socket. Set it before any Client is used; nullptr (the default) for
  // none.
  using Observer = void (*)(bool sent, std::string_view line);
  static void SetObserver(Observer o);

  // Sends one line (a line feed is appended).
  base::Error Send(const std::string& line);

  // Reads the next line without its line feed. An error at end of stream.
  base::Result<std::string> ReadLine();

  // Sends the request and returns the first line that is not a notification
  // (a line without a "method" member); notifications seen meanwhile go to
  // onNotification when set.
  base::Result<std::string> Call(
      const std::string& requestLine,
      const std::function<void(const std::string&)>& onNotification = {});

 private:
  explicit LineClient(platform::UniqueFd fd) : sock(std::move(fd)) {}
  platform::UniqueFd sock;
  std::string buffer;
};

}  // namespace quorvel::testing
