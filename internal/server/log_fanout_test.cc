#include "internal/server/log_fanout.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/json/json.h"
#include "internal/platform/socket.h"
#include "internal/protocol/protocol.h"
#include "internal/testing/client.h"

namespace quorvel::server {
namespace {

using process::LogLevel;
using process::LogLine;
using testing::Client;

// The bytes the protocol's own encoder makes of one notification.
std::string encoded(LogLevel level, std::string_view message) {
  protocol::LogNotification n{
      protocol::kMethodLog,
      {std::string(process::LevelName(level)), std::string(message)}};
  return json::Encode(n).value();
}

// An outbox with its writer running, one member and the client at the other
// end of it, and a fan-out that keeps its history.
struct Fixture {
  Fixture() {
    auto pair = platform::MakeSocketPair();
    EXPECT_TRUE(pair.ok());
    conn = std::make_shared<Connection>(std::move(pair->server));
    client = std::make_unique<Client>(std::move(pair->client));
    outbox = Outbox::Make().value();
    EXPECT_TRUE(outbox->StartWriter().ok());
    outbox->Add(conn);
    fanout = std::make_unique<LogFanout>(outbox, history);
  }

  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<Connection> conn;
  std::unique_ptr<Client> client;
  std::shared_ptr<History> history = std::make_shared<History>();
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
    EXPECT_EQ(f.client->readLine(), encoded(l.level, l.message));
  }
  const auto kept = f.history->After(0);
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
      auto line = f.client->readLine();
      ASSERT_TRUE(line.has_value());
      EXPECT_TRUE(*line == encoded(l.level, l.message)) << line->size();
    }
  }
}

}  // namespace
}  // namespace quorvel::server
