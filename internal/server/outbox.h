// The outbox: everything the helper sends to its clients, and the one
// thread that sends it.
//
// Each connection has one outgoing queue of whole lines. A "log"
// notification is encoded once, into a shared block, and every member of the
// client set queues a slice of that block; a response gets a block of its
// own and goes to its one connection. Nothing but the writer thread touches
// a socket for output: it drains every queue with non-blocking sends,
// coalescing whatever is queued into one writev, and polls the sockets that
// would block. So no producer ever waits on a client's socket, and lines
// never interleave on a connection.
//
// Bounds and pacing:
//   - A connection whose unsent bytes would exceed Limits::maxQueuedBytes is
//     dropped: its socket is shut down (its reader then sees the end of the
//     stream), what it had queued is freed, and the caller logs
//     "Dropping client that does not read: %zu bytes unsent".
//   - A broadcast returns only once no member has more than
//     Limits::paceBytes unsent that wait for the writer rather than for the
//     client; it then waits until the writer has brought such a member down
//     to Limits::paceResumeBytes. A member whose socket took no more at the
//     writer's last attempt waits for its client, and nobody waits for that:
//     the engine is paced by the helper's own write work, never by how fast
//     a client reads. Responses never wait.
//
// Threads:
//   - Make, StartWriter, StopWriter: the thread that owns the server (its
//     Start and Stop).
//   - Add: the accept thread. Remove: a connection's reader. ShutdownAll:
//     Stop.
//   - Respond, RespondInOrder: a connection's reader, for its connection.
//   - BroadcastLog: whatever thread the Manager calls back from; several at
//     once are fine (they queue one after another).
//   - SetBroadcastObserver: any thread.
//   - the writer thread: started by StartWriter, joined by StopWriter (or
//     the destructor), body writeLoop.
// Everything here is thread-safe unless marked otherwise.
//
// Locks, in the order they are taken (a thread holding one may take only
// those below it):
//   1. broadcastMu  one broadcast (or RespondInOrder) at a time: the current
//                   block, the observer, and the order in which batches are
//                   queued;
//   2. clientsMu    the client set (read: a broadcast walks it; write: add,
//                   remove);
//   3. Connection::mu  one connection's queue and flags;
//   4. writerMu     the connections handed to the writer.
// None is held while a thread waits for the writer, logs, or sends.
//
// Ordering promise (for a history of recent notifications): a broadcast
// queues its whole batch on every member and then runs the observer, all
// under broadcastMu. RespondInOrder runs its answer function and queues the
// answer under that same lock. So on that connection every notification
// queued before the answer was seen by the observer before the answer was
// made, and every notification after it was not: an answer built from state
// the observer keeps (say, a ring of the latest notifications) is exactly in
// step with the stream around it.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/fd.h"
#include "internal/platform/socket.h"
#include "internal/platform/thread.h"
#include "internal/platform/wake_pipe.h"
#include "internal/process/log_level.h"

namespace quorvel::server {

// Unsent output a connection may have before it is dropped.
inline constexpr size_t kMaxQueuedBytes = 8 << 20;
// Unsent output past which a broadcast waits for the writer to offer it to
// the client's socket (a client whose socket is full is not waited for):
// what keeps a fast engine from outrunning the writer. About what a local
// socket buffers, so batches stay large and a response queued behind
// notifications waits little. The wait lasts until the writer has brought
// the connection down to kPaceResumeBytes, so that a flood costs a wait per
// batch, not per line.
inline constexpr size_t kPaceBytes = 256 << 10;
inline constexpr size_t kPaceResumeBytes = kPaceBytes / 4;
// Capacity of a shared block of notifications; a longer line gets a block
// of its own size.
inline constexpr size_t kBlockBytes = 64 << 10;
// Stack of the writer thread.
inline constexpr size_t kWriterStackBytes = 64 << 10;

class Outbox;

// One accepted client connection: its socket, who connected, and its
// outgoing queue. Held by shared_ptr: by its reader, by the client set while
// it is a member, and by the writer while it has output queued. The socket
// closes when the last of them lets go, exactly once; everyone else ends the
// connection with shutdown(), which wakes a reader blocked in read() and
// fails later writes while the number stays ours.
class Connection {
 public:
  explicit Connection(platform::UniqueFd socket,
                      platform::PeerCredentials who = {})
      : fd(std::move(socket)), peer(who) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const platform::UniqueFd fd;
  // Who connected, as taken at the accept; every request on the connection
  // is carried out for this client.
  const platform::PeerCredentials peer;

