#include "internal/testing/line_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "gtest/gtest.h"
#include "internal/json/json.h"
#include "internal/platform/socket.h"

namespace quorvel::testing {
namespace {

// Just enough of an incoming line to tell a notification from a response.
struct Envelope {
  std::string Method;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("method", &Envelope::Method));
  }
};

std::atomic<LineClient::Observer> observer{nullptr};

// Tests read lines of any length.
constexpr size_t kNoBound = std::numeric_limits<size_t>::max();

}  // namespace

platform::UniqueFd UnixSocket() {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_TRUE(fd.valid()) << "socket: " << strerror(errno);
  if (fd.valid()) {
    EXPECT_EQ(::fcntl(fd.get(), F_SETFD, FD_CLOEXEC), 0);
  }
  return fd;
}

bool IsNotification(std::string_view line) {
  Envelope env;
  return json::Decode(line, env).ok() && !env.Method.empty();
}

void LineClient::SetObserver(Observer o) { observer.store(o); }

base::Result<LineClient> LineClient::Connect(const std::string& socketPath) {
  auto fd = platform::ConnectUnix(socketPath);
  if (!fd.ok()) return fd.error();
  return LineClient(std::move(fd.value()));
}

LineClient::LineClient(const std::string& socketPath) : framer(kNoBound) {
  auto r = platform::ConnectUnix(socketPath);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (r.ok()) fd = std::move(r.value());
}

LineClient::LineClient(platform::UniqueFd connected)
    : fd(std::move(connected)), framer(kNoBound) {}

base::Error LineClient::Send(const std::string& line) {
  if (Observer o = observer.load()) o(true, line);
  const std::string bytes = line + "\n";
  std::string_view left = bytes;
  while (!left.empty()) {
    ssize_t n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("write", errno);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

void LineClient::Write(std::string_view bytes) {
  if (Observer o = observer.load()) {
    for (std::string_view rest = bytes;;) {
      const size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) break;
      o(true, rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
  }
  while (!bytes.empty()) {
    ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "send: " << strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void LineClient::CloseWrite() { ::shutdown(fd.get(), SHUT_WR); }

base::Result<std::string> LineClient::ReadLine(
    std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    bool overlong = false;
    if (auto line = framer.NextLine(&overlong)) {
      std::string out(*line);
      if (Observer o = observer.load()) o(false, out);
      return out;
    }
    // Only once every line read is handed out: one move per read.
    framer.Compact();
    if (base::Error err = fill(deadline); !err.ok()) return err;
  }
}

base::Result<std::string> LineClient::Response(
    std::chrono::milliseconds patience) {
  for (;;) {
    base::Result<std::string> line = ReadLine(patience);
    if (!line.ok() || !IsNotification(*line)) return line;
    logs.push_back(std::move(*line));
  }
}

base::Result<std::string> LineClient::Call(const std::string& requestLine) {
  if (base::Error err = Send(requestLine); !err.ok()) {
    // A helper that refuses the connection (too many connections) writes
    // its one line and closes, possibly before our request went out: show
    // that line rather than the failed write.
    base::Result<std::string> line = ReadLine();
    if (line.ok()) return line;
    return err;
  }
  return Response();
}

bool LineClient::WaitEof(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (fill(deadline).ok()) {
  }
  return eof;
}

base::Error LineClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof) return base::Error::Msg("connection closed by the helper");
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return base::Error::Msg("no line in time");
  auto ready =
      platform::WaitReady(fd.get(), /*forWrite=*/false, -1, left.count());
  if (!ready.ok()) return ready.error();
  if (*ready == platform::Ready::kTimeout) {
    return base::Error::Msg("no line in time");
  }
  char chunk[65536];
  auto n = platform::ReadSome(fd.get(), chunk, sizeof chunk);
  if (!n.ok() || *n == 0) {
    eof = true;  // end of stream or reset: either way, closed
    return base::Error::Msg("connection closed by the helper");
  }
  framer.Feed({chunk, *n});
  return base::Error();
}

}  // namespace quorvel::testing
