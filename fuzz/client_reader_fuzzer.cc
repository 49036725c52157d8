// Fuzzes what a client of the helper makes of the bytes it reads: the line
// framer with its bound, the reading of each line (Classify), and the
// follower that numbers the engine's lines, driven the way the client's
// reader thread drives them (Client::takeLines and Client::applyLine: every
// complete line of one read classified, then applied in order; a "history"
// answer to the follow's request decides; an answer to an id nobody waits
// for is dropped; an unreadable line answers the oldest request), over one
// or more connections with a reconnect between them.
//
// The input is a small program:
//   byte 0            the line bound: 16 + 8 * byte (16..2056 bytes)
//   byte 1            the seq the first follow resumes after (0: fresh)
//   byte 2            bit 0: follow at all; bits 1-3: the helper answering
//                     connection 2, 3, 4 is another process
//   bytes 3-6         four read sizes, 1 + byte each, used in turn
//   then              what the helper sends; "\xfe\xfe" ends a connection
//                     (the stream breaks there, mid-line or not) and the
//                     client reconnects
// On each connection the client has sent, in this order, the follow's
// "history" request when following (ids count from 1 across connections,
// as the client's do) and one "status" request.
//
// Checked: no line longer than the bound is read and no more than the
// bound is held back; the events handed out are the same whatever the read
// sizes; while numbered, every line's seq is above the last one's (so none
// is shown twice); a gap says the last seq the caller saw, and, unless the
// helper restarted, a first seq after it, with lines missing between; the
// first line after a gap is the seq the gap named; nothing comes out while
// not following. If it failed, a client would show a line twice, hide a
// loss, or depend on how the kernel cut the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/client/follower.h"
#include "internal/client/incoming.h"
#include "internal/json/json.h"
#include "internal/protocol/protocol.h"

namespace quorvel::fuzz {
namespace {

using client::Event;
using client::Follower;
using client::Incoming;
using client::LineKind;

constexpr std::string_view kBreak = "\xfe\xfe";
constexpr int64_t kNow = 1765912345123;

// The reader's state across connections, as the client keeps it; a request
// is only whether it is the follow's.
struct Reader {
  explicit Reader(size_t bound) : bound(bound), framer(bound) {}

  const size_t bound;
  client::LineFramer framer;
  Follower follower;
  bool following = false;
  int64_t nextId = 1;
  std::map<int64_t, bool> pending;  // id -> the follow's "history" request
  client::EventQueue scratch;
  std::vector<Event> handedOut;
  bool lost = true;
  std::string trouble;  // a broken promise, for the caller to report

  // Client::connect, then Follow (firstAfter) or Reconnect (firstAfter -1),
  // then a "status" call.
  void connect(int64_t firstAfter, bool helperChanged) {
    framer = client::LineFramer(bound);
    lost = false;
    if (following) {
      const int64_t after = firstAfter >= 0 ? firstAfter : follower.LastSeq();
      follower.Begin(after, helperChanged);
      pending[nextId++] = true;
    }
    pending[nextId++] = false;
  }

  // Client::lose: the connection ended.
  void lose() {
    if (lost) return;
    lost = true;
    follower.Pause();
    pending.clear();
  }

  // Client::readLoop after a read of bytes, then Client::takeLines.
  void read(std::string_view bytes) {
    if (lost) return;
    framer.Feed(bytes);
    bool overlong = false;
    std::vector<Incoming> decoded;
    std::vector<LineKind> kinds;
    std::vector<std::string_view> lines;
    while (auto line = framer.NextLine(&overlong)) {
      if (line->size() > bound) trouble = "a line longer than the bound";
      decoded.emplace_back();
      kinds.push_back(client::Classify(*line, &decoded.back()));
      lines.push_back(*line);
    }
    for (size_t i = 0; i < lines.size(); i++) {
      apply(kinds[i], decoded[i], lines[i]);
    }
    for (Event& e : scratch) handedOut.push_back(std::move(e));
    scratch.clear();
    framer.Compact();
    if (overlong) {
      lose();
      return;
    }
    if (framer.pending() > bound) trouble = "more than the bound held back";
  }

  // Client::applyLine.
  void apply(LineKind kind, Incoming& in, std::string_view line) {
    switch (kind) {
      case LineKind::kLog: {
        Event e;
        if (follower.OnNotification(in.Log.Params.Level, in.Log.Params.Message,
                                    kNow, line, true, &e)) {
          scratch.push_back(std::move(e));
        }
        return;
      }
      case LineKind::kResponse: {
        auto it = pending.find(*in.ID);
        if (it == pending.end()) return;
        const bool history = it->second;
        pending.erase(it);
        if (history) applyHistory(in);
        return;
      }
      case LineKind::kRefusal:
        pending.clear();
        return;
      case LineKind::kNotification:
        return;
      case LineKind::kUnreadable:
        if (pending.empty()) return;
        if (pending.begin()->second) follower.Pause();
        pending.erase(pending.begin());
        return;
    }
  }

