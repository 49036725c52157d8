#include "internal/server/outbox.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/peer_log.h"

namespace quorvel::server {

namespace {

// Slices handed to one send at most: the smallest IOV_MAX among the systems
// we build for.
constexpr size_t kMaxIov = 1024;

// The blocks of kBlockBytes that nothing refers to any more, for reuse.
class FreeBlocks {
 public:
  std::string* Take() EXCLUDES(mu) {
    base::MutexLock l(mu);
    if (count == 0) return nullptr;
    return blocks[--count];
  }
  // Keeps block when it has the standard capacity and there is room;
  // otherwise frees it.
  void Give(std::string* block) EXCLUDES(mu) {
    if (block->capacity() >= kBlockBytes &&
        block->capacity() < 2 * kBlockBytes) {
      block->clear();  // keeps the capacity
      base::MutexLock l(mu);
      if (count < kFreeBlocks) {
        blocks[count++] = block;
        return;
      }
    }
    delete block;
  }

 private:
  base::Mutex mu;
  std::array<std::string*, kFreeBlocks> blocks GUARDED_BY(mu) = {};
  size_t count GUARDED_BY(mu) = 0;
};

FreeBlocks& freeBlocks() {
  static FreeBlocks* const f = new FreeBlocks;  // never destroyed
  return *f;
}

}  // namespace

Block NewBlock(size_t bytes) {
  std::string* block = bytes <= kBlockBytes ? freeBlocks().Take() : nullptr;
  if (block == nullptr) {
    block = new std::string;
    block->reserve(std::max(kBlockBytes, bytes));
  }
  return Block(block, [](std::string* b) { freeBlocks().Give(b); });
}

Slice SliceOfLine(std::string line) {
  auto block = std::make_shared<std::string>(std::move(line));
  return {block, block->data(), block->size()};
}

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
    : limits(l), writerWake(std::move(wake)) {}

Outbox::~Outbox() { StopWriter(); }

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

Outbox::Backlog Outbox::Broadcast(std::span<const Slice> slices) {
  Backlog backlog;
  backlog.paced = true;
  if (slices.empty()) return backlog;
  base::ReaderLock l(clientsMu);
  backlog.mustSend.reserve(clients.size());
  for (const auto& c : clients) {
    Enqueued e = enqueue(c, slices);
    if (e.droppedWith) backlog.dropped.push_back({c->peerUid, *e.droppedWith});
    if (e.mustSend) backlog.mustSend.push_back(c);
    if (e.writerBehind) backlog.behind.push_back(c);
  }
  return backlog;
}

Outbox::Backlog Outbox::Queue(const std::shared_ptr<Connection>& conn,
                              std::string line) {
  Backlog backlog;
  if (line.empty()) return backlog;
  const Answer answer{line.capacity()};
  const Slice slice = SliceOfLine(std::move(line));
  Enqueued e = enqueue(conn, {&slice, 1}, answer);
  if (e.droppedWith) backlog.dropped.push_back({conn->peerUid, *e.droppedWith});
  if (e.mustSend) backlog.mustSend.push_back(conn);
  return backlog;
}

bool Outbox::AwaitAnswerRoom(Connection& conn, bool* waited) {
  base::MutexLock l(conn.mu);
  if (conn.answersHeld > limits.answerBytes) {
    if (waited != nullptr) *waited = true;
    while (!conn.isDropped && conn.answersHeld > limits.answerResumeBytes &&
           writerRunning.load()) {
      conn.answerRoom.Wait(conn.mu);
    }
  }
  return !conn.isDropped;
}

void Outbox::Reserve(const std::shared_ptr<Connection>& conn) {
  base::MutexLock l(conn->mu);
  if (conn->isDropped) return;
  // Counted as an answer at once, so the bound sees the place too; its
  // bytes come with Fill.
  conn->queue.push_back(
      {.slice = {}, .cost = kEntryBytes, .answer = true, .kept = true});
  conn->held += kEntryBytes;
  conn->answersHeld += kEntryBytes;
}

void Outbox::Fill(const std::shared_ptr<Connection>& conn, std::string line) {
  Backlog backlog;
  bool handOver = false;
  {
    base::MutexLock l(conn->mu);
    // Dropped meanwhile: the place went with the rest of the queue.
    if (conn->isDropped) return;
    auto place =
        std::find_if(conn->queue.begin(), conn->queue.end(),
                     [](const Connection::Entry& e) { return e.kept; });
    if (place == conn->queue.end()) return;  // no place kept: nothing to do
    conn->held -= place->cost;
    conn->answersHeld -= place->cost;
    const size_t cost = line.empty() ? 0 : kEntryBytes + line.capacity();
    if (line.empty()) {
      conn->queue.erase(place);
    } else if (conn->held + cost > limits.maxQueuedBytes) {
      conn->queue.erase(place);
      if (dropLocked(*conn))
        backlog.dropped.push_back({conn->peerUid, conn->unsent});
    } else {
      place->slice = SliceOfLine(std::move(line));
      place->cost = cost;
      place->kept = false;
      conn->held += cost;
      conn->answersHeld += cost;
      conn->unsent += place->slice.size;
    }
    answersSentLocked(*conn);
    if (!conn->isDropped) {
      Enqueued e;
      handOver = takeSenderLocked(*conn, e);
      if (e.mustSend) backlog.mustSend.push_back(conn);
    }
  }
  if (handOver) schedule(conn);
  Settle(std::move(backlog));
}

void Outbox::Settle(Backlog backlog) {
  for (const auto& c : backlog.mustSend) {
    if (sendDirect(c) && backlog.paced) backlog.behind.push_back(c);
  }
  for (const auto& d : backlog.dropped) logDropped(d.uid, d.unsent);
  for (const auto& c : backlog.behind) waitForWriter(*c);
}

void Outbox::Respond(const std::shared_ptr<Connection>& conn,
                     std::string line) {
  Settle(Queue(conn, std::move(line)));
}

bool Outbox::writerBehindLocked(const Connection& conn, size_t mark) {
  // Behind a kept place the bytes wait for an answer being made, which no
  // broadcast waits for either.
  return !conn.isDropped && !conn.awaitingClient && conn.unsent > mark &&
         sendableLocked(conn);
}

bool Outbox::sendableLocked(const Connection& conn) {
  return !conn.queue.empty() && !conn.queue.front().kept;
}

void Outbox::answersSentLocked(Connection& conn) {
  if (conn.answersHeld <= limits.answerResumeBytes) conn.answerRoom.Signal();
}

void Outbox::popFrontLocked(Connection& conn) {
  const Connection::Entry& front = conn.queue.front();
  conn.held -= front.cost;
  if (front.answer) {
    conn.answersHeld -= front.cost;
    answersSentLocked(conn);
  }
  conn.queue.pop_front();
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
  conn.answerRoom.Signal();  // its reader takes no more requests
  return true;
}

void Outbox::discardLocked(Connection& conn) {
  dropLocked(conn);
  conn.queue.clear();
  conn.unsent = 0;
  conn.held = 0;
  conn.answersHeld = 0;
  conn.frontSent = 0;
  conn.scheduled = false;
}

bool Outbox::takeSenderLocked(Connection& conn, Enqueued& result) {
  // Nobody sends this queue: the caller does, while a writer runs to take
  // over what the socket leaves. Behind a kept place nothing can go, and
  // nobody need send until Fill.
  if (conn.scheduled || !sendableLocked(conn)) return false;
  conn.scheduled = true;
  result.mustSend = writerRunning.load();
  return !result.mustSend;
}

Outbox::Enqueued Outbox::enqueue(const std::shared_ptr<Connection>& conn,
                                 std::span<const Slice> slices,
                                 std::optional<Answer> answer) {
  size_t total = 0;
  for (const Slice& s : slices) total += s.size;
  bool handOver = false;
  Enqueued result;
  {
    base::MutexLock l(conn->mu);
    if (conn->isDropped || slices.empty()) return result;
    // A slice that continues the last entry in its block extends it and
    // costs its bytes alone; every other one is an entry of its own. Only
    // the first can continue what is queued: a broadcast's slices lie in
    // different blocks.
    auto& queue = conn->queue;
    const Slice& first = slices.front();
    const bool continues =
        !queue.empty() && !queue.back().kept &&
        queue.back().slice.block == first.block &&
        queue.back().slice.data + queue.back().slice.size == first.data;
    size_t cost = total + kEntryBytes * (slices.size() - (continues ? 1 : 0));
    if (answer) cost += answer->room - std::min(answer->room, first.size);
    if (conn->held + cost > limits.maxQueuedBytes) {
      // What is queued stays for the writer to free: it may be sending it.
      if (dropLocked(*conn)) result.droppedWith = conn->unsent;
      return result;
    }
    for (size_t i = 0; i < slices.size(); i++) {
      const Slice& s = slices[i];
      if (i == 0 && continues) {
        queue.back().slice.size += s.size;
        queue.back().cost += s.size;
      } else {
        const size_t entryCost =
            kEntryBytes + (answer ? std::max(answer->room, s.size) : s.size);
        queue.push_back(
            {.slice = s, .cost = entryCost, .answer = answer.has_value()});
      }
    }
    conn->held += cost;
    if (answer) conn->answersHeld += cost;
    conn->unsent += total;
    handOver = takeSenderLocked(*conn, result);
    // A sender of its own has not offered anything to the socket yet: it
    // learns whether to pace once it has (sendDirect).
    result.writerBehind =
        !result.mustSend && writerBehindLocked(*conn, limits.paceBytes);
  }
  if (handOver) schedule(conn);
  return result;
}

bool Outbox::sendDirect(const std::shared_ptr<Connection>& conn) {
  std::array<struct iovec, kDirectSendSlices> vec;
  size_t count = 0;
  {
    base::MutexLock l(conn->mu);
    if (!conn->isDropped) count = gatherLocked(*conn, vec.data(), vec.size());
  }
  bool handOver = false;
  bool behind = false;
  {
    std::optional<base::Result<size_t>> sent;
    if (count > 0) {
      sent = platform::SendNonBlocking(conn->fd.get(), vec.data(),
                                       static_cast<int>(count));
    }
    base::MutexLock l(conn->mu);
    if (sent) sentLocked(*conn, *sent);
    if (conn->isDropped) {
      // Dropped by us or by another producer meanwhile: as the sender, we
      // free what is queued.
      discardLocked(*conn);
    } else if (!sendableLocked(*conn)) {
      // Empty, or at a kept place: Fill finds a sender for the rest.
      conn->scheduled = false;
    } else {
      handOver = true;  // stays scheduled, now for the writer
      behind = writerBehindLocked(*conn, limits.paceBytes);
    }
  }
  if (handOver) schedule(conn);
  return behind;
}

size_t Outbox::gatherLocked(const Connection& conn, struct iovec* out,
                            size_t max) {
  size_t count = 0;
  size_t skip = conn.frontSent;
  for (const Connection::Entry& e : conn.queue) {
    if (count == max || e.kept) break;
    out[count++] = {const_cast<char*>(e.slice.data + skip),
                    e.slice.size - skip};
    skip = 0;
  }
  return count;
}

void Outbox::sentLocked(Connection& conn, const base::Result<size_t>& sent) {
  if (!sent.ok()) {
    int code = sent.error().code();
    if (code == EAGAIN || code == EWOULDBLOCK) {
      conn.awaitingClient = true;
    } else {
      // The peer went away (or the connection was shut down): nothing more
      // can reach it. Its reader notices on its own.
      dropLocked(conn);
    }
    return;
  }
  conn.awaitingClient = false;
  size_t left = *sent;
  conn.unsent -= left;
  while (left > 0) {
    size_t rest = conn.queue.front().slice.size - conn.frontSent;
    if (left < rest) {
      conn.frontSent += left;
      break;
    }
    left -= rest;
    popFrontLocked(conn);
    conn.frontSent = 0;
  }
}

void Outbox::logDropped(int64_t uid, size_t unsent) const {
  QLOG_PEER(limits.peerLog.get(), uid,
            "Dropping client that does not read: %zu bytes unsent (uid %lld)",
            unsent, static_cast<long long>(uid));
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
  discardLocked(*conn);
}

Outbox::Flushed Outbox::flush(const std::shared_ptr<Connection>& conn) {
  // A few rounds at most, so one fast client cannot starve the others.
  constexpr int kRounds = 4;
  iov.resize(kMaxIov);
  for (int round = 0; round < kRounds; round++) {
    size_t count;
    {
      base::MutexLock l(conn->mu);
      if (conn->isDropped) {
        discardLocked(*conn);
        return Flushed::kDone;
      }
      if (!sendableLocked(*conn)) {
        conn->scheduled = false;  // empty, or at a kept place (Fill)
        return Flushed::kDone;
      }
      count = gatherLocked(*conn, iov.data(), iov.size());
    }
    auto sent = platform::SendNonBlocking(conn->fd.get(), iov.data(),
                                          static_cast<int>(count));
    base::MutexLock l(conn->mu);
    sentLocked(*conn, sent);
    // A full socket waits for its client; any other failure dropped the
    // connection, and the next round frees the queue.
    if (!sent.ok() && !conn->isDropped) return Flushed::kBlocked;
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
    // keeps that below the open-file limit.
    if (!platform::Poll(fds, more ? 0 : -1).ok()) {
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
    discardLocked(*c);
  }
  // Nobody waits for a writer that is gone.
  writerRunning.store(false);
  writerPassed();
}

}  // namespace quorvel::server
