#include "internal/server/log_fanout.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/notification.h"
#include "internal/json/json.h"
#include "internal/platform/socket.h"
#include "internal/protocol/protocol.h"
#include "internal/testing/line_client.h"
#include "internal/testing/protocol_text.h"

namespace quorvel::server {
namespace {

using process::LogLevel;
using process::LogLine;
using testing::IsLine;
using testing::LineClient;

// The bytes the protocol's own encoder makes of one notification.
std::string encoded(LogLevel level, std::string_view message) {
  protocol::LogNotification n{
      protocol::kMethodLog,
      {std::string(process::LevelName(level)), std::string(message)}};
  return json::Encode(n).value();
}

// An outbox with its writer running, one member and the client at the other
// end of it, and a fan-out over it.
struct Fixture {
  Fixture() {
    auto pair = platform::MakeSocketPair();
    EXPECT_TRUE(pair.ok());
    conn = std::make_shared<Connection>(std::move(pair->server));
    client = std::make_unique<LineClient>(std::move(pair->client));
    outbox = Outbox::Make().value();
    EXPECT_TRUE(outbox->StartWriter().ok());
    outbox->Add(conn);
    fanout = std::make_unique<LogFanout>(outbox);
  }

  // The history's lines, read as a "history" answer reads them.
  std::vector<protocol::HistoryLine> kept() {
    std::vector<protocol::HistoryLine> lines;
    fanout->RespondInOrder(conn, [&](const History* h) {
      lines = h->After(0);
      return std::string();  // nothing is sent
    });
    return lines;
  }

  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<Connection> conn;
  std::unique_ptr<LineClient> client;
  std::unique_ptr<LogFanout> fanout;
};

// Every notification is the record's own encoding, whatever its message
// holds, a batch keeps its order, and the history takes the lines in the
// order they went out.
TEST(LogFanoutTest, BytesOrderAndHistory) {
  Fixture f;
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
  f.fanout->Broadcast(first);
  f.fanout->Broadcast(second);
  std::vector<LogLine> all(std::begin(first), std::end(first));
  all.push_back(second[0]);
  for (const LogLine& l : all) {
    EXPECT_THAT(f.client->ReadLine(), IsLine(encoded(l.level, l.message)));
  }
  const auto kept = f.kept();
  ASSERT_EQ(kept.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(kept[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(kept[i].Level, process::LevelName(all[i].level));
  }
  EXPECT_EQ(kept.back().Message, "after");
}

// A line longer than a block, escaped to several times its size, arrives
// whole and in its place, also amid lines that share blocks.
TEST(LogFanoutTest, LineLongerThanABlock) {
  Fixture f;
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
  f.fanout->Broadcast(batch);
  f.fanout->Broadcast(batch);
  for (int round = 0; round < 2; round++) {
    for (const LogLine& l : batch) {
      auto line = f.client->ReadLine();
      ASSERT_TRUE(line.ok());
      EXPECT_TRUE(*line == encoded(l.level, l.message)) << line->size();
    }
  }
}

// An answer made and queued by RespondInOrder sits, on its connection,
// exactly after the lines the history had taken in when it was made: what
// a "history" answer relies on.
TEST(LogFanoutTest, RespondInOrderIsInStepWithTheBroadcasts) {
  Fixture f;
  constexpr int kBatches = 2000;
  std::thread producer([&] {
    const LogLine batch[] = {{LogLevel::kInfo, "a"}, {LogLevel::kInfo, "b"}};
    for (int i = 0; i < kBatches; i++) f.fanout->Broadcast(batch);
  });
  constexpr int kAnswers = 200;
  std::thread asker([&] {
    for (int i = 0; i < kAnswers; i++) {
      f.fanout->RespondInOrder(f.conn, [](const History* h) {
        return "{\"seen\":" + std::to_string(h->nextSeq() - 1) + "}\n";
      });
    }
  });
  long notifications = 0;
  int answers = 0;
  while (notifications < 2 * kBatches || answers < kAnswers) {
    // A failure ends the loop, not the test: the threads are joined first.
    auto line = f.client->ReadLine();
    if (!line.ok()) {
      ADD_FAILURE() << "the stream ended or stalled";
      break;
    }
    if (testing::IsNotification(*line)) {
      notifications++;
      continue;
    }
    const std::string want = "{\"seen\":" + std::to_string(notifications) + "}";
    EXPECT_EQ(*line, want);
    if (*line != want) break;
    answers++;
  }
  producer.join();
  asker.join();
}

// The answer of RespondInOrder is made with no lock held: a broadcast goes
// through, to every member, while an answer is being made, and on the
// asking connection its line still comes after the answer. If this failed,
// clients asking for a large history again and again would hold up the
// engine's output for everyone.
TEST(LogFanoutTest, AnswersAreMadeOutsideTheBroadcastLock) {
  Fixture f;
  auto pair = platform::MakeSocketPair();
  ASSERT_TRUE(pair.ok());
  auto other = std::make_shared<Connection>(std::move(pair->server));
  LineClient otherClient(std::move(pair->client));
  f.outbox->Add(other);
  const LogLine during[] = {{LogLevel::kInfo, "during"}};
  bool broadcastReturned = false;
  f.fanout->RespondInOrder(f.conn, [&](const History* h) {
    base::Notification done;
    std::thread producer([&] {
      f.fanout->Broadcast(during);
      done.Notify();
    });
    broadcastReturned = done.WaitFor(testing::kPatience);
    producer.join();
    return "{\"seen\":" + std::to_string(h->nextSeq() - 1) + "}\n";
  });
  EXPECT_TRUE(broadcastReturned);
  EXPECT_THAT(otherClient.ReadLine(),
              IsLine(encoded(LogLevel::kInfo, "during")));
  EXPECT_THAT(f.client->ReadLine(), IsLine("{\"seen\":0}"));
  EXPECT_THAT(f.client->ReadLine(), IsLine(encoded(LogLevel::kInfo, "during")));
}

}  // namespace
}  // namespace quorvel::server
