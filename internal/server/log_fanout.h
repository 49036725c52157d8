// The log fan-out: turns the Manager's batches of messages into "log"
// notifications for every connected client, and keeps the history of them.
//
// Each batch is encoded once, straight into shared blocks, and handed to the
// outbox as slices (outbox.h); the outbox queues them on every member and,
// in the same step under its broadcast lock, the fan-out enters the batch
// into the history (history.h), stamped with the time it was taken in. So
// the history's numbering is the order on the wire, and a "history" answer
// made with Outbox::RespondInOrder is in step with the notifications around
// it.
//
// Threads: Broadcast runs on whatever thread the Manager calls back from;
// several at once are fine. Locks: `mu` (the current block and the scratch
// slices) is taken before the outbox's (outbox.h lists the order); the
// history is guarded by the outbox's broadcast lock. No lock is held while
// a broadcast waits for the writer.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/process/log_level.h"
#include "internal/server/history.h"
#include "internal/server/outbox.h"

namespace quorvel::server {

class LogFanout {
 public:
  // history may be null: then no line is kept.
  LogFanout(std::shared_ptr<Outbox> outbox, std::shared_ptr<History> history);
  LogFanout(const LogFanout&) = delete;
  LogFanout& operator=(const LogFanout&) = delete;

  // Queues one "log" notification per line of the batch, in order, for
  // every member of the outbox, and enters the lines into the history in
  // the same step. Returns once the outbox has paced it.
  void Broadcast(std::span<const process::LogLine> batch) EXCLUDES(mu);

  // Appends the notification line for one message (its line feed
  // included) to out: the bytes a broadcast sends.
  static void AppendLine(std::string& out, const process::LogLine& line);

 private:
  // Encodes the batch into `slices`, in blocks that keep their bytes where
  // they are (from the outbox's free list, NewBlock): one slice per block
  // the batch lies in.
  void encode(std::span<const process::LogLine> batch) REQUIRES(mu);

  const std::shared_ptr<Outbox> outbox;
  const std::shared_ptr<History> history;

  base::Mutex mu;
  // The block broadcasts append to, while it has room.
  Block current GUARDED_BY(mu);
  // The slices of the batch being broadcast.
  std::vector<Slice> slices GUARDED_BY(mu);
};

}  // namespace quorvel::server
