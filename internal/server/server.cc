#include "internal/server/server.h"

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/line_framer.h"
#include "internal/base/log.h"
#include "internal/platform/memory.h"
#include "internal/platform/socket.h"
#include "internal/platform/users.h"
#include "internal/server/log_fanout.h"
#include "internal/server/requests.h"

namespace quorvel::server {

// The server's own record of one connection: who connected, whether the
// engine's output reaches them, and the connection's place under the
// limits, around the outbox's transport. Whoever holds the connection (its
// reader, the client set, the writer) holds the whole record, so the place
// comes back when the last of them lets go, right after the socket has
// closed (members go in reverse order).
struct Server::ClientRecord {
  ClientRecord(std::shared_ptr<ConnectionLimits> from,
               ConnectionLimits::Slot place, platform::UniqueFd fd,
               platform::PeerCredentials who)
      : limits(std::move(from)),
        slot(std::move(place)),
        peer(std::move(who)),
        conn(std::move(fd), peer.uid) {}

  const std::shared_ptr<ConnectionLimits> limits;  // outlives the slot
  ConnectionLimits::Slot slot;
  // Who connected, as taken at the accept; every request on the connection
  // is carried out for this client.
  const platform::PeerCredentials peer;
  Connection conn;
};

namespace {

// What a reader's framer keeps of its buffer between lines: a longer line
// gets a buffer of its own size, given back after it.
constexpr size_t kRetainBytes = 16 * kReadBufferBytes;

// Tells a connection it is over a limit, at the least cost to the accept
// thread: one non-blocking send of the one short line, which a fresh
// socket's buffer takes whole, and nothing read; the caller closes it at
// once. Whatever does not go at once is not retried. (A Linux peer that had
// sent something sees the line and then a reset rather than an end of
// stream; the line is what tells it why.)
void refuseConnection(int fd) {
  static const std::string line = encodeResponseLine(
      errorResponse(0, protocol::kTooManyConnections, "Too many connections"));
  struct iovec iov = {const_cast<char*>(line.data()), line.size()};
  (void)platform::SendNonBlocking(fd, &iov, 1);
}

// Answers go to the connection's queue in the outbox. A response never
// waits for the writer: the reader only queues it. "history" gets its place
// from the log fan-out, between two batches, under the lock that guards the
// history, and is made after that lock is let go (log_fanout.h, the
// ordering promise).
class ConnectionReply final : public Reply {
 public:
  ConnectionReply(Outbox& box, LogFanout& f,
                  const std::shared_ptr<Connection>& c)
      : outbox(box), fanout(f), conn(c) {}

  void Respond(std::string line) override {
    outbox.Respond(conn, std::move(line));
  }
  void RespondInOrder(
      const std::function<std::string(const History*)>& answer) override {
    fanout.RespondInOrder(conn, answer);
  }

