#include "internal/base/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "internal/base/utf8.h"

namespace quorvel::base {
namespace {

std::atomic<int> logFd{STDERR_FILENO};

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Valid characters that still must not reach a log line as they are: they
// break lines or change how the text around them is shown.
bool hiddenOrBreaking(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendHexByte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    size_t len = 1;
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else if (b < 0x80) {
      appendHexByte(out, b);  // below 0x20, or 0x7F
    } else {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data());
      len = Utf8SequenceLength(p, p + text.size());
      if (len > 0 && !hiddenOrBreaking(Utf8Decode(p, len))) {
        out.append(text.substr(0, len));
      } else {
        if (len == 0) len = 1;  // not UTF-8: this byte alone
        for (size_t i = 0; i < len; i++) {
          appendHexByte(out, static_cast<unsigned char>(text[i]));
        }
      }
    }
    text.remove_prefix(len);
  }
  return out;
}

std::string FormatLogLine(std::string_view file, int line,
                          std::string_view message) {
  time_t now = time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  // Sized for any int in each field, so the compiler can see that nothing
  // is cut off; a real date takes 20 bytes.
  char stamp[80];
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
