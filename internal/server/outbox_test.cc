#include "internal/server/outbox.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/notification.h"
#include "internal/platform/socket.h"
#include "internal/testing/line_client.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/protocol_text.h"

namespace quorvel::server {
namespace {

using testing::IsLine;
using testing::kPatience;
using testing::LineClient;

// A notification-like line holding text, with its line feed, in a block of
// its own: the outbox does not look inside what it sends.
Slice lineSlice(std::string_view text) {
  return SliceOfLine(testing::LogLine("info", text) + "\n");
}

// The same line as the client reads it.
std::string received(std::string_view text) {
  return testing::LogLine("info", text);
}

void broadcast(Outbox& box, std::span<const Slice> slices) {
  box.Settle(box.Broadcast(slices));
}

// One connection of the outbox, and the client at the other end of it.
struct Pair {
  std::shared_ptr<Connection> conn;
  std::unique_ptr<LineClient> client;
};

Pair makePair() {
  auto pair = platform::MakeSocketPair();
  EXPECT_TRUE(pair.ok());
  return {std::make_shared<Connection>(std::move(pair->server)),
          std::make_unique<LineClient>(std::move(pair->client))};
}

std::shared_ptr<Outbox> startedOutbox(Outbox::Limits limits = {}) {
  auto box = Outbox::Make(limits);
  EXPECT_TRUE(box.ok());
  EXPECT_TRUE((*box)->StartWriter().ok());
  return *box;
}

// Lines arrive whole and in order, a response queued between two
// broadcasts arrives between them on its connection only, and slices that
// continue each other in one block go out as the bytes they cover.
TEST(OutboxTest, BytesAndOrder) {
  auto box = startedOutbox();
  Pair a = makePair(), b = makePair();
  box->Add(a.conn);
  box->Add(b.conn);
  // Two lines in one block, queued as two slices that continue each other,
  // and a line of a block of its own.
  auto block = std::make_shared<std::string>(received("one") + "\n" +
                                             received("two") + "\n");
  const size_t cut = received("one").size() + 1;
  const Slice first[] = {{block, block->data(), cut},
                         {block, block->data() + cut, block->size() - cut},
                         lineSlice("three")};
  const Slice second[] = {lineSlice("after")};
  broadcast(*box, first);
  box->Respond(a.conn, "{\"id\":1}\n");
  broadcast(*box, second);
  for (Pair* p : {&a, &b}) {
    for (const char* text : {"one", "two", "three"}) {
      EXPECT_THAT(p->client->ReadLine(), IsLine(received(text)));
    }
    if (p == &a) {
      EXPECT_THAT(p->client->ReadLine(), IsLine("{\"id\":1}"));
    }
    EXPECT_THAT(p->client->ReadLine(), IsLine(received("after")));
  }
}

// What bytes are on a client's socket right now, without waiting.
std::string readable(const LineClient& c) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Bytes for a connection that has nothing queued are sent by the thread
// that has them: they are on the socket when Settle (or Respond) returns,
// with no writer pass in between. Behind bytes that still wait, the next
// line waits its turn rather than jumping the queue.
TEST(OutboxTest, IdleConnectionIsSentToAtOnce) {
  auto box = startedOutbox();
  Pair p = makePair();
  box->Add(p.conn);
  const Slice line = lineSlice("now");
  broadcast(*box, {&line, 1});
  EXPECT_EQ(readable(*p.client), received("now") + "\n");
  box->Respond(p.conn, "{\"id\":1}\n");
  EXPECT_EQ(readable(*p.client), "{\"id\":1}\n");
}

// Lines stay whole and in order, one producer's after another's as queued,
// when the socket takes only part of what a producer offers: a small send
// buffer, lines longer than it, a broadcaster and a responder at once, and
// a client that reads in fits and starts.
TEST(OutboxTest, CutShortSendsKeepLinesWhole) {
  auto box = startedOutbox({.maxQueuedBytes = 64 << 20,
                            .paceBytes = 64 << 10,
                            .paceResumeBytes = 16 << 10});
  Pair p = makePair();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(p.conn->fd.get(), SOL_SOCKET, SO_SNDBUF, &small,
                         sizeof small),
            0);
  box->Add(p.conn);
  constexpr int kLines = 400;
  // Line i of a producer: its name, its number, and padding of up to about
  // 12 KiB, so that most sends are cut short.
  // (Built by appending: GCC 12 reports a false -Wrestrict on a chain of
  // string additions here.)
  auto text = [](char who, int i) {
    std::string s(1, who);
    s += std::to_string(i);
    s += ' ';
    s.append(static_cast<size_t>(i * 31 % 12000), who);
    return s;
  };
  std::thread broadcaster([&] {
    for (int i = 0; i < kLines; i++) {
      const Slice line = lineSlice(text('b', i));
      broadcast(*box, {&line, 1});
    }
  });
  std::thread responder([&] {
    for (int i = 0; i < kLines; i++) {
      std::string answer = "{\"r\":\"";
      answer += text('r', i);
      answer += "\"}\n";
      box->Respond(p.conn, std::move(answer));
    }
  });
  int nextB = 0, nextR = 0;
  while (nextB < kLines || nextR < kLines) {
    if ((nextB + nextR) % 50 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A failure ends the loop, not the test: the threads are joined first.
    auto line = p.client->ReadLine();
    if (!line.ok()) {
      ADD_FAILURE() << "the stream ended or stalled";
      break;
    }
    const std::string want = testing::IsNotification(*line)
                                 ? received(text('b', nextB++))
                                 : "{\"r\":\"" + text('r', nextR++) + "\"}";
    EXPECT_EQ(*line, want);
    if (*line != want) break;
  }
  broadcaster.join();
  responder.join();
  EXPECT_FALSE(p.conn->dropped());
}

// Blocks come back from the free list once nothing refers to them, empty
// and with their room, so a steady stream allocates none; a block larger
// than the standard one is not kept.
TEST(OutboxTest, BlocksAreReused) {
  std::set<const char*> before;
  {
    std::vector<Block> held;
    for (size_t i = 0; i < kFreeBlocks; i++) {
      held.push_back(NewBlock(100));
      held.back()->append("used");
      before.insert(held.back()->data());
    }
  }  // all of them back on the free list
  std::vector<Block> again;
  for (size_t i = 0; i < kFreeBlocks; i++) {
    again.push_back(NewBlock(100));
    EXPECT_TRUE(before.count(again.back()->data()) == 1);
    EXPECT_TRUE(again.back()->empty());
    EXPECT_GE(again.back()->capacity(), kBlockBytes);
  }
  // A line longer than a block gets a block of its own size.
  EXPECT_GE(NewBlock(3 * kBlockBytes)->capacity(), 3 * kBlockBytes);
}

// A member that does not read is dropped once its unsent bytes would pass
// the bound, with one log line; the broadcasts never wait for it, and a
// member that reads gets everything.
TEST(OutboxTest, DropAtTheBound) {
  testing::LogCapture log;
  constexpr size_t kBound = 256 << 10;
  auto box = startedOutbox({.maxQueuedBytes = kBound,
                            .paceBytes = 32 << 10,
                            .paceResumeBytes = 8 << 10});
  Pair stuck = makePair(), reading = makePair();
  box->Add(stuck.conn);
  box->Add(reading.conn);

  const std::string text(1000, 'x');
  const Slice batch[] = {lineSlice(text), lineSlice(text)};
  constexpr int kBatches = 4000;  // 8 MB: far past the bound and any buffer
  std::atomic<long> lines{0};
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    while (lines < 2 * kBatches) {
      auto line = reading.client->ReadLine();
      if (!line.ok()) break;
      if (*line == received(text)) lines++;
    }
    readerDone = true;
  });
  base::Notification done;
  std::thread producer([&] {
    for (int i = 0; i < kBatches; i++) {
      broadcast(*box, batch);
      // Stay within what the reading client's bound allows it to lag.
      auto deadline = std::chrono::steady_clock::now() + kPatience;
      // (A reader that has ended, its client dropped, waits for nothing.)
      while (lines < 2 * (i - 64) && !readerDone &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    done.Notify();
  });
  EXPECT_TRUE(done.WaitFor(kPatience));
  producer.join();
  reader.join();
  EXPECT_EQ(lines.load(), 2 * kBatches);

  EXPECT_TRUE(stuck.conn->dropped());
  // The stuck client gets at most the bound and what its socket held, then
  // the end of the stream.
  ASSERT_TRUE(stuck.client->WaitEof());
  EXPECT_LE(stuck.client->unread(), kBound + (1 << 20));
  EXPECT_EQ(log.messages("Dropping client that does not read").size(), 1u);
}

// Pacing waits only for the writer: a member whose socket is full (the
// client is slow, not the helper) holds up no broadcast, even far past the
// pace mark, and what was queued still arrives, complete and in order, once
// the client reads.
TEST(OutboxTest, PacingNeverWaitsOnAFullSocket) {
  auto box = startedOutbox({.maxQueuedBytes = 64 << 20,
                            .paceBytes = 16 << 10,
                            .paceResumeBytes = 4 << 10});
  Pair p = makePair();
  box->Add(p.conn);
  constexpr int kLines = 20000;
  std::vector<std::string> texts;
  for (int i = 0; i < kLines; i++) texts.push_back(std::to_string(i));
  base::Notification done;
  std::thread producer([&] {
    for (const std::string& t : texts) {
      const Slice line = lineSlice(t);
      broadcast(*box, {&line, 1});
    }
    done.Notify();
  });
  // Nobody reads until every broadcast has returned.
  EXPECT_TRUE(done.WaitFor(kPatience));
  producer.join();
  EXPECT_FALSE(p.conn->dropped());
  for (const std::string& t : texts) {
    auto line = p.client->ReadLine();
    ASSERT_THAT(line, IsLine(received(t)));
  }
}

// Once the writer has stopped, a broadcast neither waits nor sends, and
// what was still queued is given up: the member is dropped.
TEST(OutboxTest, StoppedWriterHoldsUpNoBroadcast) {
  auto box = startedOutbox({.maxQueuedBytes = 64 << 20,
                            .paceBytes = 4 << 10,
                            .paceResumeBytes = 1 << 10});
  Pair p = makePair();
  box->Add(p.conn);
  box->StopWriter();
  const Slice line = lineSlice(std::string(8 << 10, 'y'));
  for (int i = 0; i < 100; i++) broadcast(*box, {&line, 1});
  box->StopWriter();  // a second call does nothing
  EXPECT_TRUE(p.client->WaitEof());
  EXPECT_EQ(p.client->unread(), 0u);
}

// Makes the client's socket take little, so that answers soon wait here.
void smallSendBuffer(const Pair& p) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(p.conn->fd.get(), SOL_SOCKET, SO_SNDBUF, &small,
                         sizeof small),
            0);
}

