/*
 * Merges the answer to a history request with the notifications read around it into one ordered
 * stream of events. Begin chooses the request and enters kAsking, OnNotification holds events back
 * in `early` until OnHistory settles how to go on, and after that notifications go straight out.
 * `lastSeq` ties the paths together: answered lines advance it, and later notifications count on
 * from it. Without a Begin first, notifications are dropped and an answer is refused.
 */
#include "internal/client/follower.h"

#include <utility>

namespace quorvel::client {

namespace {

Event lineEvent(const protocol::HistoryLine& l) {
  Event e;
  e.seq = l.Seq;
  e.timeMs = l.Time;
  e.level = l.Level;
  e.message = l.Message;
  e.retained = true;
  return e;
}

}  // namespace

int64_t Follower::Begin(int64_t after, bool helperChanged) {
  early.clear();
  lastSeq = after > 0 ? after : 0;
  if (lastSeq == 0) {
    ask = Ask::kFresh;
    askAfter = 0;
  } else if (helperChanged) {
    ask = Ask::kRestarted;
    askAfter = 0;
  } else {
    ask = Ask::kResume;
    // After 1 this asks with 0, as a fresh start does; `ask` still tells the two apart when the
    // answer comes.
    askAfter = lastSeq - 1;
  }
  current = State::kAsking;
  return askAfter;
}

bool Follower::OnNotification(std::string_view level, std::string_view message,
                              int64_t nowMs, std::string_view raw, bool keepRaw,
                              Event* out) {
  if (current == State::kIdle) return false;
  Event fresh;
  // While asking, *out stays untouched, since the event goes to `early` instead.
  Event& e = current == State::kAsking ? fresh : *out;
  e.kind = Event::Kind::kLine;
  e.seq = current == State::kNumbered ? ++lastSeq : 0;
  e.timeMs = nowMs;
  e.level.assign(level);
  e.message.assign(message);
  // *out may still carry an earlier event, so every field is set again; otherwise old values would
  // show through.
  e.afterSeq = 0;
  e.helperRestarted = false;
  e.retained = false;
  if (keepRaw) {
    e.raw.assign(raw);
  } else {
    e.raw.clear();
  }
  if (current == State::kAsking) {
    early.push_back(std::move(fresh));
    return false;
  }
  return true;
}

Follower::Decision Follower::OnHistory(
    const std::vector<protocol::HistoryLine>* lines,
    const protocol::Error* error, EventQueue& out) {
  Decision d;
  if (current != State::kAsking) {
    d.kind = Decision::Kind::kRefused;
    d.error.Message = "no history request is out";
    return d;
  }
  if (lines == nullptr) {
    const protocol::Error none;
    const protocol::Error& err = error != nullptr ? *error : none;
    if (err.Code == protocol::kMethodNotFound) {
      // A helper without "history": what was read while asking is the
      // start of the stream.
      current = State::kPlain;
      d.kind = Decision::Kind::kPlain;
      d.lines = early.size();
      for (Event& e : early) out.push_back(std::move(e));
      early.clear();
      return d;
    }
    current = State::kIdle;
    early.clear();
    d.kind = Decision::Kind::kRefused;
    d.error = err;
    return d;
  }
  // The answer covers every notification read while asking.
  early.clear();
  const size_t before = out.size();
  switch (ask) {
    case Ask::kFresh:
      break;
    case Ask::kResume: {
      if (lines->empty()) {
        // No line numbered lastSeq or above: the numbering began again.
        ask = Ask::kRestarted;
        // `current` stays kAsking so that the second answer is accepted, and lastSeq is kept for
        // the gap's afterSeq.
        askAfter = 0;
        d.kind = Decision::Kind::kAskAgain;
        return d;
      }
      const int64_t first = lines->front().Seq;
      // With lastSeq 5, an answer from 5 or 6 misses nothing; one from 9 has lost 6 to 8.
      if (first > lastSeq + 1) {
        Event gap;
        gap.kind = Event::Kind::kGap;
        gap.afterSeq = lastSeq;
        gap.seq = first;
        out.push_back(std::move(gap));
      }
      break;
    }
    case Ask::kRestarted: {
      Event gap;
      gap.kind = Event::Kind::kGap;
      gap.afterSeq = lastSeq;
      // The first line handed on below (none numbered below 1 is).
      for (const protocol::HistoryLine& l : *lines) {
        if (l.Seq > 0) {
          gap.seq = l.Seq;
          break;
        }
      }
      gap.helperRestarted = true;
      out.push_back(std::move(gap));
      lastSeq = 0;
      break;
    }
  }
  const size_t gaps = out.size() - before;
  for (const protocol::HistoryLine& l : *lines) {
    if (l.Seq <= lastSeq) continue;  // seen already
    out.push_back(lineEvent(l));
    lastSeq = l.Seq;
  }
  current = State::kNumbered;
  d.kind = Decision::Kind::kFollowing;
  d.lines = out.size() - before - gaps;
  return d;
}

}  // namespace quorvel::client
