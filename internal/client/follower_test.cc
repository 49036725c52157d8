#include "internal/client/follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::client {
namespace {

using Kind = Follower::Decision::Kind;

std::vector<protocol::HistoryLine> numbered(int64_t from, int64_t to) {
  std::vector<protocol::HistoryLine> lines;
  for (int64_t s = from; s <= to; s++) {
    lines.push_back({s, 1000 + s, "info", "line " + std::to_string(s)});
  }
  return lines;
}

// What came out, one word per event: "5" for a line numbered 5, "-" for an
// unnumbered one, "gap:A>S" for a gap after A whose next line is S, with
// "!" when the helper restarted.
std::string render(const EventQueue& events) {
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out += ' ';
    if (e.kind == Event::Kind::kGap) {
      out += "gap:" + std::to_string(e.afterSeq) + ">" + std::to_string(e.seq);
      if (e.helperRestarted) out += '!';
    } else {
      out += e.seq == 0 ? "-" : std::to_string(e.seq);
    }
  }
  return out;
}

void notify(Follower& f, int n, EventQueue& out) {
  for (int i = 0; i < n; i++) {
    Event e;
    if (f.OnNotification("info", "live", 5, "", false, &e)) {
      out.push_back(std::move(e));
    }
  }
}

// Every way a follow can begin: the request it sends, what the answer
// decides, and every event in order, with two notifications read before
// the answer and two after it.
TEST(FollowerTest, EveryLineOnceAndEveryLossSaid) {
  struct Case {
    const char* name;
    int64_t after;
    bool helperChanged;
    int64_t wantAsk;
    int64_t answerFrom, answerTo;  // the answer's lines (to < from: none)
    const char* want;
  };
  const Case cases[] = {
      {"fresh", 0, false, 0, 1, 3, "1 2 3 4 5"},
      {"fresh, nothing retained yet", 0, false, 0, 1, 0, "1 2"},
      {"resume, last seen still retained", 5, false, 4, 5, 7, "6 7 8 9"},
      {"resume, nothing new", 5, false, 4, 5, 5, "6 7"},
      {"resume, lines aged out", 5, false, 4, 9, 10, "gap:5>9 9 10 11 12"},
      {"resume against another helper", 5, true, 0, 1, 2, "gap:5>1! 1 2 3 4"},
      {"another helper with nothing yet", 5, true, 0, 1, 0, "gap:5>0! 1 2"},
      // Numbers below 1 are not lines: the gap names the first real one.
      {"another helper, answer starting below 1", 5, true, 0, -1, 2,
       "gap:5>1! 1 2 3 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    EXPECT_EQ(f.Begin(c.after, c.helperChanged), c.wantAsk);
    EventQueue out;
    notify(f, 2, out);
    EXPECT_TRUE(out.empty()) << "notifications before the answer are held";
    auto lines = numbered(c.answerFrom, c.answerTo);
    Follower::Decision d = f.OnHistory(&lines, nullptr, out);
    ASSERT_EQ(d.kind, Kind::kFollowing);
    notify(f, 2, out);
    EXPECT_EQ(render(out), c.want);
  }
}

// An empty answer to a resume means the helper has no line numbered as high
// as the last one seen: its numbering began again. The follower asks again
// from the start, and the notifications read meanwhile are covered by that
// second answer.
TEST(FollowerTest, EmptyAnswerToResumeAsksAgainAndSaysRestart) {
  Follower f;
  EXPECT_EQ(f.Begin(40, false), 39);
  EventQueue out;
  std::vector<protocol::HistoryLine> none;
  Follower::Decision d = f.OnHistory(&none, nullptr, out);
  ASSERT_EQ(d.kind, Kind::kAskAgain);
  EXPECT_EQ(f.AskAfter(), 0);
  notify(f, 3, out);
  auto lines = numbered(1, 3);
  d = f.OnHistory(&lines, nullptr, out);
  ASSERT_EQ(d.kind, Kind::kFollowing);
  EXPECT_EQ(d.lines, 3u);
  notify(f, 1, out);
  EXPECT_EQ(render(out), "gap:40>1! 1 2 3 4");
  EXPECT_EQ(f.LastSeq(), 4);
}

// A helper without "history" (-32601): what was read while asking is the
// start of the stream, unnumbered; another error refuses the follow, and
// notifications are not kept after it.
TEST(FollowerTest, HelperWithoutHistoryFollowsPlainlyAndRefusalStops) {
  Follower f;
  f.Begin(0, false);
  EventQueue out;
  notify(f, 2, out);
  protocol::Error unknown{protocol::kMethodNotFound, "Method not found"};
  Follower::Decision d = f.OnHistory(nullptr, &unknown, out);
  EXPECT_EQ(d.kind, Kind::kPlain);
  EXPECT_EQ(d.lines, 2u);
  notify(f, 1, out);
  EXPECT_EQ(render(out), "- - -");

  Follower g;
  g.Begin(0, false);
  out.clear();
  notify(g, 1, out);
  protocol::Error denied{protocol::kPermissionDenied, "permission denied"};
  d = g.OnHistory(nullptr, &denied, out);
  EXPECT_EQ(d.kind, Kind::kRefused);
  EXPECT_EQ(d.error.Code, protocol::kPermissionDenied);
  notify(g, 1, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(g.state(), Follower::State::kIdle);
}

// A loss pauses the follow: nothing is numbered until it begins again,
// and it resumes after the last line handed on.
TEST(FollowerTest, PauseKeepsThePlaceForTheResume) {
  Follower f;
  f.Begin(0, false);
  EventQueue out;
  auto lines = numbered(1, 2);
  ASSERT_EQ(f.OnHistory(&lines, nullptr, out).kind, Kind::kFollowing);
  notify(f, 1, out);
  f.Pause();
  notify(f, 5, out);
  EXPECT_EQ(render(out), "1 2 3");
  EXPECT_EQ(f.Begin(f.LastSeq(), false), 2);
}

}  // namespace
}  // namespace quorvel::client
