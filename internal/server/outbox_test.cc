#include "internal/server/outbox.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/notification.h"
#include "internal/json/json.h"
#include "internal/protocol/protocol.h"
#include "internal/server/test_util.h"

namespace quorvel::server {
namespace {

using process::LogLevel;
using process::LogLine;
using testing::Client;
using testing::kPatience;

// The bytes the protocol's own encoder makes of one notification.
std::string encoded(LogLevel level, std::string_view message) {
  protocol::LogNotification n{
      protocol::kMethodLog,
      {std::string(process::LevelName(level)), std::string(message)}};
  return json::Encode(n).value();
}

// One connection of the outbox, and the client at the other end of it.
struct Pair {
  std::shared_ptr<Connection> conn;
  std::unique_ptr<Client> client;
};

Pair makePair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return {std::make_shared<Connection>(platform::UniqueFd(fds[0])),
          std::make_unique<Client>(platform::UniqueFd(fds[1]))};
}

std::shared_ptr<Outbox> startedOutbox(Outbox::Limits limits = {}) {
  auto box = Outbox::Make(limits);
  EXPECT_TRUE(box.ok());
  EXPECT_TRUE((*box)->StartWriter().ok());
  return *box;
}

// Every notification is the encoder's bytes, a batch keeps its order, and a
// response queued between two batches arrives between them, on every member.
TEST(OutboxTest, BytesAndOrder) {
  auto box = startedOutbox();
  Pair a = makePair(), b = makePair();
  box->Add(a.conn);
  box->Add(b.conn);

  const std::string invalid = "bad \xff\xfe utf-8 \xe2\x80";
  const LogLine first[] = {
      {LogLevel::kInfo, "plain"},
      {LogLevel::kError, ""},
      {LogLevel::kWarn, "<tag> & \"quoted\" \\ back"},
      {LogLevel::kInfo, std::string_view("nul\0 \x01\t\n\r", 9)},
      {LogLevel::kInfo, "line \xe2\x80\xa8 sep \xe2\x80\xa9 \xc3\xa9 / \x7f"},
      {LogLevel::kError, invalid},
  };
  const LogLine second[] = {{LogLevel::kInfo, "after"}};
  box->BroadcastLog(first);
  box->Respond(a.conn, "{\"id\":1}\n");
  box->BroadcastLog(second);

  for (Pair* p : {&a, &b}) {
    for (const LogLine& l : first) {
      EXPECT_EQ(p->client->readLine(), encoded(l.level, l.message));
    }
    if (p == &a) {
      EXPECT_EQ(p->client->readLine(), "{\"id\":1}");
    }
    EXPECT_EQ(p->client->readLine(), encoded(LogLevel::kInfo, "after"));
  }
}

// A line longer than a block, escaped to several times its size, arrives
// whole and in its place, also amid lines that share blocks.
TEST(OutboxTest, LineLongerThanABlock) {
  auto box = startedOutbox();
  Pair p = makePair();
  box->Add(p.conn);
  std::string huge;
  for (size_t i = 0; huge.size() < 3 * kBlockBytes; i++) {
    huge += "<\x01" + std::to_string(i);
  }
  const std::string small(kBlockBytes / 3, 's');
  std::vector<LogLine> batch;
  for (int i = 0; i < 5; i++) batch.push_back({LogLevel::kInfo, small});
  batch.push_back({LogLevel::kError, huge});
  for (int i = 0; i < 5; i++) batch.push_back({LogLevel::kInfo, small});
  // Twice, so the second batch begins in a block the first one left.
  box->BroadcastLog(batch);
  box->BroadcastLog(batch);
  for (int round = 0; round < 2; round++) {
    for (const LogLine& l : batch) {
      auto line = p.client->readLine();
      ASSERT_TRUE(line.has_value());
      EXPECT_TRUE(*line == encoded(l.level, l.message)) << line->size();
    }
  }
}

// A member that does not read is dropped once its unsent bytes would pass
// the bound, with one log line; the broadcasts never wait for it, and a
// member that reads gets everything.
TEST(OutboxTest, DropAtTheBound) {
  testing::TempDir dir;
  testing::LogCapture log(dir.path + "/log");
  constexpr size_t kBound = 256 << 10;
  auto box = startedOutbox({.maxQueuedBytes = kBound,
                            .paceBytes = 32 << 10,
                            .paceResumeBytes = 8 << 10});
  Pair stuck = makePair(), reading = makePair();
  box->Add(stuck.conn);
  box->Add(reading.conn);

  const std::string text(1000, 'x');
  const LogLine batch[] = {{LogLevel::kInfo, text}, {LogLevel::kInfo, text}};
  constexpr int kBatches = 4000;  // 8 MB: far past the bound and any buffer
  std::atomic<long> received{0};
  std::thread reader([&] {
    while (received < 2 * kBatches) {
      auto line = reading.client->readLine();
      if (!line) break;
      if (*line == encoded(LogLevel::kInfo, text)) received++;
    }
  });
  base::Notification done;
  std::thread producer([&] {
    for (int i = 0; i < kBatches; i++) {
      box->BroadcastLog(batch);
      // Stay within what the reading client's bound allows it to lag.
      auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (received < 2 * (i - 64) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    done.Notify();
  });
  EXPECT_TRUE(done.WaitFor(kPatience));
  producer.join();
  reader.join();
  EXPECT_EQ(received.load(), 2 * kBatches);

  EXPECT_TRUE(stuck.conn->dropped());
  // The stuck client gets at most the bound and what its socket held, then
  // the end of the stream.
  ASSERT_TRUE(stuck.client->waitEof());
  EXPECT_LE(stuck.client->buf.size(), kBound + (1 << 20));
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
      const LogLine line{LogLevel::kInfo, t};
      box->BroadcastLog({&line, 1});
    }
    done.Notify();
  });
  // Nobody reads until every broadcast has returned.
  EXPECT_TRUE(done.WaitFor(kPatience));
  producer.join();
  EXPECT_FALSE(p.conn->dropped());
  for (const std::string& t : texts) {
    auto line = p.client->readLine();
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(*line, encoded(LogLevel::kInfo, t));
  }
}

