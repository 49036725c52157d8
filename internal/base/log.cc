#include "internal/base/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace quorvel::base {
namespace {

std::atomic<int> logFd{STDERR_FILENO};

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatLogLine(std::string_view file, int line,
                          std::string_view message) {
  time_t now = time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
           tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
           tmv.tm_min, tmv.tm_sec);
  std::string out;
  out.reserve(64 + message.size());
  out += stamp;
  out += baseName(file);
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += message;
  if (out.back() != '\n') out += '\n';
  return out;
}

void LogLine(std::string_view file, int line, std::string_view message) {
  std::string out = FormatLogLine(file, line, message);
  int fd = logFd.load(std::memory_order_relaxed);
  const char* p = out.data();
  size_t left = out.size();
  // One write normally carries the whole line; loop only on a short write.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logf(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    LogLine(file, line, std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  big.resize(static_cast<size_t>(n));
  LogLine(file, line, big);
}

void SetLogFdForTesting(int fd) {
  logFd.store(fd < 0 ? STDERR_FILENO : fd, std::memory_order_relaxed);
}

}  // namespace quorvel::base
