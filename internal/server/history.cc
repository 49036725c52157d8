#include "internal/server/history.h"

#include <utility>

namespace quorvel::server {

History::History(size_t maxLines, size_t maxBytes)
    : maxBytes(maxBytes), slots(maxLines > 0 ? maxLines : 1) {}

int64_t History::Append(std::string level, std::string message,
                        int64_t timeMs) {
  const int64_t seq = next++;
  if (message.size() > maxBytes) {
    // Not kept, and nothing older either: the retained numbers stay
    // consecutive, with no hole where this line was.
    while (count > 0) evictOldest();
    return seq;
  }
  while (count > 0 &&
         (count == slots.size() || bytes + message.size() > maxBytes)) {
    evictOldest();
  }
  HistoryEntry& slot = slots[(head + count) % slots.size()];
  slot.seq = seq;
  slot.timeMs = timeMs;
  slot.level = std::move(level);
  slot.message = std::move(message);
  bytes += slot.message.size();
  count++;
  return seq;
}

void History::evictOldest() {
  HistoryEntry& old = slots[head];
  bytes -= old.message.size();
  // Give the text's memory back now rather than when the slot is reused.
  std::string().swap(old.message);
  head = (head + 1) % slots.size();
  count--;
}

std::vector<HistoryEntry> History::After(int64_t after) const {
  std::vector<HistoryEntry> out;
  ForEachAfter(after, [&](const HistoryEntry& e) { out.push_back(e); });
  return out;
}

}  // namespace quorvel::server
