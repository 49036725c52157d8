// The outbox: everything the helper sends to its clients, and the writer
// thread that sends what they do not take at once.
//
// It takes encoded bytes and knows no record: what the lines say is the
// business of those who queue them (the log fan-out, log_fanout.h, for
// notifications; the request path for responses). Each connection has one
// outgoing queue of whole lines. A broadcast's lines lie in shared blocks,
// and every member of the client set queues slices of them; a response gets
// a block of its own and goes to its one connection.
//
// Sending where the data is: a thread that queues bytes for a connection that
// had nothing queued (and that the writer therefore does not hold) offers
// them to the socket itself, with one non-blocking send, and hands the writer
// only what the socket did not take. A client that keeps up thus costs one
// system call per batch on the producing thread and no hand-off, wake-up or
// wait. The writer drains the queues handed to it with non-blocking sends,
// coalescing whatever is queued into one writev, and polls the sockets that
// would block; it is the only thread that ever waits on a socket. At any
// moment at most one thread sends on a connection: the one that found it
// idle, until it has either emptied the queue or handed it to the writer;
// bytes queued meanwhile by others go out behind its own. So no producer
// ever waits on a client's socket, and lines never interleave on a
// connection.
//
// Bounds and pacing:
//   - A connection whose queue would hold more than Limits::maxQueuedBytes
//     is dropped: its socket is shut down (its reader then sees the end of
//     the stream), what it had queued is freed, and the outbox logs
//     "Dropping client that does not read: <N> bytes unsent (uid <uid>)",
//     through the limiter of the lines clients cause (log_limiter.h). What a
//     queue holds counts its bookkeeping as well as its bytes: each entry
//     costs kEntryBytes more, and an answer the room its block takes, so
//     that a flood of small answers meets the bound as soon as a flood of
//     large ones would.
//   - Answers hold up their connection's reader, never anything else: once
//     a connection holds more than Limits::answerBytes of answers, its
//     reader takes no further request (AwaitAnswerRoom) until the writer
//     has brought that down to Limits::answerResumeBytes. So a client that
//     sends requests and does not read their answers costs the helper a
//     small, fixed amount, and it is the client that waits.
//   - Settling a broadcast returns only once no member has more than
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
//   - Add and Remove: a connection's reader, for its connection.
//   - Respond, AwaitAnswerRoom, Reserve and Fill: a connection's reader,
//     for its connection.
//   - Broadcast, Queue and Settle: any thread (the log fan-out's, for
//     whatever thread the Manager calls back from, and a reader answering
//     "history" through the fan-out).
//   - the writer thread: started by StartWriter, joined by StopWriter (or
//     the destructor), body writeLoop.
// Everything here is thread-safe unless marked otherwise.
//
// Order: lines queued for one connection go out whole and in the order
// they were queued. The outbox orders nothing across calls: a caller that
// needs its broadcasts to reach every member in one order, or an answer to
// have an exact place among them, calls Broadcast and Queue under a lock of
// its own (the log fan-out does, log_fanout.h) and Settle after letting it
// go.
//
// Locks, in the order they are taken (a thread holding one may take only
// those below it):
//   0. (a caller's own lock: the log fan-out's)
//   1. clientsMu    the client set (read: a broadcast walks it; write: add,
//                   remove);
//   2. Connection::mu  one connection's queue and flags;
//   3. writerMu     the connections handed to the writer.
// None is held while a thread waits for the writer, logs, or sends: the
// sends of Broadcast and Queue wait for Settle, a response's for the end of
// Respond.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/peer_log.h"
#include "internal/base/result.h"
#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/fd.h"
#include "internal/platform/socket.h"
#include "internal/platform/thread.h"
#include "internal/platform/wake_pipe.h"

