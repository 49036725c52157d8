/*
 * Pins down the behaviour of the base helpers: error values and results, the one-shot
 * notification, and the log with its escaping and UTF-8 rules. The error, escaping and UTF-8 tests
 * compare return values against fixed expectations, while the notification and concurrent log
 * tests start real threads and join them before judging the outcome. The log's descriptor is
 * process-wide state, so the one test that redirects it puts it back before closing its pipe.
 * Timing checks use the steady clock, which a change of the wall clock can't disturb.
 */
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/notification.h"
#include "internal/base/result.h"
#include "internal/base/utf8.h"

namespace quorvel::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(ErrorTest, OkWrapAndErrno) {
  EXPECT_TRUE(Error().ok());
  // Wrap returns an empty Error for a successful cause and drops the context, so a caller may wrap
  // a result without testing it first.
  EXPECT_TRUE(Error::Wrap("context", Error()).ok());

  Error e = Error::FromErrno("open failed", ENOENT);
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_EQ(e.message(), "open failed: No such file or directory");

  Error w = Error::Wrap("failed to start tarnix", e);
  EXPECT_EQ(w.message(),
            "failed to start tarnix: open failed: No such file or directory");
  EXPECT_TRUE(w.IsNotFound()) << "wrapping keeps the cause's kind";
  // Msg without a code leaves errno at 0, so the kind comes from the number alone and never from
  // the wording.
  EXPECT_FALSE(Error::Msg("failed to stop tarnix after SIGKILL").IsNotFound());
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(Error::Msg("nope"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

// The same waiter run with the notification fired before and after the
// wait begins: both orders must release it, and a fired notification ends
// a timed wait at once.
TEST(NotificationTest, ReleasesWaitersInEitherOrder) {
  for (bool fireFirst : {true, false}) {
    Notification n;
    if (fireFirst) n.Notify();
    std::vector<std::thread> waiters;
    // Counts only waits that returned true, so a waiter that timed out shows up as a total below
    // 4. It is atomic because the waiters increment it concurrently.
    std::atomic<int> released{0};
    for (int i = 0; i < 4; i++) {
      waiters.emplace_back([&] {
        // The limit turns a lost wake-up into a failed count instead of a test that hangs in join.
        if (n.WaitFor(std::chrono::seconds(10))) released++;
      });
    }
    if (!fireFirst) {
      // Gives the waiters time to block before the notification fires. A thread that is scheduled
      // later still passes, since it finds the notification already fired.
      std::this_thread::sleep_for(milliseconds(20));
      n.Notify();
      n.Notify();  // a second fire is harmless
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 4) << "fireFirst=" << fireFirst;
    EXPECT_TRUE(n.HasBeenNotified());

    auto t0 = steady_clock::now();
    EXPECT_TRUE(n.WaitFor(std::chrono::seconds(5)));
    EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
  }
}

TEST(NotificationTest, TimedWaitTimesOut) {
  Notification n;
  auto t0 = steady_clock::now();
  EXPECT_FALSE(n.WaitFor(milliseconds(50)));
  auto waited = steady_clock::now() - t0;
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, milliseconds(1000));
  EXPECT_FALSE(n.HasBeenNotified());
}

TEST(LogTest, LineFormat) {
  // regex_match must consume the whole string, so a directory left in front of main.cc or a second
  // line feed at the end fails the match.
  std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} main\.cc:42: Server started\n)");
  EXPECT_TRUE(std::regex_match(
      FormatLogLine("/src/cmd/quorvel-helper/main.cc", 42, "Server started"),
      shape));
  // A message that already ends in a line feed gets no second one.
  EXPECT_TRUE(std::regex_match(FormatLogLine("main.cc", 42, "Server started\n"),
                               shape));
}