 private:
  Outbox& outbox;
  LogFanout& fanout;
  const std::shared_ptr<Connection>& conn;
};

// Gives the allocator's free memory back once a reader's burst is over:
// what a flood of long lines or of unread answers took is then free, and
// stays resident unless handed back (platform::ReturnFreeMemory). One
// thread hands back at a time; a request that comes meanwhile makes that
// thread go round once more, so the last burst to end is always covered and
// bursts that end together cost one or two passes, not one each.
void returnFreeMemory() {
  static std::atomic<int> wanted{0};    // requests not yet covered by a pass
  if (wanted.fetch_add(1) > 0) return;  // the thread handing back covers it
  int covered;
  do {
    covered = wanted.load();
    platform::ReturnFreeMemory();
  } while (wanted.fetch_sub(covered) != covered);
}

}  // namespace

std::unique_ptr<Server> New(process::Manager& manager, Options options) {
  return std::make_unique<Server>(manager, std::move(options));
}

Server::Server(process::Manager& manager, Options opts)
    : processManager(manager),
      options(std::move(opts)),
      peerLog(std::make_shared<LogLimiter>(options.logLimits)),
      clientRules(options.clientGroup, options.signatures),
      handlerContext{.manager = manager,
                     .shutdown = shutdown,
                     .clientRules = &clientRules,
                     .engines = options.engines,
                     .peerLog = peerLog.get()} {}

Server::~Server() { Stop(); }

base::Error Server::Start() {
  const std::string& path = options.socketPath;
  if (base::Error err = openListener(); !err.ok()) return err;

  // The limits, under the open-file limit the helper runs with now.
  limits = std::make_shared<ConnectionLimits>(ConnectionLimits::Settings{
      .maxClients = CapByOpenFileLimit(options.maxClients),
      .maxClientsPerUser = options.maxClientsPerUser,
      .log = peerLog});

  // What a client's burst makes the helper allocate goes back to the
  // system when the burst is over (the reader's returnFreeMemory).
  platform::MapLargeBlocksApart();

  if (base::Error err = outbox->StartWriter(); !err.ok()) {
    closeListener();
    return base::Error::Wrap("failed to start server threads", err);
  }
  registerLogCallback();

  QLOG("Server listening on %s", path.c_str());
  QLOG("Accepting at most %zu connections, %zu per user other than root",
       limits->maxClients(), limits->maxClientsPerUser());
  logClientGroup();
  auto unwind = [this](const base::Error& cause) {
    processManager.SetLogCallback(nullptr);
    outbox->StopWriter();
    closeListener();
    return base::Error::Wrap("failed to start server threads", cause);
  };
  // The watch comes before any client can connect: without it a client
  // admitted by its signature would keep the engine's output after its code
  // turned invalid, so a server that cannot watch does not serve.
  if (clientRules.greets()) {
    auto watch = platform::Thread::Start(64 << 10, [this] { watchOutput(); });
    if (!watch.ok()) return unwind(watch.error());
    watchThread = std::move(watch.value());
  }
  auto accept =
      platform::Thread::Start(64 << 10, [this] { acceptConnections(); });
  if (!accept.ok()) {
    watchStop.Notify();
    watchThread.Join();
    return unwind(accept.error());
  }
  acceptThread = std::move(accept.value());
  listening = true;
  return {};
}

void Server::watchOutput() {
  while (!watchStop.WaitFor(options.outputRecheck)) {
    std::vector<Watched> now;
    {
      base::MutexLock l(watchMu);
      std::erase_if(watched, [](const Watched& w) { return w.conn.expired(); });
      now = watched;
    }
    for (const Watched& w : now) {
      // Held while asked: the socket stays open and its number ours.
      std::shared_ptr<Connection> conn = w.conn.lock();
      if (!conn) continue;
      if (w.access->RecheckOutput().admitted()) continue;
      outbox->Remove(conn);
      base::MutexLock l(watchMu);
      std::erase_if(watched,
                    [&](const Watched& x) { return x.access == w.access; });
    }
  }
}

base::Error Server::openListener() {
  const std::string& path = options.socketPath;
  // Whatever stands at the path goes: a stale socket, any file, an empty
  // directory. Whether someone still listens there is not asked.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::FromErrno("failed to remove existing socket", errno);
  }
  // The wake pipes belong to the listening side.
  auto acceptPipe = platform::WakePipe::Make();
  if (!acceptPipe.ok()) {
    return base::Error::Wrap("failed to listen on socket", acceptPipe.error());
  }
  auto box = Outbox::Make(
      {.maxQueuedBytes = options.maxQueuedBytes, .peerLog = peerLog});
  if (!box.ok()) {
    return base::Error::Wrap("failed to listen on socket", box.error());
  }
  auto sock = platform::ListenUnix(
      path, std::min(platform::ListenBacklog(), kListenBacklog));
  if (!sock.ok()) {
    return base::Error::Wrap("failed to listen on socket", sock.error());
  }
  // The mode set at creation depends on the umask; set it outright.
  if (base::Error err = platform::ChmodPath(path, kSocketMode); !err.ok()) {
    ::unlink(path.c_str());
    return base::Error::Wrap("failed to set socket permissions", err);
  }
  acceptWake = std::move(acceptPipe.value());
  outbox = std::move(box.value());
  fanout = std::make_shared<LogFanout>(outbox);
  listener = std::move(sock.value());
  return {};
}