namespace quorvel::server {

// What a connection's queue may hold (bytes and bookkeeping) before it is
// dropped.
inline constexpr size_t kMaxQueuedBytes = 8 << 20;
// Answers a connection may hold before its reader waits (and the mark the
// writer must bring them down to before it goes on). 64 KiB is some hundred
// ordinary answers (a "status" takes about 60 bytes, a "details" a few
// hundred): a client that pipelines and reads what comes back never meets
// it, while one that does not read pins no more than this and one answer
// beyond it; 1024 connections so stalled hold 64 MiB at most, one user's
// 64 connections 4 MiB. It is below what a local socket buffers (Linux
// gives a Unix stream socket about 208 KiB), so a client that reads again
// finds its answers waiting in the kernel rather than here.
inline constexpr size_t kAnswerBytes = 64 << 10;
inline constexpr size_t kAnswerResumeBytes = kAnswerBytes / 4;
// What one queue entry costs beyond the bytes it points at, as the bound
// counts it: the entry itself (about 48 bytes in the queue), and for an
// answer the control record and string of its block (about 64 bytes) and
// the allocator's headers. Rounded up: the bound is meant to be met early
// rather than late.
inline constexpr size_t kEntryBytes = 128;
// Unsent output past which a broadcast waits for the writer to offer it to
// the client's socket (a client whose socket is full is not waited for):
// what keeps a fast engine from outrunning the writer. About what a local
// socket buffers, so batches stay large and a response queued behind
// notifications waits little. The wait lasts until the writer has brought
// the connection down to kPaceResumeBytes, so that a flood costs a wait per
// batch, not per line.
inline constexpr size_t kPaceBytes = 256 << 10;
inline constexpr size_t kPaceResumeBytes = kPaceBytes / 4;
// Capacity of a shared block of broadcast lines; a longer line gets a block
// of its own size.
inline constexpr size_t kBlockBytes = 64 << 10;
// Blocks of kBlockBytes kept for reuse once nothing refers to them any more,
// at most: enough for the blocks a flood keeps in flight, so a steady stream
// allocates none, while a burst pins no more than this many.
inline constexpr size_t kFreeBlocks = 8;
// The most slices a producer offers to a socket in its one send.
inline constexpr size_t kDirectSendSlices = 32;
// Stack of the writer thread.
inline constexpr size_t kWriterStackBytes = 64 << 10;

class Outbox;

// Encoded lines, one after another. Bytes in a block are never changed once
// appended (appends stay within the capacity reserved at creation, so
// nothing moves), which lets the writer send them without a lock while
// more lines are appended after them. A block lives as long as a slice of
// it is queued.
using Block = std::shared_ptr<std::string>;

// Whole lines that lie back to back in one block.
struct Slice {
  Block block;
  const char* data;
  size_t size;
};

// An empty block with room for `bytes` that keeps its bytes where they are
// while no more than that is appended. One of kBlockBytes comes from the
// free list when there is one; when its last holder lets it go it returns
// there (up to kFreeBlocks), otherwise it is freed. Thread-safe.
Block NewBlock(size_t bytes);

// A block of its own holding line, and the slice of all of it. The block is
// the line's own storage, not a pooled one: a response is already encoded
// into it, and a short line must not pin kBlockBytes while it waits.
Slice SliceOfLine(std::string line);

// One accepted client connection as transport: its socket and its outgoing
// queue. Who connected, and what they may see, is the server's business.
// Held by shared_ptr: by its reader, by the client set while it is a
// member, and by the writer while it has output queued. The socket
// closes when the last of them lets go, exactly once; everyone else ends the
// connection with shutdown(), which wakes a reader waiting in poll() (it
// then reads the end of the stream) and fails later writes while the
// number stays ours.
class Connection {
 public:
  // uid: the client's, for the drop's line in the daemon log.
  explicit Connection(platform::UniqueFd socket, int64_t uid = -1)
      : fd(std::move(socket)), peerUid(uid), answerRoom(&mu) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const platform::UniqueFd fd;
  const int64_t peerUid;

  // Whether the outbox has given up on this connection (bound hit, send
  // failed, or the writer stopped).
  bool dropped() const EXCLUDES(mu);

 private:
  friend class Outbox;

  // One entry of the queue: whole lines, or the place kept for an answer.
  struct Entry {
    Slice slice;
    size_t cost = 0;      // what it counts against the bound (`held`)
    bool answer = false;  // counted in `answersHeld` as well
    // The place of an answer that is still being made (Reserve): it has no
    // bytes yet, and nothing behind it goes out until Fill.
    bool kept = false;
  };

