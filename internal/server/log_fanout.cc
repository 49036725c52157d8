#include "internal/server/log_fanout.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"

namespace quorvel::server {

namespace {

// The notification around its message: the members of
// protocol::LogNotification in the record's order (the tests hold these
// bytes to the record's own encoding).
constexpr std::string_view kBeforeLevel =
    R"({"method":"log","params":{"level":)";
constexpr std::string_view kBeforeMessage = R"(,"message":)";
constexpr std::string_view kAfterMessage = "}}\n";

// The bytes before the message, for each level.
struct Prefixes {
  Prefixes() {
    for (process::LogLevel level :
         {process::LogLevel::kInfo, process::LogLevel::kError,
          process::LogLevel::kWarn}) {
      std::string& p = text[static_cast<size_t>(level)];
      p.append(kBeforeLevel);
      json::AppendString(p, process::LevelName(level));
      p.append(kBeforeMessage);
    }
  }
  const std::string& operator[](process::LogLevel level) const {
    return text[static_cast<size_t>(level)];
  }
  std::string text[3];
};

const Prefixes& prefixes() {
  static const Prefixes* const p = new Prefixes;  // never destroyed
  return *p;
}

// The most bytes AppendLine writes for line: every byte of the message may
// become "\u00XX", six bytes, and two quotes go around it.
size_t lineBound(const process::LogLine& line) {
  return prefixes()[line.level].size() + 6 * line.message.size() + 2 +
         kAfterMessage.size();
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LogFanout::LogFanout(std::shared_ptr<Outbox> box, size_t historyLines,
                     size_t historyBytes)
    : outbox(std::move(box)), history(historyLines, historyBytes) {}

void LogFanout::AppendLine(std::string& out, const process::LogLine& line) {
  out.append(prefixes()[line.level]);
  json::AppendString(out, line.message);
  out.append(kAfterMessage);
}

void LogFanout::encode(std::span<const process::LogLine> batch) {
  slices.clear();
  // The lines of the batch that lie in `current`, from `start` on, become
  // one slice once the batch ends or leaves the block: one reference to the
  // block per slice, not per line.
  size_t start = current ? current->size() : 0;
  for (const process::LogLine& line : batch) {
    // With room for the worst case left, the block's bytes never move;
    // otherwise a fresh block is begun.
    const size_t room = lineBound(line);
    if (!current || current->capacity() - current->size() < room) {
      if (current && current->size() > start) {
        slices.push_back(
            {current, current->data() + start, current->size() - start});
      }
      current = NewBlock(room);
      start = 0;
    }
    AppendLine(*current, line);
  }
  if (current && current->size() > start) {
    slices.push_back(
        {current, current->data() + start, current->size() - start});
  }
}

void LogFanout::Broadcast(std::span<const process::LogLine> batch) {
  if (batch.empty()) return;
  Outbox::Backlog backlog;
  {
    base::MutexLock l(mu);
    encode(batch);
    backlog = outbox->Broadcast(slices);
    slices.clear();  // lets go of full blocks
    // Right after the batch was queued for every member, under the same
    // lock: the numbering is the order on the wire.
    const int64_t now = nowMillis();
    for (const process::LogLine& line : batch) {
      history.Append(line.level, line.message, now);
    }
  }
  outbox->Settle(std::move(backlog));
}

void LogFanout::RespondInOrder(
    const std::shared_ptr<Connection>& conn,
    const std::function<std::string(const History*)>& answer) {
  // Under the lock only what fixes the answer's place: a copy of the
  // history and the place in the connection's queue. The answer is made
  // (decoded, encoded, escaped) with no lock held, so that a client asking
  // for a large history again and again holds up no broadcast.
  std::unique_ptr<History> snapshot;
  {
    base::MutexLock l(mu);
    snapshot = history.Copy();
    outbox->Reserve(conn);
  }
  outbox->Fill(conn, answer(snapshot.get()));
}

}  // namespace quorvel::server