// Client text in a log line: nothing can break the line or hide in it, and
// the escaping is reversible (the backslash itself is escaped).
TEST(LogTest, EscapeForLog) {
  // The input is a std::string so that a case can carry a NUL: the control-character case passes
  // its length, 8, because a plain literal would end at the NUL and lose the z.
  const struct {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain path", "/usr/local/bin/tarnix -x", "/usr/local/bin/tarnix -x"},
      {"empty", "", ""},
      {"line feed forging a line",
       "/a\n2024/01/01 00:00:00 server.cc:1: Stop requested",
       "/a\\x0a2024/01/01 00:00:00 server.cc:1: Stop requested"},
      {"carriage return, tab, escape, NUL", std::string("\r\t\x1b[2K\0z", 8),
       "\\x0d\\x09\\x1b[2K\\x00z"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"backslash, so \\x0a in a path stays apart from a line feed", "C:\\x0a",
       "C:\\\\x0a"},
      {"valid UTF-8 kept", "/Users/j\xc3\xb6rg/\xe2\x82\xac/\xf0\x9f\x94\x92",
       "/Users/j\xc3\xb6rg/\xe2\x82\xac/\xf0\x9f\x94\x92"},
      {"C1 control NEL", "a\xc2\x85z", "a\\xc2\\x85z"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9",
       "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      {"right-to-left override", "x\xe2\x80\xaey", "x\\xe2\\x80\\xaey"},
      {"isolate and mark", "\xe2\x81\xa6\xe2\x80\x8f",
       "\\xe2\\x81\\xa6\\xe2\\x80\\x8f"},
      {"lone continuation and 8-bit CSI", "\x80\x9b", "\\x80\\x9b"},
      {"truncated sequence at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"lead byte then ASCII", "\xc3(", "\\xc3("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForLog(c.in), c.want) << c.what;
  }
}

// The boundaries of well-formed UTF-8, with the code point each decodes to;
// a sequence that end cuts short is none, whatever follows in memory.
TEST(Utf8Test, SequenceLengthAndDecode) {
  // The cases sit in pairs on either side of a limit. E0 A0 80 gives 0x20 << 6 = 0x800, the first
  // code point that needs three bytes; E0 9F BF would give 0x7FF, which fits in two, so it is
  // refused as overlong.
  const struct {
    std::string bytes;
    size_t len;  // 0: starts no well-formed sequence
    char32_t cp;
  } cases[] = {
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xc1\xbf", 0, 0},  // overlong
      {"\x80", 0, 0},      // stray continuation
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe0\x9f\xbf", 0, 0},  // overlong
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xed\xa0\x80", 0, 0},  // surrogate
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xe2\x82(", 0, 0},  // cut by ASCII
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // Fatal on a mismatch, because the decode below relies on the length being right.
    ASSERT_EQ(Utf8SequenceLength(p, p + c.bytes.size()), c.len) << c.bytes;
    if (c.len != 0) {
      EXPECT_EQ(Utf8Decode(p, c.len), c.cp) << c.bytes;
      // The last byte is still in memory just past the given end, so a check that ignored the end
      // would report the full length here instead of 0.
      EXPECT_EQ(Utf8SequenceLength(p, p + c.len - 1), 0u) << c.bytes;
    }
  }
}

// Lines written from many threads at once arrive whole.
TEST(LogTest, ConcurrentLinesDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetLogFdForTesting(fds[1]);
  std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) QLOG("%s", payload.c_str());
    });
  }
  std::string all;
  // Drains the pipe while the writers run: 80 lines of over 300 bytes make more than 24,000, and a
  // pipe with less room would block the writers and so their join.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, n);
  });
  for (auto& t : threads) t.join();
  // The order matters: writers are joined first, the log then leaves the pipe, and closing the
  // write end gives the reader its end of file. Without that close, reader.join() would wait
  // forever. Only after the join may this thread read the collected text.
  SetLogFdForTesting(-1);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0, pos = 0;
  while ((pos = all.find('\n', pos)) != std::string::npos) {
    lines++;
    pos++;
  }
  EXPECT_EQ(lines, 80u);
  // Counting line feeds alone would miss two lines mixed together, since the total stays 4 × 20 =
  // 80. Requiring one prefix and exactly 300 x's per line catches that.
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} base_test\.cc:\d+: x{300})");
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    EXPECT_TRUE(std::regex_match(all.substr(start, end - start), line));
    start = end + 1;
  }
}

}  // namespace
}  // namespace quorvel::base