// An answer made and queued by RespondInOrder sits, on its connection,
// exactly after the notifications the observer had seen when it was made:
// what a history of recent notifications relies on.
TEST(OutboxTest, RespondInOrderIsInStepWithTheObserver) {
  auto box = startedOutbox();
  Pair p = makePair();
  box->Add(p.conn);
  long seen = 0;  // under the broadcast lock
  box->SetBroadcastObserver([&](std::span<const LogLine> batch,
                                std::span<const std::string_view> bytes) {
    EXPECT_EQ(batch.size(), bytes.size());
    for (size_t i = 0; i < batch.size(); i++) {
      EXPECT_EQ(bytes[i], encoded(batch[i].level, batch[i].message) + "\n");
    }
    seen += static_cast<long>(batch.size());
  });
  constexpr int kBatches = 2000;
  std::thread producer([&] {
    const LogLine batch[] = {{LogLevel::kInfo, "a"}, {LogLevel::kError, "b"}};
    for (int i = 0; i < kBatches; i++) box->BroadcastLog(batch);
  });
  constexpr int kAnswers = 200;
  std::thread asker([&] {
    for (int i = 0; i < kAnswers; i++) {
      box->RespondInOrder(
          p.conn, [&] { return "{\"seen\":" + std::to_string(seen) + "}\n"; });
    }
  });
  long notifications = 0;
  int answers = 0;
  while (notifications < 2 * kBatches || answers < kAnswers) {
    auto line = p.client->readLine();
    ASSERT_TRUE(line.has_value());
    if (testing::isNotification(*line)) {
      notifications++;
    } else {
      ASSERT_EQ(*line, "{\"seen\":" + std::to_string(notifications) + "}");
      answers++;
    }
  }
  producer.join();
  asker.join();
  box->SetBroadcastObserver(nullptr);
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
  const std::string text(8 << 10, 'y');
  const LogLine line{LogLevel::kInfo, text};
  for (int i = 0; i < 100; i++) box->BroadcastLog({&line, 1});
  box->StopWriter();  // a second call does nothing
  EXPECT_TRUE(p.client->waitEof());
  EXPECT_TRUE(p.client->buf.empty());
}

}  // namespace
}  // namespace quorvel::server
