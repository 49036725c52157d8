#include "internal/testing/line_client.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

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

}  // namespace

void LineClient::SetObserver(Observer o) { observer.store(o); }

base::Result<LineClient> LineClient::Connect(const std::string& socketPath) {
  auto fd = platform::ConnectUnix(socketPath);
  if (!fd.ok()) return fd.error();
  return LineClient(std::move(fd.value()));
}

base::Error LineClient::Send(const std::string& line) {
  if (Observer o = observer.load()) o(true, line);
  std::string out = line + "\n";
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(sock.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return base::Error();
}

base::Result<std::string> LineClient::ReadLine() {
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (Observer o = observer.load()) o(false, line);
      return line;
    }
    char chunk[65536];
    ssize_t n = ::read(sock.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("read", errno);
    }
    if (n == 0) return base::Error::Msg("connection closed by the helper");
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

base::Result<std::string> LineClient::Call(
    const std::string& requestLine,
    const std::function<void(const std::string&)>& onNotification) {
  if (base::Error err = Send(requestLine); !err.ok()) {
    // A helper that refuses the connection (too many connections) writes
    // its one line and closes, possibly before our request went out: show
    // that line rather than the failed write.
    base::Result<std::string> line = ReadLine();
    if (line.ok()) return line;
    return err;
  }
  for (;;) {
    base::Result<std::string> line = ReadLine();
    if (!line.ok()) return line.error();
    Envelope env;
    if (json::Decode(*line, env).ok() && !env.Method.empty()) {
      if (onNotification) onNotification(*line);
      continue;
    }
    return line;
  }
}

}  // namespace quorvel::testing
