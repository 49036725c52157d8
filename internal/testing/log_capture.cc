#include "internal/testing/log_capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>

#include "internal/base/log.h"

namespace quorvel::testing {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/quorvel-log-XXXXXX";
  fd = mkostemp(tmpl, O_APPEND | O_CLOEXEC);
  if (fd < 0) return;  // the log stays on standard error; text() is empty
  unlink(tmpl);
  base::SetLogFdForTesting(fd);
}

LogCapture::~LogCapture() {
  base::SetLogFdForTesting(-1);
  if (fd >= 0) close(fd);
}

std::string LogCapture::text() const {
  std::string all;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

std::vector<std::string> LogCapture::messages(std::string_view part) const {
  std::vector<std::string> out;
  for (std::string& m : LogMessages(text())) {
    if (m.find(part) != std::string::npos) out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> LogMessages(const std::string& text) {
  static const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+:\d+: (.*))");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, shape)) out.push_back(m[1]);
  }
  return out;
}

}  // namespace quorvel::testing
