#include "internal/base/error.h"

#include <string.h>

namespace quorvel::base {

std::string ErrnoText(int code) {
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r may return a static string instead of filling buf; the
  // XSI variant returns an int. Handle both.
  auto r = strerror_r(code, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return r != nullptr ? std::string(r) : std::string(buf);
  } else {
    if (r != 0) return "error " + std::to_string(code);
    return std::string(buf);
  }
}

Error Error::FromErrno(std::string_view context, int code) {
  std::string t(context);
  if (!t.empty()) t += ": ";
  t += ErrnoText(code);
  return Msg(std::move(t), code);
}

}  // namespace quorvel::base
