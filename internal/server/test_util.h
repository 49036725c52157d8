// Shared pieces of the server tests: a temporary directory, scripts for the
// stand-in engine, and a line-oriented test client.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/log.h"
#include "internal/platform/fd.h"
#include "internal/platform/socket.h"

namespace quorvel::server::testing {

using namespace std::chrono_literals;

// Generous: the sanitizer builds run everything several times slower.
inline constexpr std::chrono::milliseconds kPatience = 20s;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorvel-server-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
};

// The daemon log, captured in a file for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& file) : path(file) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::SetLogFdForTesting(fd);
  }
  ~LogCapture() {
    base::SetLogFdForTesting(-1);
    ::close(fd);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The messages of the lines logged so far that contain `part`, without
  // the time stamp and source position.
  std::vector<std::string> messages(std::string_view part = "") const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      // "YYYY/MM/DD HH:MM:SS file.cc:N: message"
      size_t pos = line.find(": ", 20);
      if (pos != std::string::npos) line.erase(0, pos + 2);
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::string path;
  int fd;
};

// Writes a script for the stand-in engine and returns its path.
inline std::string writeScript(const std::string& dir, const std::string& name,
                               const std::string& body) {
  std::string p = dir + "/" + name;
  std::ofstream(p) << body;
  return p;
}

inline std::string enginePath() { return QUORVEL_TEST_ENGINE; }

// "start" params naming the stand-in engine and a script.
inline std::string startLine(int64_t id, const std::string& script) {
  return "{\"id\":" + std::to_string(id) +
         ",\"method\":\"start\",\"params\":{\"tarnixPath\":\"" + enginePath() +
         "\",\"configPath\":\"" + script + "\"}}\n";
}

inline bool isNotification(std::string_view line) {
  return line.rfind("{\"method\":\"log\"", 0) == 0;
}

inline std::string logLine(std::string_view level, std::string_view message) {
  return "{\"method\":\"log\",\"params\":{\"level\":\"" + std::string(level) +
         "\",\"message\":\"" + std::string(message) + "\"}}";
}

// One client connection that reads whole lines.
class Client {
 public:
  explicit Client(const std::string& socketPath) {
    auto r = platform::ConnectUnix(socketPath);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) fd = std::move(r.value());
  }

  explicit Client(platform::UniqueFd connected) : fd(std::move(connected)) {}

  bool connected() const { return fd.valid(); }
  int get() const { return fd.get(); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "send: " << strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void closeWrite() { ::shutdown(fd.get(), SHUT_WR); }

  // The next line without its line feed; nothing at the end of the stream
  // or when none comes within the patience.
  std::optional<std::string> readLine(
      std::chrono::milliseconds patience = kPatience) {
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

  // The next response; notifications on the way are kept in `logs`.
  std::optional<std::string> response() {
    for (;;) {
      auto line = readLine();
      if (!line || !isNotification(*line)) return line;
      logs.push_back(*line);
    }
  }

  // Reads until the end of the stream; false if it does not come in time.
  // Unread bytes stay in `buf`.
  bool waitEof(std::chrono::milliseconds patience = kPatience) {
    buf.erase(0, pos);
    pos = 0;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (fill(deadline)) {
    }
    return eof;
  }

  std::vector<std::string> logs;  // notifications seen by response()
  std::string buf;                // bytes received; buf[pos:] not yet read
  bool eof = false;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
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

  platform::UniqueFd fd;
  size_t pos = 0;
};

}  // namespace quorvel::server::testing
