// The history: the most recent log lines, for clients that connect late.
//
// Every line that goes out as a "log" notification (engine output and the
// Manager's notices) is also taken in here, numbered and time-stamped, so a
// client can ask for what it missed ("history", handlers.h). The ring keeps
// at most maxLines lines and at most maxBytes bytes of message text, and
// evicts the oldest line first until both bounds hold, so its memory stays
// bounded whatever the engine prints. Lines of every launch share it: what
// an engine said before it ended stays readable after its exit. It lives in
// memory only and is one for the whole helper, shared by every client.
//
// Sequence numbers start at 1 for the first line taken in and grow by 1 per
// line, evicted or not; a number is never reused.
//
// Threads: a History has no lock of its own. Its owner guards it with the
// lock under which lines are broadcast, so the numbering is the order of
// the notifications on the wire, and a snapshot taken under that lock has
// an exact place among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::server {

// Bounds of the ring.
inline constexpr size_t kHistoryMaxLines = 1024;
inline constexpr size_t kHistoryMaxBytes = 1 << 20;  // of message text

// One retained line.
struct HistoryEntry {
  int64_t seq = 0;     // 1 for the first line since the helper started
  int64_t timeMs = 0;  // when it was taken in, in Unix milliseconds
  std::string level;   // "info", "error" or "warn"
  std::string message;
};

class History {
 public:
  explicit History(size_t maxLines = kHistoryMaxLines,
                   size_t maxBytes = kHistoryMaxBytes);

  // Takes in one line, taken in at timeMs, and returns its sequence number.
  // Evicts the oldest lines until both bounds hold. A message longer than
  // maxBytes on its own is numbered but not kept, and empties the ring (the
  // relay's lines never come near that size). The retained lines always
  // carry consecutive numbers.
  int64_t Append(std::string level, std::string message, int64_t timeMs);

  // Calls f(const HistoryEntry&) for every retained line whose sequence
  // number is above `after`, oldest first.
  template <class F>
  void ForEachAfter(int64_t after, F&& f) const {
    size_t skip = 0;
    if (count > 0 && after >= slots[head].seq) {
      const uint64_t past = static_cast<uint64_t>(after - slots[head].seq) + 1;
      skip = past >= count ? count : static_cast<size_t>(past);
    }
    for (size_t i = skip; i < count; i++) f(slots[(head + i) % slots.size()]);
  }

  // The retained lines above `after`, oldest first, copied.
  std::vector<HistoryEntry> After(int64_t after) const;

  size_t lines() const { return count; }
  size_t messageBytes() const { return bytes; }
  // The number the next line will get.
  int64_t nextSeq() const { return next; }

 private:
  void evictOldest();

  const size_t maxBytes;
  // The ring: `count` lines from slots[head] on, wrapping around.
  std::vector<HistoryEntry> slots;
  size_t head = 0;
  size_t count = 0;
  size_t bytes = 0;  // message bytes retained
  int64_t next = 1;
};

}  // namespace quorvel::server
