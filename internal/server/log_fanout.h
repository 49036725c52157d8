// The log fan-out: turns the Manager's batches of messages into "log"
// notifications for every connected client, keeps the history of them, and
// gives a "history" answer its exact place among them.
//
// Each batch is encoded once, straight into shared blocks, and handed to the
// outbox as slices (outbox.h), which queues them on every member; in the same
// step, under `mu`, the fan-out enters the batch into the history
// (history.h), stamped with the time it was taken in.
//
// Ordering promise: broadcasts are queued one at a time, under `mu`, and so
// is the place of the answer of RespondInOrder (Outbox::Reserve), taken
// together with a copy of the history under that same lock. So the
// history's numbering is the order on the wire, and on the connection that
// asked, every notification queued before the answer was taken into the
// copy the answer is made from, and none after it was: an answer built from
// the history has its exact place in the stream around it. The answer
// itself is made after `mu` is let go; what is broadcast meanwhile waits
// behind its place on that one connection.
//
// Threads: Broadcast runs on whatever thread the Manager calls back from,
// RespondInOrder on a connection's reader; several at once are fine. Locks:
// `mu` guards the current block, the scratch slices and the history, and is
// taken before the outbox's (outbox.h lists the order). No lock is held
// while a broadcast waits for the writer, a thread sends, or an answer is
// made.
#pragma once

#include <cstddef>
#include <functional>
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
  // A fan-out over outbox whose history keeps at most historyLines lines
  // and historyBytes bytes of message text.
  explicit LogFanout(std::shared_ptr<Outbox> outbox,
                     size_t historyLines = kHistoryMaxLines,
                     size_t historyBytes = kHistoryMaxBytes);
  LogFanout(const LogFanout&) = delete;
  LogFanout& operator=(const LogFanout&) = delete;

  // Queues one "log" notification per line of the batch, in order, for
  // every member of the outbox, and enters the lines into the history in
  // the same step. Returns once the outbox has paced it.
  void Broadcast(std::span<const process::LogLine> batch) EXCLUDES(mu);

  // Calls answer once with a copy of the history and queues the line it
  // returns (encoded, line feed included; empty for none) for conn, in the
  // place taken when the copy was: see the ordering promise above. answer
  // runs with no lock held; the copy lives until it returns. Never waits
  // for the writer.
  void RespondInOrder(const std::shared_ptr<Connection>& conn,
                      const std::function<std::string(const History*)>& answer)
      EXCLUDES(mu);

  // Appends the notification line for one message (its line feed
  // included) to out: the bytes a broadcast sends.
  static void AppendLine(std::string& out, const process::LogLine& line);

 private:
  // Encodes the batch into `slices`, in blocks that keep their bytes where
  // they are (from the outbox's free list, NewBlock): one slice per block
  // the batch lies in.
  void encode(std::span<const process::LogLine> batch) REQUIRES(mu);

  const std::shared_ptr<Outbox> outbox;

  // Orders the broadcasts and the "history" answers (see above).
  base::Mutex mu;
  // The block broadcasts append to, while it has room.
  Block current GUARDED_BY(mu);
  // The slices of the batch being broadcast.
  std::vector<Slice> slices GUARDED_BY(mu);
  // Every line broadcast, numbered in the order they were queued.
  History history GUARDED_BY(mu);
};

}  // namespace quorvel::server
