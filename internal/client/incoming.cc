#include "internal/client/incoming.h"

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

// A "log" notification whose params do not read still took its number in
// the helper's stream: it counts as kLog, with an empty level and message.
LineKind Classify(std::string_view line, Incoming* in) {
  if (json::DecodeReusing(line, in->Log).ok() &&
      in->Log.Method == protocol::kMethodLog) {
    return LineKind::kLog;
  }
  // Decode starts from an all-zero record (Log included), and leaves one
  // on failure.
  if (json::Decode(line, *in).ok()) {
    if (!in->Method.empty()) {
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
    const bool log = m.Method == protocol::kMethodLog;
    in->Method = std::move(m.Method);
    return log ? LineKind::kLog : LineKind::kNotification;
  }
  return LineKind::kUnreadable;
}

}  // namespace quorvel::client
