#include "internal/client/incoming.h"

#include <cstring>

namespace quorvel::client {

namespace {

// Just the method, for a notification whose params are not a log line's.
struct MethodOnly {
  std::string Method;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("method", &MethodOnly::Method));
  }
};

}  // namespace

std::optional<std::string_view> LineFramer::NextLine(bool* overlong) {
  *overlong = false;
  const char* base = buf.data() + start;
  const size_t have = buf.size() - start;
  const void* nl = have > scanned
                       ? std::memchr(base + scanned, '\n', have - scanned)
                       : nullptr;
  if (nl == nullptr) {
    scanned = have;
    if (have > bound) *overlong = true;
    return std::nullopt;
  }
  const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
  if (len > bound) {
    *overlong = true;
    return std::nullopt;
  }
  start += len + 1;
  scanned = 0;
  return std::string_view(base, len);
}

bool LineFramer::HasLine() {
  const char* base = buf.data() + start;
  const size_t have = buf.size() - start;
  if (have <= scanned) return false;
  const void* nl = std::memchr(base + scanned, '\n', have - scanned);
  if (nl == nullptr) {
    scanned = have;
    return false;
  }
  // NextLine finds it at once from here.
  scanned = static_cast<size_t>(static_cast<const char*>(nl) - base);
  return true;
}

void LineFramer::Compact() {
  if (start == 0) return;
  buf.erase(0, start);
  start = 0;
}

LineKind Classify(std::string_view line, Incoming* in) {
  if (json::DecodeReusing(line, in->Log).ok() &&
      in->Log.Method == protocol::kMethodLog) {
    return LineKind::kLog;
  }
  // Decode starts from an all-zero record (Log included), and leaves one
  // on failure.
  if (json::Decode(line, *in).ok()) {
    if (!in->Method.empty()) {
      // A "log" notification whose params do not read still took its
      // number in the helper's stream: it counts, with an empty level and
      // message.
      return in->Method == protocol::kMethodLog ? LineKind::kLog
                                                : LineKind::kNotification;
    }
    if (in->ID.has_value() && *in->ID != 0 &&
        (in->Result.has_value() || in->Error.has_value())) {
      return LineKind::kResponse;
    }
    if (in->Error.has_value()) return LineKind::kRefusal;
    return LineKind::kUnreadable;
  }
  // Perhaps a notification this client does not know, whose params are of
  // another shape.
  MethodOnly m;
  if (json::Decode(line, m).ok() && !m.Method.empty()) {
    // A "log" notification whose params do not read still took its number
    // in the helper's stream: it counts, with an empty level and message.
    const bool log = m.Method == protocol::kMethodLog;
    in->Method = std::move(m.Method);
    return log ? LineKind::kLog : LineKind::kNotification;
  }
  return LineKind::kUnreadable;
}

}  // namespace quorvel::client
