// The daemon log as tests see it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// Sends the daemon log (base::QLOG) to a file of its own from construction
// until destruction, when the log goes back to standard error. The file is
// unlinked at once and read back at any time, so a capture never fills up
// and never blocks a logging thread. One capture at a time: a second one
// takes the log over, and the first to end gives it back to standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, as written.
  std::string text() const;

  // The messages logged so far that contain part, in order (see
  // LogMessages).
  std::vector<std::string> messages(std::string_view part = "") const;

 private:
  int fd = -1;
};

// The message of each daemon log line in text, that is what follows
// "YYYY/MM/DD HH:MM:SS file:LINE: ", in order. Lines in another shape (what
// a sanitizer or another program wrote to the same file) are passed over.
std::vector<std::string> LogMessages(const std::string& text);

}  // namespace quorvel::testing
