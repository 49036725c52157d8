#include "internal/server/server.h"

#include <poll.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/base/log.h"
#include "internal/json/json.h"
#include "internal/platform/socket.h"
#include "internal/platform/users.h"

namespace quorvel::server {

// Encoded lines, one after another. A broadcast appends its line to the
// current shared block, under `batchMu`, and every connection queues a
// slice of it; a response gets a block of its own. Bytes in a block are
// never changed once appended (appends stay within the capacity reserved at
// creation, so nothing moves), which lets the writer send them without a
// lock. A block lives as long as a slice of it is queued.
using Block = std::shared_ptr<std::string>;
// Capacity of a shared block; a longer line gets a block of its own size.
constexpr size_t kBlockBytes = 64 << 10;

// Whole lines that lie back to back in one block.
struct Slice {
  Block block;
  const char* data;
  size_t size;
};

// Slices handed to one send at most: the smallest IOV_MAX among the systems
// we build for.
constexpr size_t kMaxIov = 1024;

// One accepted client connection. Held by shared_ptr: by its reader, by the
// client set while it is a member, and by the writer while it has output
// queued. The socket closes when the last of them lets go, exactly once;
// everyone else ends the connection with shutdown(), which wakes a reader
// blocked in read() and fails later writes while the number stays ours.
struct Server::Connection {
  Connection(platform::UniqueFd socket, platform::PeerCredentials who)
      : fd(std::move(socket)), peer(who) {}

  const platform::UniqueFd fd;
  // Who connected, as taken at the accept; every request on the connection
  // is carried out for this client.
  const platform::PeerCredentials peer;

  base::Mutex mu;
  // Whole lines waiting for the writer; the first may be partly sent. A
  // line that continues the last slice in its block extends that slice.
  std::deque<Slice> queue GUARDED_BY(mu);
  size_t frontSent GUARDED_BY(mu) = 0;  // bytes of queue.front() sent
  size_t unsent GUARDED_BY(mu) = 0;     // bytes in queue not yet sent
  // True while the writer holds the connection: from the first line queued
  // until the queue has been found empty (or the connection dropped).
  bool scheduled GUARDED_BY(mu) = false;
  // The client's socket took no more at the writer's last attempt: the
  // writer waits for the client to read, and nobody waits for the writer.
  bool awaitingClient GUARDED_BY(mu) = false;
  // No more output: the unsent bound was hit or a write failed. The socket
  // has been shut down; the writer frees what is queued.
  bool dropped GUARDED_BY(mu) = false;
};

// The client set and the outgoing side: what the Manager's callback reaches.
class Server::ClientSet {
 public:
  explicit ClientSet(size_t maxQueued, platform::WakePipe wake)
      : maxQueuedBytes(maxQueued), writerWake(std::move(wake)) {}

  void add(std::shared_ptr<Connection> conn) EXCLUDES(clientsMu) {
    base::WriterLock l(clientsMu);
    clients.insert(std::move(conn));
  }

  void remove(const std::shared_ptr<Connection>& conn) EXCLUDES(clientsMu) {
    base::WriterLock l(clientsMu);
    clients.erase(conn);
  }

  // Shuts every member down; each reader then sees the end of its stream
  // and removes its connection itself.
  void shutdownAll() EXCLUDES(clientsMu) {
    base::WriterLock l(clientsMu);
    for (const auto& c : clients) (void)platform::ShutdownSocket(c->fd.get());
  }

  // Queues one "log" notification for every member, encoded once. Then,
  // when a member has more than kPaceBytes unsent that the writer has yet
  // to offer to its socket, waits until the writer has got through it (see
  // waitForWriter): the engine's output is paced by the writer's own work,
  // never by how fast a client reads.
  void broadcastLog(std::string level, std::string message) EXCLUDES(clientsMu);