void Server::closeListener() {
  // The socket file first, so that nobody connects to a closing listener.
  ::unlink(options.socketPath.c_str());
  listener.Reset();
}

void Server::registerLogCallback() {
  // Every engine line and notice becomes a notification from now on. The
  // callback holds the fan-out (and through it the outbox and the history),
  // not the Server, so a call already under way when the Server goes away
  // still finds them alive.
  processManager.SetLogCallback(
      [f = fanout](std::span<const process::LogLine> batch) {
        f->Broadcast(batch);
      });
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
    auto r = platform::Poll(
        {fds, delay.count() > 0 ? 1u : 2u},
        delay.count() > 0 ? static_cast<int>(delay.count()) : -1);
    if (!r.ok()) ::usleep(1000);
    if (fds[0].revents != 0) {
      acceptWake.Drain();
      reapReaders(false);
    }
    if (shutdown.HasBeenNotified()) return;
    if (delay.count() == 0 && fds[1].revents == 0) continue;

    auto conn = platform::AcceptUnix(listener.get());
    if (!conn.ok()) {
      if (shutdown.HasBeenNotified()) return;
      if (platform::IsClientGone(conn.error().code())) {
        // Nothing to accept after all: the client gave up, or another
        // wake-up came first. Not a failure of the listener.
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
  } else if (platform::IsClientGone(creds.error().code())) {
    // The client went before it was taken in: its loss, and nothing to
    // log, so that a loop of connect-and-close costs no log line each.
    return {};
  } else {
    // Whoever it is counts as the unknown user here too.
    QLOG_PEER(peerLog.get(), peer.uid, "Error reading client credentials: %s",
              creds.error().message().c_str());
  }
  // Over a limit the connection gets one line and goes, with nothing made
  // for it; for the accept loop that is a success.
  std::optional<ConnectionLimits::Slot> slot = limits->Acquire(peer.uid);
  if (!slot) {
    refuseConnection(fd.get());
    return {};
  }
  auto record = std::make_shared<ClientRecord>(limits, std::move(*slot),
                                               std::move(fd), std::move(peer));
  std::shared_ptr<Connection> conn(record, &record->conn);
  connected.fetch_add(1);
  base::MutexLock l(readersMu);
  // An ended reader wakes the accept thread, which joins it.
  auto reader = platform::Thread::Start(
      kReaderStackBytes, [this, record] { handleConnection(record); },
      [this] { acceptWake.Wake(); });
  if (!reader.ok()) {
    connected.fetch_sub(1);
    return base::Error::Wrap("failed to start connection reader",
                             reader.error());
  }
  readers.push_back({std::move(reader.value()), conn});
  return {};
}

void Server::handleConnection(const std::shared_ptr<ClientRecord>& record) {
  const std::shared_ptr<Connection> conn(record, &record->conn);
  const int fd = conn->fd.get();
  // Admission first, here rather than on the accept thread: a slow look-up
  // holds up this connection alone. Whether the engine's output goes to
  // this client is decided now, for the connection's life.
  std::shared_ptr<access::ClientAccess> access;
  if (clientRules.restricts()) access = clientRules.Open(fd, record->peer);
  const bool seesOutput = access == nullptr || access->Output().admitted();
  HandlerContext ctx = handlerContext;
  ctx.peer = record->peer;
  ctx.access = access.get();
  ctx.clientCount = [this] { return connected.load(); };
  ctx.maxClients = static_cast<int64_t>(limits->maxClients());
  ctx.maxClientsPerUser = static_cast<int64_t>(limits->maxClientsPerUser());
  if (clientRules.greets()) outbox->Respond(conn, protocol::kGreetingLine);
  // A member before its first line is handled: when admitted, it gets every
  // notification from now on.
  if (seesOutput) outbox->Add(conn);
  if (seesOutput && access != nullptr && access->RechecksOutput()) {
    base::MutexLock l(watchMu);
    watched.push_back({conn, access});
  }
  ConnectionReply reply(*outbox, *fanout, conn);
  // The line bound counts the line feed; the framer's does not.
  base::LineFramer framer(options.maxLineBytes - 1, kRetainBytes);
  char chunk[kReadBufferBytes];
  uint64_t consumed = 0;  // bytes of the lines handed out, line feeds too
  // Since memory was last handed back: a line longer than what the framer
  // keeps, or a wait for the client to take its answers. Either leaves
  // free memory behind once it is over.
  bool burst = false;
  bool gone = false;  // the outbox dropped the connection
  for (;;) {
    if (burst && framer.pending() == 0) {
      // Nothing half-read, and about to wait for the client: a burst is
      // over for now.
      returnFreeMemory();
      burst = false;
    }
    // Waiting in poll, not in read: what the outbox sends to this client
    // then wakes this thread no more (WaitReadable). A failed poll leaves
    // it to the read.
    (void)platform::WaitReadable(fd);
    auto n = platform::ReadSome(fd, chunk, sizeof chunk);
    if (!n.ok() &&
        (n.error().code() == EAGAIN || n.error().code() == EWOULDBLOCK)) {
      // The socket is non-blocking: woken with nothing to read after all.
      continue;
    }
    if (!n.ok() || *n == 0) break;  // end of stream, reset, or shut down by us
    framer.Feed({chunk, *n});

    // Handle every complete line, in order, each once the client has taken
    // enough of the answers before it (backpressure: see
    // Outbox::AwaitAnswerRoom). Meanwhile this thread reads nothing more, so
    // a client that does not read finds its own writes blocked.
    bool tooLong = false;
    while (auto line = framer.NextLine(&tooLong)) {
      if (line->size() >= kRetainBytes) burst = true;
      bool waited = false;
      if (!outbox->AwaitAnswerRoom(*conn, &waited)) {
        gone = true;
        break;
      }
      burst = burst || waited;
      ctx.lineOffset = consumed;
      consumed += line->size() + 1;
      answerRequest(ctx, *line, reply);
    }
    if (gone) break;  // nothing more reaches the client: no more requests
    framer.Compact();
    if (tooLong) {
      // The limit: nobody makes this process buffer without end.
      outbox->Respond(
          conn, encodeResponseLine(errorResponse(0, protocol::kInvalidRequest,
                                                 "Request line too long")));
      break;
    }
  }
  // Leave the set: no more notifications. What is queued still goes out
  // (the writer holds the connection until then); the socket closes when the
  // last holder lets go.
  outbox->Remove(conn);
  connected.fetch_sub(1);
  if (burst) returnFreeMemory();
}

void Server::reapReaders(bool all) {
  std::vector<platform::Thread> done;
  {
    base::MutexLock l(readersMu);
    std::erase_if(readers, [&](Reader& r) {
      if (!all && !r.thread.Finished()) return false;
      done.push_back(std::move(r.thread));
      return true;
    });
  }
  for (auto& t : done) t.Join();
}

void Server::shutdownConnections() {
  base::MutexLock l(readersMu);
  for (const Reader& r : readers) {
    if (auto conn = r.conn.lock())
      (void)platform::ShutdownSocket(conn->fd.get());
  }
}

void Server::Stop() {
  std::call_once(stopped, [this] { stopOnce(); });
}

void Server::stopOnce() {
  // From here on "start" is refused, and once the Manager's launches are
  // shut down, an engine that a request started is running, and seen here.
  shutdown.Notify();
  processManager.Shutdown();
  if (processManager.IsRunning()) (void)processManager.Stop();

  if (!listening) return;
  // The accept thread sees `shutdown` when woken and ends without a word;
  // only then is the listener closed, the socket file first.
  acceptWake.Wake();
  acceptThread.Join();
  closeListener();

  // Every reader's read ends; each removes its own connection.
  shutdownConnections();
  reapReaders(true);

  watchStop.Notify();
  watchThread.Join();
  outbox->StopWriter();
  // What was left out is reported before the helper goes.
  peerLog->Stop();
}

}  // namespace quorvel::server
