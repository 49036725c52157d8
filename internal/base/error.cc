#include "internal/base/error.h"

#include <string.h>

namespace quorvel::base {

namespace {

// strerror_r comes in two shapes: the XSI one (macOS, musl) returns 0 or an
// error number and fills buf; the GNU one (glibc with _GNU_SOURCE, which
// libstdc++ turns on) returns the text, which may be a static string rather
// than buf. Overloading on the return type picks the right reading on each
// platform without naming one.
[[maybe_unused]] std::string errnoTextFrom(int r, const char* buf, int code) {
  if (r != 0) return "error " + std::to_string(code);
  return std::string(buf);
}

[[maybe_unused]] std::string errnoTextFrom(const char* r, const char* buf,
                                           int /*code*/) {
  return r != nullptr ? std::string(r) : std::string(buf);
}

}  // namespace

std::string ErrnoText(int code) {
  char buf[256];
  buf[0] = '\0';
  return errnoTextFrom(strerror_r(code, buf, sizeof buf), buf, code);
}

Error Error::FromErrno(std::string_view context, int code) {
  std::string t(context);
  if (!t.empty()) t += ": ";
  t += ErrnoText(code);
  return Msg(std::move(t), code);
}

}  // namespace quorvel::base