  struct Enqueued {
    // Set when the connection was dropped: its unsent bytes, for the caller
    // to log once it holds no lock.
    std::optional<size_t> droppedWith;
    // More than kPaceBytes are queued and the writer, not the client, is
    // what they wait for.
    bool writerBehind = false;
  };
  // Appends a whole line (size bytes at data, inside block) to the
  // connection's queue, or drops the connection when its unsent bytes would
  // go over the bound. Never blocks.
  Enqueued enqueue(const std::shared_ptr<Connection>& conn, const Block& block,
                   const char* data, size_t size);
  // Queues a response: a block of its own.
  Enqueued enqueue(const std::shared_ptr<Connection>& conn, std::string line);
  // Runs answer on the history and queues the line it returns (empty: none)
  // for conn, both under orderMu: the answer has an exact place among the
  // notifications on conn (see `history`).
  void respondInOrder(const std::shared_ptr<Connection>& conn,
                      const std::function<std::string(const History&)>& answer)
      EXCLUDES(orderMu);
  // Connected clients.
  int64_t count() EXCLUDES(clientsMu) {
    base::ReaderLock l(clientsMu);
    return static_cast<int64_t>(clients.size());
  }
  static void logDropped(size_t unsent);

  // Body of the writer thread; returns once stopWriter() has been called.
  void writeLoop();
  void stopWriter();

 private:
  enum class Flushed { kDone, kBlocked, kMore };
  Flushed flush(const std::shared_ptr<Connection>& conn);
  // Marks the connection dropped and shuts it down. True if this call did.
  static bool dropLocked(Connection& conn) REQUIRES(conn.mu);
  // Whether the connection has more than `mark` bytes unsent that wait
  // for the writer rather than for the client.
  static bool writerBehindLocked(const Connection& conn, size_t mark)
      REQUIRES(conn.mu);
  void schedule(const std::shared_ptr<Connection>& conn) EXCLUDES(writerMu);
  // Returns once the connection is no longer waiting for the writer: it is
  // down to kPaceResumeBytes, its socket is full (the client's turn), it was
  // dropped, or the writer is stopping. Each of the writer's passes makes
  // progress on every connection it holds, so this never waits for a
  // client.
  void waitForWriter(Connection& conn) EXCLUDES(conn.mu);
  void writerPassed();

  const size_t maxQueuedBytes;

  base::RWLock clientsMu;
  std::unordered_set<std::shared_ptr<Connection>> clients GUARDED_BY(clientsMu);

  // Held across a broadcast's queueing for every member and its entry into
  // the history, and across a history answer's snapshot and queueing: so
  // the numbering is the order on the wire, and on the connection that
  // asked, the notifications before the answer are all in it (or older)
  // and those after it all newer.
  base::Mutex orderMu;
  History history GUARDED_BY(orderMu);

  // The block broadcasts append to.
  base::Mutex batchMu;
  Block current GUARDED_BY(batchMu);

  // Connections handed to the writer since it last looked.
  base::Mutex writerMu;
  std::vector<std::shared_ptr<Connection>> ready GUARDED_BY(writerMu);
  bool writerStopping GUARDED_BY(writerMu) = false;
  // True while a wake-up is on its way, so a burst of lines costs the
  // producers one write to the pipe, not one each.
  std::atomic<bool> wakePending{false};
  const platform::WakePipe writerWake;

  // Counts the writer's passes over its connections (and its end), for
  // broadcasters waiting in waitForWriter, who are counted in `pacedWaiters`
  // so that a pass wakes nobody when nobody waits.
  std::atomic<uint64_t> writerPasses{0};
  std::atomic<int> pacedWaiters{0};
  std::atomic<bool> writerGone{false};

