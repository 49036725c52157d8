// Incoming: what one line from the helper is, read once.
//
// The client frames the helper's byte stream into lines with a bound
// (base::LineFramer, kMaxLine) and reads each line as an Incoming record: a
// "log" notification (Method "log", its level and message), a response (an id,
// and a result or an error) or something else (another notification, a line
// that does not read). Nothing here does I/O or keeps state, so the fuzz
// target drives exactly the code a client runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/protocol/protocol.h"

namespace quorvel::client {

// The longest line a client takes from the helper, its line feed left out:
// a "history" answer holds at most 1 MiB of message text, which escaping
// may make six times longer, and a line of the engine's is far shorter.
inline constexpr size_t kMaxLine = 16u << 20;

// One line from the helper, read as every kind of line it may be.
// A "log" notification is read as Log alone, as cheaply as a reader that
// knows nothing else would read it (most lines are these); any other line
// is read as the record of the other members.
struct Incoming {
  protocol::LogNotification Log;
  std::string Method;
  std::optional<int64_t> ID;
  std::optional<json::RawJSON> Result;
  std::optional<protocol::Error> Error;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("method", &Incoming::Method),
                           json::Member("id", &Incoming::ID),
                           json::Member("result", &Incoming::Result),
                           json::Member("error", &Incoming::Error));
  }
};

// What a line is.
enum class LineKind {
  kLog,           // a "log" notification: Log.Params holds it
  kResponse,      // an answer with an id (Result or Error set)
  kRefusal,       // an error without an id: the helper refuses the connection
  kNotification,  // another notification: not for this client to interpret
  kUnreadable,    // not a line of the protocol; no method could be seen
};

// Reads line into *in and says what it is.
LineKind Classify(std::string_view line, Incoming* in);

}  // namespace quorvel::client
