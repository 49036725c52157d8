#include "internal/server/history.h"

#include <algorithm>
#include <cstring>

namespace quorvel::server {

History::History(size_t lineLimit, size_t byteLimit)
    : maxBytes(byteLimit),
      // Not value-initialised: pages are touched only as lines fill them.
      text(new char[byteLimit > 0 ? byteLimit : 1]),
      entries(lineLimit > 0 ? lineLimit : 1) {}

int64_t History::Append(process::LogLevel level, std::string_view message,
                        int64_t timeMs) {
  const int64_t seq = next++;
  if (message.size() > maxBytes) {
    // Not kept, and nothing older either: no hole in the numbers.
    while (count > 0) evictOldest();
    return seq;
  }
  while (count > 0 &&
         (count == entries.size() || bytes + message.size() > maxBytes)) {
    evictOldest();
  }
  // Offsets and indexes wrap with a comparison rather than a division: this
  // runs for every line the engine prints.
  size_t offset = count == 0 ? 0 : entries[head].offset + bytes;
  if (offset >= maxBytes) offset -= maxBytes;
  // The message goes in at offset, its tail wrapping to the start.
  const size_t first = std::min(message.size(), maxBytes - offset);
  std::memcpy(text.get() + offset, message.data(), first);
  std::memcpy(text.get(), message.data() + first, message.size() - first);

  size_t slot = head + count;
  if (slot >= entries.size()) slot -= entries.size();
  Entry& e = entries[slot];
  e = Entry{seq, timeMs, offset, message.size(), level};
  bytes += message.size();
  count++;
  return seq;
}

void History::evictOldest() {
  bytes -= entries[head].size;
  if (++head == entries.size()) head = 0;
  count--;
}

std::unique_ptr<History> History::Copy() const {
  auto copy = std::make_unique<History>(count, bytes);
  if (count > 0) {
    // The message bytes, unwrapped: the oldest line's first.
    const size_t from = entries[head].offset;
    const size_t first = std::min(bytes, maxBytes - from);
    std::memcpy(copy->text.get(), text.get() + from, first);
    std::memcpy(copy->text.get() + first, text.get(), bytes - first);
  }
  size_t offset = 0;
  size_t i = head;
  for (size_t n = 0; n < count; n++) {
    Entry& e = copy->entries[n];
    e = entries[i];
    e.offset = offset;
    offset += e.size;
    if (++i == entries.size()) i = 0;
  }
  copy->count = count;
  copy->bytes = bytes;
  copy->next = next;
  return copy;
}

std::vector<protocol::HistoryLine> History::After(int64_t after) const {
  size_t skip = 0;
  if (count > 0 && after >= entries[head].seq) {
    const uint64_t past = static_cast<uint64_t>(after - entries[head].seq) + 1;
    skip = past >= count ? count : static_cast<size_t>(past);
  }
  std::vector<protocol::HistoryLine> out;
  out.reserve(count - skip);
  for (size_t i = skip; i < count; i++) {
    const Entry& e = entries[(head + i) % entries.size()];
    protocol::HistoryLine& line = out.emplace_back();
    line.Seq = e.seq;
    line.Time = e.timeMs;
    line.Level = process::LevelName(e.level);
    const size_t first = std::min(e.size, maxBytes - e.offset);
    line.Message.reserve(e.size);
    line.Message.append(text.get() + e.offset, first);
    line.Message.append(text.get(), e.size - first);
  }
  return out;
}

}  // namespace quorvel::server