// A reader that waits for answer room before each request never takes its
// connection near the bound, however far its client falls behind, and goes
// on once the client reads: every answer arrives, in order. Once the
// connection is dropped, the wait ends at once with false. If this failed,
// a client that pipelines requests and never reads would make the helper
// queue their answers until it dropped the client, at 8 MiB a connection.
TEST(OutboxTest, AnswersHoldUpTheirReaderUntilTheClientReads) {
  auto box = startedOutbox({.maxQueuedBytes = 64 << 10,
                            .answerBytes = 4 << 10,
                            .answerResumeBytes = 1 << 10});
  Pair p = makePair();
  smallSendBuffer(p);
  box->Add(p.conn);
  constexpr int kAnswers = 1000;  // 1 MB: many times the bound
  auto answer = [](int i) {
    std::string s = "{\"id\":" + std::to_string(i) + ",\"pad\":\"";
    s.append(1000, 'a');
    return s + "\"}";
  };
  base::Notification answered;
  std::thread reader([&] {
    for (int i = 0; i < kAnswers; i++) {
      if (!box->AwaitAnswerRoom(*p.conn)) break;
      box->Respond(p.conn, answer(i) + "\n");
    }
    answered.Notify();
  });
  for (int i = 0; i < kAnswers; i++) {
    auto line = p.client->ReadLine();
    if (!line.ok() || *line != answer(i)) {
      ADD_FAILURE() << "answer " << i << " missing or wrong";
      break;
    }
  }
  EXPECT_TRUE(answered.WaitFor(kPatience));
  reader.join();
  EXPECT_FALSE(p.conn->dropped());

  // Stalled again, then dropped by a broadcast over the bound: the reader
  // stops taking requests.
  base::Notification stopped;
  std::thread stalled([&] {
    while (box->AwaitAnswerRoom(*p.conn))
      box->Respond(p.conn, answer(0) + "\n");
    stopped.Notify();
  });
  const Slice huge = lineSlice(std::string(128 << 10, 'h'));
  broadcast(*box, {&huge, 1});
  EXPECT_TRUE(stopped.WaitFor(kPatience));
  stalled.join();
  EXPECT_TRUE(p.conn->dropped());
}

// The bound counts what the queue holds, not only the bytes of its lines:
// many small answers meet it long before their bytes would. If this
// failed, a client sending short lines could make the helper hold many
// times the bound in bookkeeping.
TEST(OutboxTest, BoundCountsEachEntry) {
  testing::LogCapture log;
  constexpr size_t kBound = 64 << 10;
  auto box = startedOutbox({.maxQueuedBytes = kBound});
  Pair p = makePair();
  smallSendBuffer(p);
  const std::string line = "{\"id\":1}\n";
  // Half the bound in bytes, many times it in entries.
  for (size_t sent = 0; sent < kBound / 2; sent += line.size()) {
    box->Respond(p.conn, line);
  }
  EXPECT_TRUE(p.conn->dropped());
  EXPECT_EQ(log.messages("Dropping client that does not read").size(), 1u);
}

}  // namespace
}  // namespace quorvel::server