  // The writer's scratch space for one send: a slice each, at most kMaxIov.
  std::vector<struct iovec> iov;
};

void Server::ClientSet::broadcastLog(std::string level, std::string message) {
  protocol::LogNotification n{protocol::kMethodLog,
                              {std::move(level), std::move(message)}};
  // Encoded straight into the shared block. A JSON string takes at most six
  // bytes for each byte of text (\u00XX), so with that much room left the
  // block's bytes never move; otherwise a fresh block is started.
  const size_t room =
      6 * (n.Method.size() + n.Params.Level.size() + n.Params.Message.size()) +
      64;
  Block block;
  const char* at = nullptr;
  size_t size = 0;
  base::Error err;
  {
    base::MutexLock l(batchMu);
    if (!current || current->capacity() - current->size() < room) {
      current = std::make_shared<std::string>();
      current->reserve(std::max(kBlockBytes, room));
    }
    const size_t start = current->size();
    err = json::AppendTo(*current, n);  // leaves nothing behind on failure
    if (err.ok()) {
      current->push_back('\n');
      at = current->data() + start;
      size = current->size() - start;
      block = current;
    }
  }
  if (!err.ok()) {
    QLOG("Error marshaling log notification: %s", err.message().c_str());
    return;
  }
  std::vector<size_t> dropped;
  std::vector<std::shared_ptr<Connection>> behind;
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  {
    base::MutexLock order(orderMu);
    {
      base::ReaderLock l(clientsMu);
      for (const auto& c : clients) {
        Enqueued e = enqueue(c, block, at, size);
        if (e.droppedWith) dropped.push_back(*e.droppedWith);
        if (e.writerBehind) behind.push_back(c);
      }
    }
    history.Append(n.Params.Level, n.Params.Message, nowMs);
  }
  for (size_t unsent : dropped) logDropped(unsent);
  for (const auto& c : behind) waitForWriter(*c);
}

bool Server::ClientSet::writerBehindLocked(const Connection& conn,
                                           size_t mark) {
  return !conn.dropped && !conn.awaitingClient && conn.unsent > mark;
}

void Server::ClientSet::waitForWriter(Connection& conn) {
  pacedWaiters.fetch_add(1);
  for (;;) {
    uint64_t seen = writerPasses.load();
    {
      base::MutexLock l(conn.mu);
      if (!writerBehindLocked(conn, kPaceResumeBytes)) break;
    }
    if (writerGone.load()) break;
    writerPasses.wait(seen);
  }
  pacedWaiters.fetch_sub(1);
}

void Server::ClientSet::writerPassed() {
  writerPasses.fetch_add(1);
  if (pacedWaiters.load() > 0) writerPasses.notify_all();
}

bool Server::ClientSet::dropLocked(Connection& conn) {
  if (conn.dropped) return false;
  conn.dropped = true;
  (void)platform::ShutdownSocket(conn.fd.get());
  return true;
}

Server::ClientSet::Enqueued Server::ClientSet::enqueue(
    const std::shared_ptr<Connection>& conn, std::string line) {
  auto block = std::make_shared<std::string>(std::move(line));
  return enqueue(conn, block, block->data(), block->size());
}

Server::ClientSet::Enqueued Server::ClientSet::enqueue(
    const std::shared_ptr<Connection>& conn, const Block& block,
    const char* data, size_t size) {
  bool handOver = false;
  Enqueued result;
  {
    base::MutexLock l(conn->mu);
    if (conn->dropped) return result;
    if (conn->unsent + size > maxQueuedBytes) {
      // What is queued stays for the writer to free: it may be sending it.
      if (dropLocked(*conn)) result.droppedWith = conn->unsent;
    } else {
      Slice* last = conn->queue.empty() ? nullptr : &conn->queue.back();
      if (last != nullptr && last->block == block &&
          last->data + last->size == data) {
        last->size += size;
      } else {
        conn->queue.push_back({block, data, size});
      }
      conn->unsent += size;
      handOver = !std::exchange(conn->scheduled, true);
      result.writerBehind = writerBehindLocked(*conn, kPaceBytes);
    }
  }
  if (handOver) schedule(conn);
  return result;
}

void Server::ClientSet::respondInOrder(
    const std::shared_ptr<Connection>& conn,
    const std::function<std::string(const History&)>& answer) {
  Enqueued queued;
  {
    base::MutexLock order(orderMu);
    std::string line = answer(history);
    if (line.empty()) return;
    queued = enqueue(conn, std::move(line));
  }
  if (queued.droppedWith) logDropped(*queued.droppedWith);
}

void Server::ClientSet::logDropped(size_t unsent) {
  QLOG("Dropping client that does not read: %zu bytes unsent", unsent);
}

void Server::ClientSet::schedule(const std::shared_ptr<Connection>& conn) {
  {
    base::MutexLock l(writerMu);
    ready.push_back(conn);
  }
  if (!wakePending.exchange(true)) writerWake.Wake();
}

Server::ClientSet::Flushed Server::ClientSet::flush(
    const std::shared_ptr<Connection>& conn) {
  // A few rounds at most, so one fast client cannot starve the others.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; round++) {
    iov.clear();
    {
      base::MutexLock l(conn->mu);
      if (conn->dropped) {
        conn->queue.clear();
        conn->unsent = 0;
        conn->frontSent = 0;
        conn->scheduled = false;
        return Flushed::kDone;
      }
      if (conn->queue.empty()) {
        conn->scheduled = false;
        return Flushed::kDone;
      }
      // Only the writer removes slices, and a slice's bytes lie in a block
      // that the slice keeps alive and that never moves them, so these
      // pointers stay valid without the lock.
      size_t skip = conn->frontSent;
      for (const Slice& slice : conn->queue) {
        if (iov.size() == kMaxIov) break;
        iov.push_back(
            {const_cast<char*>(slice.data + skip), slice.size - skip});
        skip = 0;
      }
    }
    auto sent = platform::SendNonBlocking(conn->fd.get(), iov.data(),
                                          static_cast<int>(iov.size()));
    base::MutexLock l(conn->mu);
    if (!sent.ok()) {
      int code = sent.error().code();
      if (code == EAGAIN || code == EWOULDBLOCK) {
        conn->awaitingClient = true;
        return Flushed::kBlocked;
      }
      // The peer went away (or the connection was shut down): nothing more
      // can reach it. Its reader notices on its own.
      dropLocked(*conn);
      continue;  // the next round frees the queue
    }
    conn->awaitingClient = false;
    size_t left = *sent;
    conn->unsent -= left;
    while (left > 0) {
      size_t rest = conn->queue.front().size - conn->frontSent;
      if (left < rest) {
        conn->frontSent += left;
        break;
      }
      left -= rest;
      conn->queue.pop_front();
      conn->frontSent = 0;
    }
  }
  return Flushed::kMore;
}

