#include "internal/server/history.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quorvel::server {
namespace {

constexpr auto kInfo = process::LogLevel::kInfo;
constexpr auto kError = process::LogLevel::kError;
constexpr auto kWarn = process::LogLevel::kWarn;

std::vector<int64_t> seqsAfter(const History& h, int64_t after) {
  std::vector<int64_t> out;
  for (const protocol::HistoryLine& l : h.After(after)) out.push_back(l.Seq);
  return out;
}

std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t s = first; s <= last; s++) out.push_back(s);
  return out;
}

TEST(HistoryTest, LineBoundEvictsOldestFirst) {
  History h;
  for (int i = 1; i <= 1500; i++) {
    EXPECT_EQ(
        h.Append(i % 2 ? kInfo : kError, "line " + std::to_string(i), 1000 + i),
        i);
  }
  EXPECT_EQ(h.lines(), kHistoryMaxLines);
  std::vector<protocol::HistoryLine> all = h.After(0);
  ASSERT_EQ(all.size(), 1024u);
  // The newest 1,024, oldest first, each as it was taken in.
  EXPECT_EQ(all.front().Seq, 477);
  EXPECT_EQ(all.front().Message, "line 477");
  EXPECT_EQ(all.front().Level, "info");
  EXPECT_EQ(all.front().Time, 1477);
  EXPECT_EQ(all.back().Seq, 1500);
  EXPECT_EQ(all.back().Message, "line 1500");
  EXPECT_EQ(all.back().Level, "error");
  EXPECT_EQ(seqsAfter(h, 0), range(477, 1500));
}

TEST(HistoryTest, ByteBoundEvictsOldestFirst) {
  History h;
  const std::string kib(1024, 'x');
  // 1,023 lines of 1 KiB, one short line: 1 MiB minus 1 KiB plus 3 bytes.
  for (int i = 0; i < 1023; i++) h.Append(kInfo, kib, 0);
  h.Append(kInfo, "abc", 0);
  EXPECT_EQ(h.lines(), 1024u);
  EXPECT_EQ(h.messageBytes(), 1023u * 1024 + 3);
  // Needs 2 KiB of room: the oldest two go (the line bound alone would take
  // one).
  h.Append(kInfo, std::string(2048, 'y'), 0);
  EXPECT_EQ(h.lines(), 1023u);
  EXPECT_EQ(h.messageBytes(), 1021u * 1024 + 3 + 2048);
  EXPECT_EQ(seqsAfter(h, 0), range(3, 1025));

  // Exactly 1 MiB fits; one byte more does not. Empty lines cost nothing.
  History full;
  full.Append(kInfo, "", 0);
  full.Append(kInfo, std::string(kHistoryMaxBytes, 'z'), 0);
  EXPECT_EQ(seqsAfter(full, 0), range(1, 2));
  full.Append(kInfo, "!", 0);
  EXPECT_EQ(seqsAfter(full, 0), range(3, 3));
  EXPECT_EQ(full.messageBytes(), 1u);
  full.Append(kInfo, std::string(kHistoryMaxBytes + 1, 'z'), 0);
  EXPECT_EQ(full.lines(), 0u);  // numbered (4), not kept
  EXPECT_EQ(full.Append(kInfo, "next", 0), 5);
  EXPECT_EQ(seqsAfter(full, 0), range(5, 5));
}

// The message bytes lie in a circular buffer: a message that wraps around
// its end comes back whole, and so does everything around it.
TEST(HistoryTest, MessagesComeBackWholeAcrossTheWrap) {
  History h(/*maxLines=*/8, /*maxBytes=*/10);
  h.Append(kInfo, "abcd", 1);
  h.Append(kWarn, "efgh", 2);
  h.Append(kError, "ijklm", 3);  // evicts abcd, wraps after "ij"
  h.Append(kInfo, "", 4);
  std::vector<protocol::HistoryLine> all = h.After(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Message, "efgh");
  EXPECT_EQ(all[0].Level, "warn");
  EXPECT_EQ(all[1].Message, "ijklm");
  EXPECT_EQ(all[1].Level, "error");
  EXPECT_EQ(all[1].Time, 3);
  EXPECT_EQ(all[2].Message, "");
  EXPECT_EQ(all[2].Seq, 4);
  // Many rounds through the buffer, lines of every length up to its size.
  std::string want;
  for (int i = 0; i < 500; i++) {
    want.assign(static_cast<size_t>(i % 11), static_cast<char>('a' + i % 26));
    h.Append(kInfo, want, i);
    all = h.After(0);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().Message, want) << i;
    size_t total = 0;
    for (const auto& l : all) total += l.Message.size();
    EXPECT_EQ(total, h.messageBytes());
    EXPECT_LE(total, 10u);
  }
}

TEST(HistoryTest, AfterReturnsOnlyNewerLines) {
  History h(/*maxLines=*/4);
  EXPECT_TRUE(h.After(0).empty());
  for (int i = 1; i <= 6; i++) h.Append(kInfo, std::to_string(i), 0);
  // Retained: 3..6.
  const struct {
    int64_t after;
    std::vector<int64_t> want;
  } cases[] = {
      {-5, range(3, 6)},  // below everything: all
      {0, range(3, 6)},
      {2, range(3, 6)},  // evicted ones asked past: all
                         // retained
      {3, range(4, 6)},
      {5, range(6, 6)},
      {6, {}},  // the newest: nothing
      {1000, {}},
      {INT64_MAX, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seqsAfter(h, c.after), c.want) << "after " << c.after;
  }
  EXPECT_EQ(h.nextSeq(), 7);
}

// What "history" answers from, outside the lock: a copy holds exactly what
// the ring held when it was taken, whichever way the ring's text and line
// records wrapped, and keeps it while the ring moves on.
TEST(HistoryTest, CopyHoldsWhatTheRingHeld) {
  auto same = [](const History& a, const History& b, int64_t after) {
    const auto x = a.After(after), y = b.After(after);
    if (x.size() != y.size() || a.nextSeq() != b.nextSeq()) return false;
    for (size_t i = 0; i < x.size(); i++) {
      if (x[i].Seq != y[i].Seq || x[i].Time != y[i].Time ||
          x[i].Level != y[i].Level || x[i].Message != y[i].Message) {
        return false;
      }
    }
    return true;
  };
  History h(/*maxLines=*/5, /*maxBytes=*/16);
  EXPECT_TRUE(same(*h.Copy(), h, 0));  // empty
  for (int i = 0; i < 200; i++) {
    const std::string text(static_cast<size_t>(i * 7 % 9),
                           static_cast<char>('a' + i % 26));
    h.Append(i % 3 ? kInfo : kWarn, text, i);
    auto copy = h.Copy();
    ASSERT_TRUE(same(*copy, h, 0)) << i;
    ASSERT_TRUE(same(*copy, h, i - 1)) << i;
    h.Append(kError, "later", i);
    EXPECT_EQ(copy->nextSeq(), h.nextSeq() - 1);
    EXPECT_NE(copy->After(0).back().Message, "later");
  }
}

}  // namespace
}  // namespace quorvel::server
