// The request path: one request line in, its one answer line out.
//
// answerRequest is the only way a request line is answered. The server
// calls it for every line a connection sends; the handler tests, the fuzzer
// and the benchmarks call it too, so what they exercise is what runs. The
// server keeps the transport and the framing (cutting lines, the line bound);
// everything from the line's bytes to the answer's bytes happens here.
//
// A line that does not decode into a Request is answered -32600
// "Invalid JSON" with no id; every other line gets the answer of the handler
// of its method (handlers.h). A line may hold its line feed, and a carriage
// return before it: both count as white space.
//
// Echoes are short: an error answer's message holds at most
// kMaxErrorMessageBytes of text (cutEcho), whatever the handler put in it,
// so that a client cannot make the helper hold or send more for an error
// than it sent in the first place (a 1 MiB method of "<" would otherwise
// come back as 6 MiB of "\u003c").
//
// "history" is the one answer that must have an exact place among the
// notifications of its connection. It is made and queued in one step,
// through Reply::RespondInOrder, and only inside that step does the request
// path see the history.
//
// Runs on the caller's thread; answers to different connections may be
// made at the same time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/server/handlers.h"
#include "internal/server/history.h"

namespace quorvel::server {

// The longest error message an answer carries, in bytes before escaping:
// room for the longest path a Mac takes (1024 bytes, PATH_MAX) would make
// an error answer twice what an ordinary answer takes on the wire; half of
// that shows any path a person types and every message the helper makes of
// its own.
inline constexpr size_t kMaxErrorMessageBytes = 512;
// The longest method name "Method not found: " echoes: every method is a
// short word, so a longer name is shown by enough of it to recognise.
inline constexpr size_t kMaxMethodEchoBytes = 64;

// text if it holds at most maxBytes bytes; otherwise its first maxBytes
// bytes or fewer, cut where no UTF-8 sequence is split, followed by "…"
// (U+2026) to show the cut. A cut never takes more than three bytes back,
// so text that is not UTF-8 is cut at maxBytes less at most three; what
// the JSON writer then makes of such bytes (U+FFFD) is unchanged by the
// cut.
std::string cutEcho(std::string_view text, size_t maxBytes);

// Where the answer to a request line goes. Each line gets exactly one call
// of Respond or RespondInOrder.
class Reply {
 public:
  // Takes one encoded answer line (its line feed included). Empty: the
  // answer could not be encoded (that has been logged), nothing is sent.
  virtual void Respond(std::string line) = 0;
  // Calls answer once with the history (null: none is kept) and takes what
  // it returns as Respond does, in one step with the notification stream:
  // every notification sent before the line was taken into the history
  // before answer ran, and none after it was (LogFanout::RespondInOrder).
  virtual void RespondInOrder(
      const std::function<std::string(const History*)>& answer) = 0;

 protected:
  ~Reply() = default;
};

void answerRequest(const HandlerContext& ctx, std::string_view line,
                   Reply& reply);

// The answer's bytes, for callers with no notification stream around them
// (tests, the fuzzer, the benchmarks): answerRequest with a Reply that
// keeps the line and answers "history" from `history` (null holds none).
std::string answerRequest(const HandlerContext& ctx, std::string_view line,
                          const History* history = nullptr);

}  // namespace quorvel::server