void Server::ClientSet::writeLoop() {
  // Connections this thread holds: handed over and not yet flushed empty.
  std::vector<std::shared_ptr<Connection>> held;
  std::vector<std::shared_ptr<Connection>> blocked;
  std::vector<struct pollfd> fds;
  for (;;) {
    {
      base::MutexLock l(writerMu);
      if (writerStopping) break;
      for (auto& c : ready) held.push_back(std::move(c));
      ready.clear();
    }
    bool more = false;
    for (const auto& c : held) {
      switch (flush(c)) {
        case Flushed::kDone:
          break;
        case Flushed::kBlocked:
          blocked.push_back(c);
          break;
        case Flushed::kMore:
          blocked.push_back(c);
          more = true;
          break;
      }
    }
    held.swap(blocked);
    blocked.clear();  // holds no connection across the wait
    writerPassed();

    fds.clear();
    fds.push_back({writerWake.readFd(), POLLIN, 0});
    for (const auto& c : held) fds.push_back({c->fd.get(), POLLOUT, 0});
    int r = ::poll(fds.data(), fds.size(), more ? 0 : -1);
    if (r < 0 && errno != EINTR) {
      // Nothing sensible to do but not spin: poll only fails for lack of
      // memory or a bad argument.
      ::usleep(1000);
    }
    if (fds[0].revents != 0) {
      writerWake.Drain();
      wakePending.store(false);
    }
  }
  // Stopping: whatever is still queued will never be sent.
  {
    base::MutexLock l(writerMu);
    for (auto& c : ready) held.push_back(std::move(c));
    ready.clear();
  }
  for (const auto& c : held) {
    base::MutexLock l(c->mu);
    dropLocked(*c);
    c->queue.clear();
    c->unsent = 0;
    c->frontSent = 0;
  }
  // Nobody waits for a writer that is gone.
  writerGone.store(true);
  writerPassed();
}

