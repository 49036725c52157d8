// Follower: the bookkeeping that turns a connection's "history" answer and
// the "log" notifications around it into every line exactly once, numbered,
// with every loss said.
//
// The helper places a "history" answer at an exact point among the
// notifications it queues on a connection: those before the answer are
// among its lines or older, those after it are newer, one sequence number
// each, in order. So after the answer, the n-th notification is the answer's
// last number plus n. The follower holds that number and nothing else of
// the stream; it does no I/O (the client feeds it what its connection reads)
// and takes no lock (the client's caller's thread owns it).
//
// Resuming after N (the last number a caller has seen): it asks for the
// lines after N - 1, so that the answer starts with line N itself while the
// same helper still retains it. An answer that starts later means lines
// N+1 ... first-1 aged out of the helper's history: a gap. An empty answer
// means the helper has no line numbered N or above, so its numbering began
// again (the helper restarted): a gap, and it asks once more from the start
// to learn where the new numbering stands. A caller that knows the helper
// changed (a new process answers on the socket) says so, and the follower
// asks from the start at once.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/protocol.h"

namespace quorvel::client {

// One thing a follower hands on, in stream order.
struct Event {
  enum class Kind {
    kLine,  // a line of the engine's or a notice of the helper's
    kGap,   // lines were lost between afterSeq and the next line
  };
  Kind kind = Kind::kLine;
  // kLine: its number (0 when the helper keeps no numbering); kGap: the
  // first number after the gap, 0 when not yet known.
  int64_t seq = 0;
  // kLine: when the helper took it in (a retained line) or when this
  // client read it (a notification), Unix milliseconds.
  int64_t timeMs = 0;
  std::string level;    // kLine: "info", "warn" or "error"
  std::string message;  // kLine
  // kGap: the last number seen before it.
  int64_t afterSeq = 0;
  // kGap: the helper restarted, and its numbering began again.
  bool helperRestarted = false;
  // kLine: the notification line as it came (without its line feed), when
  // the client keeps raw lines; empty for a line from a "history" answer.
  std::string raw;
  // kLine: it came in a "history" answer.
  bool retained = false;
};

// Where a follower hands its events on: the client's queue itself, so that
// an event is moved once on its way to the caller.
using EventQueue = std::deque<Event>;

class Follower {
 public:
  enum class State {
    kIdle,      // not following: notifications are not kept
    kAsking,    // a "history" request is out; its answer decides
    kNumbered,  // following, every line numbered
    kPlain,     // following a helper without "history": no numbers
  };

  // What an answer to the "history" request decided.
  struct Decision {
    enum class Kind {
      kFollowing,  // following with numbers
      kPlain,      // the helper has no "history" (-32601): following plainly
      kAskAgain,   // send "history" again, with AskAfter()
      kRefused,    // the helper answered with another error: not following
    };
    Kind kind = Kind::kFollowing;
    protocol::Error error;  // kRefused: the helper's error
    // kFollowing and kPlain: how many of the events handed on with this
    // decision came from the answer (or, for kPlain, were read before it).
    size_t lines = 0;
  };

  State state() const { return current; }

  // Begins following after seq `after` (0: from the oldest retained line).
  // helperChanged: the helper that answers is not the one the lines up to
  // `after` came from. Returns the "after" to send with "history".
  int64_t Begin(int64_t after, bool helperChanged);

  // The "after" of the request that is (or is to be) out.
  int64_t AskAfter() const { return askAfter; }

  // Stops keeping notifications (the connection was lost): the next Begin
  // resumes after LastSeq().
  void Pause() { current = State::kIdle; }

  // The last number handed on (or resumed after), 0 for none.
  int64_t LastSeq() const { return lastSeq; }

  // A "log" notification, read at nowMs; its level and message are copied
  // into the event, whose memory is used again when *out is a reused one.
  // keepRaw: copy `raw` into the event. True when *out now holds the event
  // to hand on next; false when there is none yet (a notification read
  // while asking is kept until the answer decides) or none at all.
  bool OnNotification(std::string_view level, std::string_view message,
                      int64_t nowMs, std::string_view raw, bool keepRaw,
                      Event* out);

  // The answer to the "history" request: its lines when it succeeded, or
  // the helper's error.
  Decision OnHistory(const std::vector<protocol::HistoryLine>* lines,
                     const protocol::Error* error, EventQueue& out);

 private:
  enum class Ask { kFresh, kResume, kRestarted };

  State current = State::kIdle;
  Ask ask = Ask::kFresh;
  int64_t askAfter = 0;
  int64_t lastSeq = 0;
  // Notifications read while asking: the answer covers them, unless the
  // helper has no "history", when they are the first lines to follow.
  EventQueue early;
};

}  // namespace quorvel::client