  // Client::applyHistory.
  void applyHistory(const Incoming& in) {
    protocol::HistoryResult result;
    const std::vector<protocol::HistoryLine>* retained = nullptr;
    if (in.Result.has_value()) {
      if (!json::Decode(in.Result->text, result).ok()) {
        follower.Pause();
        following = false;
        return;
      }
      retained = &result.Lines;
    }
    const protocol::Error* error = in.Error ? &*in.Error : nullptr;
    Follower::Decision d = follower.OnHistory(retained, error, scratch);
    switch (d.kind) {
      case Follower::Decision::Kind::kAskAgain:
        pending[nextId++] = true;
        return;
      case Follower::Decision::Kind::kFollowing:
      case Follower::Decision::Kind::kPlain:
        return;
      case Follower::Decision::Kind::kRefused:
        following = false;
        return;
    }
  }
};

struct Program {
  size_t bound = 0;
  int64_t after = 0;
  bool follow = false;
  unsigned changed = 0;
  size_t sizes[4] = {};
  std::vector<std::string_view> connections;
};

// Runs the program; with whole, each connection's bytes come in one read.
std::unique_ptr<Reader> run(const Program& p, bool whole) {
  auto r = std::make_unique<Reader>(p.bound);
  r->following = p.follow;
  for (size_t c = 0; c < p.connections.size(); c++) {
    r->connect(c == 0 ? p.after : -1, c > 0 && (p.changed >> (c - 1) & 1));
    std::string_view rest = p.connections[c];
    for (size_t i = 0; !rest.empty() && !r->lost; i++) {
      const size_t n =
          whole ? rest.size() : std::min(rest.size(), p.sizes[i % 4]);
      r->read(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    r->lose();  // the stream ends, perhaps mid-line
  }
  return r;
}

std::string describe(const Event& e) {
  if (e.kind == Event::Kind::kGap) {
    return "gap:" + std::to_string(e.afterSeq) + ">" + std::to_string(e.seq) +
           (e.helperRestarted ? "!" : "");
  }
  return std::to_string(e.seq) + "[" + e.level + "|" + e.message + "]";
}

std::string describe(const std::vector<Event>& events) {
  std::string d;
  for (const Event& e : events) d += describe(e) + " ";
  return d;
}

// The promises about the events handed out, in order.
void checkEvents(const Program& p, const std::vector<Event>& events,
                 std::string_view in) {
  if (!p.follow && !events.empty()) {
    Fail("events without a follow", in, describe(events));
  }
  int64_t last = std::max<int64_t>(p.after, 0);  // what the caller has seen
  const Event* gap = nullptr;                    // the gap just handed out
  for (const Event& e : events) {
    if (e.kind == Event::Kind::kGap) {
      if (e.afterSeq != last) {
        Fail("a gap after another seq than the last one seen", in,
             describe(e) + " after " + std::to_string(last));
      }
      if (!e.helperRestarted && e.seq != 0 && e.seq <= e.afterSeq + 1) {
        Fail("a gap with nothing missing", in, describe(e));
      }
      if (e.seq < 0) Fail("a gap before a negative seq", in, describe(e));
      if (e.helperRestarted) last = 0;
      gap = &e;
      continue;
    }
    if (e.seq < 0) Fail("a negative seq", in, describe(e));
    if (e.seq > 0) {
      if (e.seq <= last) {
        Fail("a seq shown again or out of order", in,
             describe(e) + " after " + std::to_string(last));
      }
      if (gap != nullptr && gap->seq != 0 && gap->seq != e.seq) {
        Fail("the line after a gap is not the one it named", in,
             describe(*gap) + " then " + describe(e));
      }
      last = e.seq;
    }
    gap = nullptr;
  }
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::fuzz;
  if (size < 7) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Program p;
  p.bound = 16 + 8 * size_t{data[0]};
  p.after = data[1];
  p.follow = (data[2] & 1) != 0;
  p.changed = data[2] >> 1;
  for (size_t i = 0; i < 4; i++) p.sizes[i] = 1 + size_t{data[3 + i]};
  std::string_view stream = in.substr(7);
  for (int c = 0; c < 4; c++) {
    const size_t cut = c == 3 ? std::string_view::npos : stream.find(kBreak);
    p.connections.push_back(stream.substr(0, cut));
    if (cut == std::string_view::npos) break;
    stream.remove_prefix(cut + kBreak.size());
  }

  auto split = run(p, /*whole=*/false);
  if (!split->trouble.empty()) Fail(split->trouble, in, "");
  checkEvents(p, split->handedOut, in);
  auto whole = run(p, /*whole=*/true);
  const std::string a = describe(split->handedOut);
  const std::string b = describe(whole->handedOut);
  if (a != b) Fail("events depend on the read sizes", in, a + "\nvs " + b);
  return 0;
}