void Server::ClientSet::stopWriter() {
  {
    base::MutexLock l(writerMu);
    writerStopping = true;
  }
  writerWake.Wake();
}

std::unique_ptr<Server> New(process::Manager& manager, Options options) {
  return std::make_unique<Server>(manager, std::move(options));
}

Server::Server(process::Manager& manager, Options opts)
    : processManager(manager),
      options(std::move(opts)),
      handlerContext{manager, shutdown, launchMu, {}, options.clientGroup} {}

Server::~Server() { Stop(); }

base::Error Server::Start() {
  const std::string& path = options.socketPath;
  // 1. Whatever stands at the path goes: a stale socket, any file, an
  //    empty directory. Whether someone still listens there is not asked.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::FromErrno("failed to remove existing socket", errno);
  }

  // 2. Listen. The wake pipes belong to the listening side.
  auto acceptPipe = platform::WakePipe::Make();
  if (!acceptPipe.ok()) {
    return base::Error::Wrap("failed to listen on socket", acceptPipe.error());
  }
  auto writerPipe = platform::WakePipe::Make();
  if (!writerPipe.ok()) {
    return base::Error::Wrap("failed to listen on socket", writerPipe.error());
  }
  auto sock = platform::ListenUnix(path, platform::ListenBacklog());
  if (!sock.ok()) {
    return base::Error::Wrap("failed to listen on socket", sock.error());
  }

  // 3. The mode set at creation depends on the umask; set it outright.
  if (base::Error err = platform::ChmodPath(path, kSocketMode); !err.ok()) {
    ::unlink(path.c_str());
    return base::Error::Wrap("failed to set socket permissions", err);
  }

  // 4. Keep the listener; the writer runs from here on.
  auto set = std::make_shared<ClientSet>(options.maxQueuedBytes,
                                         std::move(writerPipe.value()));
  auto writer = platform::Thread::Start(64 << 10, [set] { set->writeLoop(); });
  if (!writer.ok()) {
    ::unlink(path.c_str());
    return base::Error::Wrap("failed to start server threads", writer.error());
  }
  clientSet = set;
  writerThread = std::move(writer.value());
  listener = std::move(sock.value());
  acceptWake = std::move(acceptPipe.value());

  // 5. Every engine line and notice becomes a notification from now on.
  // The callback holds the client set, not the Server, so a call already
  // under way when the Server goes away still finds it alive.
  processManager.SetLogCallback([set](std::string level, std::string message) {
    set->broadcastLog(std::move(level), std::move(message));
  });

  // 6, 7.
  QLOG("Server listening on %s", path.c_str());
  logClientGroup();
  auto accept =
      platform::Thread::Start(64 << 10, [this] { acceptConnections(); });
  if (!accept.ok()) {
    processManager.SetLogCallback(nullptr);
    set->stopWriter();
    writerThread.Join();
    ::unlink(path.c_str());
    listener.Reset();
    return base::Error::Wrap("failed to start server threads", accept.error());
  }
  acceptThread = std::move(accept.value());
  listening = true;
  return {};
}