  mutable base::Mutex mu;
  // Whole lines waiting for the writer; the first may be partly sent. A
  // slice that continues the last one in its block extends it.
  std::deque<Entry> queue GUARDED_BY(mu);
  size_t frontSent GUARDED_BY(mu) = 0;  // bytes of queue.front() sent
  size_t unsent GUARDED_BY(mu) = 0;     // bytes in queue not yet sent
  // What the queue holds as the bound counts it: the cost of every entry.
  size_t held GUARDED_BY(mu) = 0;
  // The part of `held` that answers cost, kept places included.
  size_t answersHeld GUARDED_BY(mu) = 0;
  // Signalled when answersHeld comes down to the resume mark, and when the
  // connection is dropped: what its reader waits for (AwaitAnswerRoom).
  base::CondVar answerRoom;
  // True while a thread is in charge of sending the queue: a producer that
  // found the connection idle, during its one send, or else the writer, from
  // the hand-over until it has found the queue empty (or the connection
  // dropped). Nobody else sends on the connection meanwhile.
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
  size_t answerBytes = kAnswerBytes;
  size_t answerResumeBytes = kAnswerResumeBytes;
  // Where drops are logged, by the client's uid (log_limiter.h); null
  // writes each.
  std::shared_ptr<base::PeerLog> peerLog = nullptr;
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

  // The client set: its members get every line broadcast while they belong
  // to it. Whom to add is the caller's choice (the server adds the
  // connections admitted to the engine's output); any connection may get
  // responses, member or not. Removing one that is no member does nothing.
  void Add(std::shared_ptr<Connection> conn) EXCLUDES(clientsMu);
  void Remove(const std::shared_ptr<Connection>& conn) EXCLUDES(clientsMu);

  // What Broadcast and Queue leave for their caller to do once it holds no
  // lock: send to the connections whose sender it became, log the members
  // it dropped and, for a broadcast, pace (Settle).
  struct Backlog {
    struct Dropped {
      int64_t uid;
      size_t unsent;
    };
    std::vector<Dropped> dropped;  // each member dropped, by its uid
    // Connections nobody was sending: this call's caller became their
    // sender, and until Settle has sent to them (or handed them to the
    // writer), their lines wait.
    std::vector<std::shared_ptr<Connection>> mustSend;
    std::vector<std::shared_ptr<Connection>> behind;  // members to pace
    // Whether Settle paces (a broadcast) or never waits (a response).
    bool paced = false;
  };

  // Queues slices (whole lines, in order) for every member, under one
  // acquisition of the client set's lock. Drops members that would go over
  // their bound. Never waits and never sends: what is left to do goes to
  // Settle, which the caller must call.
  [[nodiscard]] Backlog Broadcast(std::span<const Slice> slices)
      EXCLUDES(clientsMu);

  // Queues one encoded response line (its line feed included; empty for
  // none) for conn, as Respond does, but sends nothing: for a caller that
  // queues it under its own lock. The caller must call Settle, which then
  // sends without waiting for the writer.
  [[nodiscard]] Backlog Queue(const std::shared_ptr<Connection>& conn,
                              std::string line);

  // Sends to the connections whose sender Broadcast or Queue made the
  // caller (one non-blocking send each, the rest handed to the writer),
  // logs the drops, then paces a broadcast (see above). Call with no lock
  // held.
  void Settle(Backlog backlog);

  // Queues one encoded response line (its line feed included) for conn,
  // and sends it at once when nothing was queued before it. Never waits;
  // drops conn (and logs that) if the line would take it over its bound.
  void Respond(const std::shared_ptr<Connection>& conn, std::string line);

  // For conn's reader, before it takes the next request: returns at once
  // while conn holds no more than Limits::answerBytes of answers, or else
  // once the writer has brought them down to Limits::answerResumeBytes.
  // False when conn has been dropped (nothing more reaches its client), in
  // which case it returns at once too. Returns without waiting as well when
  // no writer runs, as nothing would drain the answers then. Sets *waited
  // when it waited.
  [[nodiscard]] bool AwaitAnswerRoom(Connection& conn, bool* waited = nullptr)
      EXCLUDES(conn.mu);