  // Whether the outbox has given up on this connection (bound hit, send
  // failed, or the writer stopped).
  bool dropped() const EXCLUDES(mu);

 private:
  friend class Outbox;

  // Encoded lines, one after another. Bytes in a block are never changed
  // once appended (appends stay within the capacity reserved at creation,
  // so nothing moves), which lets the writer send them without a lock. A
  // block lives as long as a slice of it is queued.
  using Block = std::shared_ptr<std::string>;
  // Whole lines that lie back to back in one block.
  struct Slice {
    Block block;
    const char* data;
    size_t size;
  };

  mutable base::Mutex mu;
  // Whole lines waiting for the writer; the first may be partly sent. A
  // slice that continues the last one in its block extends it.
  std::deque<Slice> queue GUARDED_BY(mu);
  size_t frontSent GUARDED_BY(mu) = 0;  // bytes of queue.front() sent
  size_t unsent GUARDED_BY(mu) = 0;     // bytes in queue not yet sent
  // True while the writer holds the connection: from the first line queued
  // until the queue has been found empty (or the connection dropped).
  bool scheduled GUARDED_BY(mu) = false;
  // The client's socket took no more at the writer's last attempt: the
  // writer waits for the client to read, and nobody waits for the writer.
  bool awaitingClient GUARDED_BY(mu) = false;
  // No more output: the unsent bound was hit or a send failed. The socket
  // has been shut down; the writer frees what is queued.
  bool isDropped GUARDED_BY(mu) = false;
};

// The outbox's bounds (see above); tests inject smaller ones.
struct OutboxLimits {
  size_t maxQueuedBytes = kMaxQueuedBytes;
  size_t paceBytes = kPaceBytes;
  size_t paceResumeBytes = kPaceResumeBytes;
};

class Outbox {
 public:
  using Limits = OutboxLimits;