void Server::acceptConnections() {
  std::chrono::milliseconds delay{0};
  // A failed accept is logged and then waited out, longer each time in a
  // row, so running out of descriptors costs neither a spin nor a flood.
  auto failed = [&](const base::Error& err) {
    QLOG("Error accepting connection: %s", err.message().c_str());
    delay = std::max(delay * 2, options.acceptBackoffMin);
    delay = std::min(delay, options.acceptBackoffMax);
  };
  for (;;) {
    struct pollfd fds[2] = {{acceptWake.readFd(), POLLIN, 0},
                            {listener.get(), POLLIN, 0}};
    // While backing off, the listener is left alone: a connection that
    // cannot be accepted for want of descriptors would wake us at once.
    int r = ::poll(fds, delay.count() > 0 ? 1 : 2,
                   delay.count() > 0 ? static_cast<int>(delay.count()) : -1);
    if (r < 0 && errno != EINTR) ::usleep(1000);
    if (fds[0].revents != 0) {
      acceptWake.Drain();
      reapReaders(false);
    }
    if (shutdown.HasBeenNotified()) return;
    if (delay.count() == 0 && fds[1].revents == 0) continue;

    auto conn = platform::AcceptUnix(listener.get());
    if (!conn.ok()) {
      if (shutdown.HasBeenNotified()) return;
      int code = conn.error().code();
      if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED ||
          code == EINTR) {
        // Nothing to accept after all: the client gave up, or another
        // wake-up came first. Not a failure.
        delay = std::chrono::milliseconds(0);
        continue;
      }
      failed(conn.error());
      continue;
    }
    if (base::Error err = addConnection(std::move(conn.value())); !err.ok()) {
      failed(err);
      continue;
    }
    delay = std::chrono::milliseconds(0);
  }
}

void Server::logClientGroup() {
  const std::string& group = options.clientGroup;
  if (group.empty()) return;
  if (platform::LookupGroup(group).ok()) {
    QLOG("Engine control limited to root and group %s", group.c_str());
  } else {
    QLOG(
        "Client group %s does not resolve: only root may start or stop the "
        "engine",
        group.c_str());
  }
}

base::Error Server::addConnection(platform::UniqueFd fd) {
  // Taken once, now: the kernel's record of who connected. Should it not be
  // readable, the client counts as unknown, which the client group admits
  // to nothing.
  platform::PeerCredentials peer;
  if (auto creds = platform::PeerCredentialsOf(fd.get()); creds.ok()) {
    peer = *creds;
  } else {
    QLOG("Error reading client credentials: %s",
         creds.error().message().c_str());
  }
  auto conn = std::make_shared<Connection>(std::move(fd), peer);
  // A member before its first line is read: it gets every notification.
  clientSet->add(conn);
  uint64_t id = nextReader++;
  base::MutexLock l(readersMu);
  auto reader = platform::Thread::Start(kReaderStackBytes, [this, conn, id] {
    handleConnection(conn);
    finishReader(id);
  });
  if (!reader.ok()) {
    clientSet->remove(conn);
    return base::Error::Wrap("failed to start connection reader",
                             reader.error());
  }
  readers.emplace(id, std::move(reader.value()));
  return {};
}