  // Keeps the next place in conn's queue for an answer that is made later:
  // whatever is queued for conn after the place waits until Fill has put
  // the answer in it. For a caller that must give an answer its exact
  // place among broadcasts (it calls Reserve under its own lock) but need
  // not make it under that lock. A connection has at most one kept place;
  // its reader calls Reserve, then Fill, before its next request.
  void Reserve(const std::shared_ptr<Connection>& conn) EXCLUDES(conn->mu);
  // Puts one encoded answer line (empty for none) into the place Reserve
  // kept, and sends what is then at the head of the queue as Respond does.
  // Never waits; drops conn (and logs that) if the line would take it over
  // its bound.
  void Fill(const std::shared_ptr<Connection>& conn, std::string line)
      EXCLUDES(conn->mu);

  explicit Outbox(Limits limits, platform::WakePipe wake);  // use Make

 private:
  struct Enqueued {
    // Set when the connection was dropped by this call: its unsent bytes,
    // for the caller to log once it holds no lock.
    std::optional<size_t> droppedWith;
    // More than paceBytes are queued and the writer, not the client, is
    // what they wait for.
    bool writerBehind = false;
    // Nobody was sending the connection's queue: this call's caller is now
    // its sender and must call sendDirect.
    bool mustSend = false;
  };
  // Appends whole lines to the connection's queue, or drops the connection
  // when its unsent bytes would go over the bound. When nobody was sending
  // the queue and the writer runs, the caller becomes its sender (mustSend);
  // otherwise the queue goes, or already went, to the writer. Never blocks.
  // An answer (Queue, Fill) is one slice of a block of its own that takes
  // `room` bytes; a broadcast's slices lie in shared blocks.
  struct Answer {
    size_t room = 0;
  };
  Enqueued enqueue(const std::shared_ptr<Connection>& conn,
                   std::span<const Slice> slices,
                   std::optional<Answer> answer = std::nullopt);
  // Makes the caller conn's sender when nobody sends its queue and its head
  // can go out; see enqueue. Returns whether the caller must hand conn to
  // the writer itself (no writer runs to take over from a sender).
  bool takeSenderLocked(Connection& conn, Enqueued& result) REQUIRES(conn.mu);
  // Whether the head of the queue can go out: there is one, and it is no
  // kept place.
  static bool sendableLocked(const Connection& conn) REQUIRES(conn.mu);
  // Takes the front entry off the queue, with what it counted.
  void popFrontLocked(Connection& conn) REQUIRES(conn.mu);
  // For the connection's sender (Enqueued::mustSend): offers its queue to
  // the socket with one non-blocking send, then lets the connection go if
  // that emptied the queue, or else hands it to the writer. Returns whether
  // the writer is behind on it (more than paceBytes wait for the writer).
  // Call with no lock held.
  bool sendDirect(const std::shared_ptr<Connection>& conn) EXCLUDES(writerMu);
  // Points out (at most `max`) of the queue's unsent bytes, oldest first.
  // The caller is the connection's one sender: only it removes slices, and
  // each slice keeps its block, whose bytes never move, so the pointers stay
  // valid after the lock is let go.
  static size_t gatherLocked(const Connection& conn, struct iovec* out,
                             size_t max) REQUIRES(conn.mu);
  // Takes the outcome of the sender's send into account: what went out
  // leaves the queue; a full socket marks the connection as waiting for its
  // client; any other failure drops it.
  void sentLocked(Connection& conn, const base::Result<size_t>& sent)
      REQUIRES(conn.mu);
  void logDropped(int64_t uid, size_t unsent) const;
  // Marks the connection dropped and shuts it down. True if this call did.
  static bool dropLocked(Connection& conn) REQUIRES(conn.mu);
  // Drops the connection and frees what it had queued: for the writer, or
  // when no writer will ever send it.
  static void discardLocked(Connection& conn) REQUIRES(conn.mu);
  // Wakes conn's reader if it waits for answer room that is there now.
  void answersSentLocked(Connection& conn) REQUIRES(conn.mu);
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