  // An outbox with no members whose writer does not run yet. Fails only
  // when its wake pipe cannot be made.
  static base::Result<std::shared_ptr<Outbox>> Make(Limits limits = {});
  // Stops the writer (StopWriter).
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the writer thread. Call once. Until then output only queues (and
  // a broadcast does not wait for a writer that does not run).
  base::Error StartWriter() EXCLUDES(writerMu);
  // Stops and joins the writer. Whatever is still queued is never sent: each
  // connection holding some is dropped. Later calls do nothing.
  void StopWriter() EXCLUDES(writerMu);

  // The client set: members get every notification broadcast while they
  // belong to it.
  void Add(std::shared_ptr<Connection> conn) EXCLUDES(clientsMu);
  void Remove(const std::shared_ptr<Connection>& conn) EXCLUDES(clientsMu);
  // Shuts every member's socket down; each reader then sees the end of its
  // stream and removes its connection itself.
  void ShutdownAll() EXCLUDES(clientsMu);

  // Queues one "log" notification per line of the batch, in order, for
  // every member: the batch is encoded once and queued under one
  // acquisition of the locks. Drops members that would go over their bound
  // (and logs that), then paces (see above). Never waits on a socket.
  void BroadcastLog(std::span<const process::LogLine> batch)
      EXCLUDES(broadcastMu, clientsMu);

  // Queues one encoded response line (its line feed included) for conn.
  // Never waits; drops conn (and logs that) if the line would take it over
  // its bound.
  void Respond(const std::shared_ptr<Connection>& conn, std::string line)
      EXCLUDES(broadcastMu);

  // Runs answer under broadcastMu and queues the line it returns (encoded,
  // line feed included; empty for none) for conn before the lock is let go:
  // see the ordering promise above. answer must not call into the outbox.
  void RespondInOrder(const std::shared_ptr<Connection>& conn,
                      const std::function<std::string()>& answer)
      EXCLUDES(broadcastMu);

  // Called under broadcastMu after each batch has been queued for every
  // member, with the batch and each line's encoded bytes (line feed
  // included); both views are valid only during the call. Must not call
  // into the outbox. Empty to clear.
  using BroadcastObserver =
      std::function<void(std::span<const process::LogLine> batch,
                         std::span<const std::string_view> encoded)>;
  void SetBroadcastObserver(BroadcastObserver observer) EXCLUDES(broadcastMu);

  // Appends the notification line for one message (its line feed included)
  // to out: the bytes a broadcast sends.
  void AppendLogLine(std::string& out, const process::LogLine& line) const;

  explicit Outbox(Limits limits, platform::WakePipe wake);  // use Make

 private:
  using Block = Connection::Block;
  using Slice = Connection::Slice;

  struct Enqueued {
    // Set when the connection was dropped by this call: its unsent bytes,
    // for the caller to log once it holds no lock.
    std::optional<size_t> droppedWith;
    // More than paceBytes are queued and the writer, not the client, is
    // what they wait for.
    bool writerBehind = false;
  };
  // Appends whole lines to the connection's queue, or drops the connection
  // when its unsent bytes would go over the bound. Never blocks.
  Enqueued enqueue(const std::shared_ptr<Connection>& conn,
                   std::span<const Slice> slices);
  static void logDropped(size_t unsent);
  // Marks the connection dropped and shuts it down. True if this call did.
  static bool dropLocked(Connection& conn) REQUIRES(conn.mu);
  // Whether the connection has more than `mark` bytes unsent that wait
  // for the writer rather than for the client.
  static bool writerBehindLocked(const Connection& conn, size_t mark)
      REQUIRES(conn.mu);
  void schedule(const std::shared_ptr<Connection>& conn) EXCLUDES(writerMu);
  // Returns once the connection is no longer waiting for the writer: it is
  // down to paceResumeBytes, its socket is full (the client's turn), it was
  // dropped, or the writer is stopping. Each of the writer's passes makes
  // progress on every connection it holds, so this never waits for a
  // client.
  void waitForWriter(Connection& conn) EXCLUDES(conn.mu);

  // Writer thread only.
  enum class Flushed { kDone, kBlocked, kMore };
  Flushed flush(const std::shared_ptr<Connection>& conn);
  void writeLoop();
  void writerPassed();

  const Limits limits;
  // The notification's bytes around its level and message, per level:
  // prefix[level] + escaped message + "}}\n".
  std::string logPrefix[3];

  base::Mutex broadcastMu;
  // The block broadcasts append to.
  Block current GUARDED_BY(broadcastMu);
  BroadcastObserver observer GUARDED_BY(broadcastMu);
  // Scratch space of one broadcast.
  std::vector<Slice> batchSlices GUARDED_BY(broadcastMu);
  std::vector<std::string_view> batchEncoded GUARDED_BY(broadcastMu);

  base::RWLock clientsMu;
  std::unordered_set<std::shared_ptr<Connection>> clients GUARDED_BY(clientsMu);

  // Connections handed to the writer since it last looked.
  base::Mutex writerMu;
  std::vector<std::shared_ptr<Connection>> ready GUARDED_BY(writerMu);
  bool writerStopping GUARDED_BY(writerMu) = false;
  bool writerStarted GUARDED_BY(writerMu) = false;
  // True while a wake-up is on its way, so a burst of lines costs the
  // producers one write to the pipe, not one each.
  std::atomic<bool> wakePending{false};
  const platform::WakePipe writerWake;
  // Owned by the thread that calls StartWriter and StopWriter.
  platform::Thread writerThread;

  // Counts the writer's passes over its connections (and its end), for
  // broadcasters waiting in waitForWriter, who are counted in `pacedWaiters`
  // so that a pass wakes nobody when nobody waits. `writerRunning` is true
  // from StartWriter until the writer has ended: nobody waits for a writer
  // that does not run.
  std::atomic<uint64_t> writerPasses{0};
  std::atomic<int> pacedWaiters{0};
  std::atomic<bool> writerRunning{false};

  // The writer's scratch space for one send: a slice each, at most kMaxIov.
  std::vector<struct iovec> iov;
};

}  // namespace quorvel::server
