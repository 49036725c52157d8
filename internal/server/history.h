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
// line, evicted or not; a number is never reused. The retained lines always
// carry consecutive numbers.
//
// Memory: the message bytes lie in one circular buffer of maxBytes, taken
// from the system when the ring is made and touched only as lines fill it,
// and the line records in a fixed array of maxLines; taking a line in
// allocates nothing.
//
// Threads: a History has no lock of its own. Its owner, the log fan-out,
// guards it with the lock under which lines are broadcast (log_fanout.h),
// so the numbering is the order of the notifications on the wire, and a
// snapshot taken under that lock has an exact place among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/process/log_level.h"
#include "internal/protocol/protocol.h"

namespace quorvel::server {

// Bounds of the ring.
inline constexpr size_t kHistoryMaxLines = 1024;
inline constexpr size_t kHistoryMaxBytes = 1 << 20;  // of message text

class History {
 public:
  explicit History(size_t maxLines = kHistoryMaxLines,
                   size_t maxBytes = kHistoryMaxBytes);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Takes in one line, taken in at timeMs (Unix milliseconds), and returns
  // its sequence number. Evicts the oldest lines until both bounds hold. A
  // message longer than maxBytes on its own is numbered but not kept, and
  // empties the ring (the relay's lines never come near that size).
  int64_t Append(process::LogLevel level, std::string_view message,
                 int64_t timeMs);

  // The retained lines whose sequence number is above `after`, oldest
  // first.
  std::vector<protocol::HistoryLine> After(int64_t after) const;

  // A history that holds what this one holds now (lines, numbers and the
  // next number) and takes no more room than that: for reading outside the
  // lock that guards this one. Costs two copies of memory (the message
  // bytes and the line records) and no work per byte.
  std::unique_ptr<History> Copy() const;

  size_t lines() const { return count; }
  size_t messageBytes() const { return bytes; }
  // The number the next line will get.
  int64_t nextSeq() const { return next; }

 private:
  struct Entry {
    int64_t seq = 0;
    int64_t timeMs = 0;
    size_t offset = 0;  // of its first message byte in `text`
    size_t size = 0;
    process::LogLevel level = process::LogLevel::kInfo;
  };

  void evictOldest();

  const size_t maxBytes;
  // Message bytes: `bytes` of them from the oldest line's offset on,
  // wrapping around at maxBytes.
  std::unique_ptr<char[]> text;
  // The line records: `count` of them from entries[head] on, wrapping.
  std::vector<Entry> entries;
  size_t head = 0;
  size_t count = 0;
  size_t bytes = 0;
  int64_t next = 1;
};

}  // namespace quorvel::server