void Server::handleConnection(const std::shared_ptr<Connection>& conn) {
  const int fd = conn->fd.get();
  HandlerContext ctx = handlerContext;
  ctx.peer = conn->peer;
  ctx.clientCount = [set = clientSet.get()] { return set->count(); };
  std::string pending;  // bytes received and not yet handled
  size_t scanned = 0;   // bytes of pending known to hold no line feed
  for (;;) {
    size_t have = pending.size();
    pending.resize(have + kReadBufferBytes);
    ssize_t n;
    do {
      n = ::read(fd, pending.data() + have, kReadBufferBytes);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;  // end of stream, reset, or shut down by us
    pending.resize(have + static_cast<size_t>(n));

    // Handle every complete line, in order.
    size_t start = 0;
    bool tooLong = false;
    for (;;) {
      size_t lf = pending.find('\n', scanned);
      if (lf == std::string::npos) break;
      if (lf + 1 - start > options.maxLineBytes) {
        tooLong = true;
        break;
      }
      std::string_view line(pending.data() + start, lf + 1 - start);
      answer(conn, ctx, line);
      start = scanned = lf + 1;
    }
    if (!tooLong) {
      pending.erase(0, start);
      scanned = pending.size();
      tooLong = pending.size() >= options.maxLineBytes;
      // Give back what one long line made the buffer grow to.
      if (pending.empty() && pending.capacity() > 16 * kReadBufferBytes) {
        std::string().swap(pending);
      }
    }
    if (tooLong) {
      // The limit: nobody makes this process buffer without end.
      sendResponse(conn, sendError(0, protocol::kInvalidRequest,
                                   "Request line too long"));
      break;
    }
  }
  // Leave the set: no more notifications. What is queued still goes out
  // (the writer holds the connection until then); the socket closes when the
  // last holder lets go.
  clientSet->remove(conn);
}

void Server::answer(const std::shared_ptr<Connection>& conn,
                    const HandlerContext& ctx, std::string_view line) {
  protocol::Request request;
  if (!json::Decode(line, request).ok()) {
    sendResponse(conn, sendError(0, protocol::kInvalidRequest, "Invalid JSON"));
    return;
  }
  if (request.Method != protocol::kMethodHistory) {
    sendResponse(conn, handleRequest(ctx, request));
    return;
  }
  // Snapshot and queue in one step with the broadcasts.
  clientSet->respondInOrder(conn, [&](const History& history) {
    HandlerContext withHistory = ctx;
    withHistory.history = &history;
    return encodeResponseLine(handleRequest(withHistory, request));
  });
}

void Server::sendResponse(const std::shared_ptr<Connection>& conn,
                          const protocol::Response& response) {
  std::string line = encodeResponseLine(response);
  if (line.empty()) return;  // logged
  // A response never waits for the writer: the reader only queues it.
  auto queued = clientSet->enqueue(conn, std::move(line));
  if (queued.droppedWith) ClientSet::logDropped(*queued.droppedWith);
}

void Server::finishReader(uint64_t id) {
  {
    base::MutexLock l(readersMu);
    finished.push_back(id);
  }
  acceptWake.Wake();
}

void Server::reapReaders(bool all) {
  std::vector<platform::Thread> done;
  {
    base::MutexLock l(readersMu);
    if (all) {
      for (auto& [id, t] : readers) done.push_back(std::move(t));
      readers.clear();
    } else {
      for (uint64_t id : finished) {
        auto it = readers.find(id);
        if (it == readers.end()) continue;
        done.push_back(std::move(it->second));
        readers.erase(it);
      }
    }
    finished.clear();
  }
  for (auto& t : done) t.Join();
}

void Server::Stop() {
  std::call_once(stopped, [this] { stopOnce(); });
}

void Server::stopOnce() {
  // 1, 2. No "start" is between its shutdown test and its launch while we
  // fire and look, so an engine started by a request is seen here.
  bool engineRunning;
  {
    base::MutexLock l(launchMu);
    shutdown.Notify();
    engineRunning = processManager.IsRunning();
  }
  if (engineRunning) (void)processManager.Stop();

  if (!listening) return;
  // 3. The accept thread sees `shutdown` when woken and ends without a
  // word; only then is the listener closed, the socket file first.
  acceptWake.Wake();
  acceptThread.Join();
  ::unlink(options.socketPath.c_str());
  listener.Reset();

  // 4. Every reader's read ends; each removes its own connection.
  clientSet->shutdownAll();
  reapReaders(true);

  // 5.
  ::unlink(options.socketPath.c_str());

  clientSet->stopWriter();
  writerThread.Join();
}

}  // namespace quorvel::server
