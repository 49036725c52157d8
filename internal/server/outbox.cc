#include "internal/server/outbox.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/log.h"
#include "internal/json/json.h"
#include "internal/json/writer.h"
#include "internal/protocol/protocol.h"

namespace quorvel::server {

namespace {

// Slices handed to one send at most: the smallest IOV_MAX among the systems
// we build for.
constexpr size_t kMaxIov = 1024;

// What a notification's text may grow to once escaped: every byte may
// become "\u00XX", six bytes.
constexpr size_t kEscapedBytesPerByte = 6;

constexpr process::LogLevel kLevels[] = {process::LogLevel::kInfo,
                                         process::LogLevel::kError,
                                         process::LogLevel::kWarn};

}  // namespace

bool Connection::dropped() const {
  base::MutexLock l(mu);
  return isDropped;
}

base::Result<std::shared_ptr<Outbox>> Outbox::Make(Limits limits) {
  auto wake = platform::WakePipe::Make();
  if (!wake.ok()) return wake.error();
  return std::make_shared<Outbox>(limits, std::move(wake.value()));
}

Outbox::Outbox(Limits l, platform::WakePipe wake)
    : limits(l), writerWake(std::move(wake)) {
  // The record's own encoding, cut before the message's empty text, so the
  // bytes stay those of protocol::LogNotification whatever it holds.
  for (process::LogLevel level : kLevels) {
    protocol::LogNotification n{protocol::kMethodLog,
                                {std::string(process::LevelName(level)), ""}};
    std::string text = json::Encode(n).value();
    constexpr std::string_view kTail = "\"\"}}";
    text.resize(text.size() - kTail.size());
    logPrefix[static_cast<size_t>(level)] = std::move(text);
  }
}

Outbox::~Outbox() { StopWriter(); }

void Outbox::AppendLogLine(std::string& out,
                           const process::LogLine& line) const {
  out.append(logPrefix[static_cast<size_t>(line.level)]);
  json::AppendString(out, line.message);
  out.append("}}\n");
}

base::Error Outbox::StartWriter() {
  base::MutexLock l(writerMu);
  if (writerStarted) return base::Error::Msg("writer already started");
  writerStarted = true;
  writerRunning.store(true);
  auto t = platform::Thread::Start(kWriterStackBytes, [this] { writeLoop(); });
  if (!t.ok()) {
    writerRunning.store(false);
    return t.error();
  }
  writerThread = std::move(t.value());
  return {};
}

void Outbox::StopWriter() {
  {
    base::MutexLock l(writerMu);
    writerStopping = true;
  }
  writerWake.Wake();
  writerThread.Join();
}

void Outbox::Add(std::shared_ptr<Connection> conn) {
  base::WriterLock l(clientsMu);
  clients.insert(std::move(conn));
}

void Outbox::Remove(const std::shared_ptr<Connection>& conn) {
  base::WriterLock l(clientsMu);
  clients.erase(conn);
}

void Outbox::ShutdownAll() {
  base::ReaderLock l(clientsMu);
  for (const auto& c : clients) (void)platform::ShutdownSocket(c->fd.get());
}

void Outbox::SetBroadcastObserver(BroadcastObserver next) {
  base::MutexLock l(broadcastMu);
  observer.swap(next);
  // The previous one goes when `next` does, after the lock is let go.
}

void Outbox::BroadcastLog(std::span<const process::LogLine> batch) {
  if (batch.empty()) return;
  std::vector<size_t> dropped;
  std::vector<std::shared_ptr<Connection>> behind;
  {
    base::MutexLock b(broadcastMu);
    // Encoded straight into the shared block. With room for the worst case
    // left, the block's bytes never move; otherwise a fresh block is begun.
    // Lines that lie back to back form one slice.
    batchSlices.clear();
    batchEncoded.clear();
    for (const process::LogLine& line : batch) {
      const size_t room = logPrefix[static_cast<size_t>(line.level)].size() +
                          kEscapedBytesPerByte * line.message.size() + 8;
      if (!current || current->capacity() - current->size() < room) {
        current = std::make_shared<std::string>();
        current->reserve(std::max(kBlockBytes, room));
      }
      const size_t start = current->size();
      AppendLogLine(*current, line);
      const char* at = current->data() + start;
      const size_t size = current->size() - start;
      Slice* last = batchSlices.empty() ? nullptr : &batchSlices.back();
      if (last != nullptr && last->block == current &&
          last->data + last->size == at) {
        last->size += size;
      } else {
        batchSlices.push_back({current, at, size});
      }
      if (observer) batchEncoded.emplace_back(at, size);
    }
    {
      base::ReaderLock l(clientsMu);
      for (const auto& c : clients) {
        Enqueued e = enqueue(c, batchSlices);
        if (e.droppedWith) dropped.push_back(*e.droppedWith);
        if (e.writerBehind) behind.push_back(c);
      }
    }
    if (observer) observer(batch, batchEncoded);
    batchSlices.clear();  // lets go of full blocks
    batchEncoded.clear();
  }
  for (size_t unsent : dropped) logDropped(unsent);
  for (const auto& c : behind) waitForWriter(*c);
}

void Outbox::Respond(const std::shared_ptr<Connection>& conn,
                     std::string line) {
  if (line.empty()) return;
  auto block = std::make_shared<std::string>(std::move(line));
  const Slice slice{block, block->data(), block->size()};
  Enqueued e = enqueue(conn, {&slice, 1});
  if (e.droppedWith) logDropped(*e.droppedWith);
}

void Outbox::RespondInOrder(const std::shared_ptr<Connection>& conn,
                            const std::function<std::string()>& answer) {
  Enqueued e;
  {
    base::MutexLock b(broadcastMu);
    std::string line = answer();
    if (!line.empty()) {
      auto block = std::make_shared<std::string>(std::move(line));
      const Slice slice{block, block->data(), block->size()};
      e = enqueue(conn, {&slice, 1});
    }
  }
  if (e.droppedWith) logDropped(*e.droppedWith);
}

bool Outbox::writerBehindLocked(const Connection& conn, size_t mark) {
  return !conn.isDropped && !conn.awaitingClient && conn.unsent > mark;
}

void Outbox::waitForWriter(Connection& conn) {
  pacedWaiters.fetch_add(1);
  for (;;) {
    uint64_t seen = writerPasses.load();
    {
      base::MutexLock l(conn.mu);
      if (!writerBehindLocked(conn, limits.paceResumeBytes)) break;
    }
    if (!writerRunning.load()) break;
    writerPasses.wait(seen);
  }
  pacedWaiters.fetch_sub(1);
}

void Outbox::writerPassed() {
  writerPasses.fetch_add(1);
  if (pacedWaiters.load() > 0) writerPasses.notify_all();
}

bool Outbox::dropLocked(Connection& conn) {
  if (conn.isDropped) return false;
  conn.isDropped = true;
  (void)platform::ShutdownSocket(conn.fd.get());
  return true;
}

Outbox::Enqueued Outbox::enqueue(const std::shared_ptr<Connection>& conn,
                                 std::span<const Slice> slices) {
  size_t total = 0;
  for (const Slice& s : slices) total += s.size;
  bool handOver = false;
  Enqueued result;
  {
    base::MutexLock l(conn->mu);
    if (conn->isDropped) return result;
    if (conn->unsent + total > limits.maxQueuedBytes) {
      // What is queued stays for the writer to free: it may be sending it.
      if (dropLocked(*conn)) result.droppedWith = conn->unsent;
      return result;
    }
    for (const Slice& s : slices) {
      Slice* last = conn->queue.empty() ? nullptr : &conn->queue.back();
      if (last != nullptr && last->block == s.block &&
          last->data + last->size == s.data) {
        last->size += s.size;
      } else {
        conn->queue.push_back(s);
      }
    }
    conn->unsent += total;
    handOver = !std::exchange(conn->scheduled, true);
    result.writerBehind = writerBehindLocked(*conn, limits.paceBytes);
  }
  if (handOver) schedule(conn);
  return result;
}

void Outbox::logDropped(size_t unsent) {
  QLOG("Dropping client that does not read: %zu bytes unsent", unsent);
}

void Outbox::schedule(const std::shared_ptr<Connection>& conn) {
  bool stopping;
  {
    base::MutexLock l(writerMu);
    stopping = writerStopping;
    if (!stopping) ready.push_back(conn);
  }
  if (!stopping) {
    if (!wakePending.exchange(true)) writerWake.Wake();
    return;
  }
  // No writer will send it: give the connection up, as the writer does
  // with what it holds when it stops.
  base::MutexLock l(conn->mu);
  dropLocked(*conn);
  conn->queue.clear();
  conn->unsent = 0;
  conn->frontSent = 0;
  conn->scheduled = false;
}

Outbox::Flushed Outbox::flush(const std::shared_ptr<Connection>& conn) {
  // A few rounds at most, so one fast client cannot starve the others.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; round++) {
    iov.clear();
    {
      base::MutexLock l(conn->mu);
      if (conn->isDropped) {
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

void Outbox::writeLoop() {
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
    // One entry per connection plus the wake pipe: the connection limit
    // keeps that below the open-file limit, well inside nfds_t (an unsigned
    // int on macOS, an unsigned long on Linux).
    int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), more ? 0 : -1);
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
  writerRunning.store(false);
  writerPassed();
}

}  // namespace quorvel::server
