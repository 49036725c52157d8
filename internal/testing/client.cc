#include "internal/testing/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gtest/gtest.h"
#include "internal/platform/socket.h"
#include "internal/testing/protocol_text.h"

namespace quorvel::testing {

platform::UniqueFd UnixSocket() {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_TRUE(fd.valid()) << "socket: " << strerror(errno);
  if (fd.valid()) {
    EXPECT_EQ(::fcntl(fd.get(), F_SETFD, FD_CLOEXEC), 0);
  }
  return fd;
}

Client::Client(const std::string& socketPath) {
  auto r = platform::ConnectUnix(socketPath);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (r.ok()) fd = std::move(r.value());
}

Client::Client(platform::UniqueFd connected) : fd(std::move(connected)) {}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "send: " << strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::closeWrite() { ::shutdown(fd.get(), SHUT_WR); }

std::optional<std::string> Client::readLine(
    std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    size_t lf = buf.find('\n', pos);
    if (lf != std::string::npos) {
      std::string line = buf.substr(pos, lf - pos);
      pos = lf + 1;
      return line;
    }
    buf.erase(0, pos);
    pos = 0;
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> Client::response() {
  for (;;) {
    auto line = readLine();
    if (!line || !IsNotification(*line)) return line;
    logs.push_back(*line);
  }
}

bool Client::waitEof(std::chrono::milliseconds patience) {
  buf.erase(0, pos);
  pos = 0;
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (fill(deadline)) {
  }
  return eof;
}

bool Client::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  struct pollfd p = {fd.get(), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char chunk[65536];
  ssize_t n;
  do {
    n = ::read(fd.get(), chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    eof = true;  // end of stream or reset: either way, closed
    return false;
  }
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace quorvel::testing
