#include "internal/client/client.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "internal/client/connect_retry.h"
#include "internal/json/writer.h"
#include "internal/platform/files.h"
#include "internal/platform/socket.h"
#include "internal/platform/system.h"

namespace quorvel::client {

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The watcher's stack: it only polls.
constexpr size_t kWatcherStack = 64 << 10;
// Bytes asked of each read.
constexpr size_t kReadChunk = 64 << 10;
// How long the caller's side may take to send a "history" request of its
// own (a resume that found the numbering begun again).
constexpr std::chrono::seconds kResendWait{5};
// Between attempts to connect while nobody listens.
constexpr std::chrono::milliseconds kConnectRetry{50};

std::string historyParams(int64_t after) {
  return after > 0 ? "{\"after\":" + std::to_string(after) + "}"
                   : std::string();
}

std::string requestLine(int64_t id, std::string_view method,
                        std::string_view params) {
  std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":";
  json::AppendString(line, method);
  if (!params.empty()) {
    line += ",\"params\":";
    line += params;
  }
  line += '}';
  return line;
}

Outcome failure(Code code, std::string why, int errnum = 0) {
  Outcome o;
  o.code = code;
  o.error.Code = errnum;
  o.error.Message = std::move(why);
  return o;
}

}  // namespace

Client::Client(std::string socketPath, const Options& opts,
               platform::WakePipe readyPipe)
    : path(std::move(socketPath)),
      options(opts),
      ready(std::move(readyPipe)),
      framer(opts.maxLine) {
  endedWhy = failure(Code::kConnection, "not connected");
}

std::unique_ptr<Client> Client::Open(const std::string& path,
                                     const Options& options, Outcome* out) {
  auto pipe = platform::WakePipe::Make();
  if (!pipe.ok()) {
    *out = failure(Code::kSystem, pipe.error().message(), pipe.error().code());
    return nullptr;
  }
  std::unique_ptr<Client> c(new Client(path, options, std::move(*pipe)));
  *out = c->connect(Clock::now() + kConnectWait, /*waitForListener=*/false);
  return c;
}

Client::~Client() { disconnect(); }

Outcome Client::connect(Clock::time_point deadline, bool waitForListener) {
  platform::UniqueFd sock;
  for (;;) {
    auto fd = platform::ConnectUnixNonBlocking(path);
    if (fd.ok()) {
      sock = std::move(*fd);
      break;
    }
    const int e = fd.error().code();
    if (!RetryConnect(e, platform::kThisSystem, platform::IsSocketPath(path),
                      waitForListener, deadline - Clock::now())) {
      endedWhy = failure(Code::kConnection, fd.error().message(), e);
      return endedWhy;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
  auto l = std::make_unique<Link>();
  l->sock = std::move(sock);
  auto creds = platform::PeerCredentialsOf(l->sock.get());
  l->peerPid = creds.ok() ? creds->pid : -1;
  auto stop = platform::WakePipe::Make();
  if (!stop.ok()) {
    endedWhy =
        failure(Code::kSystem, stop.error().message(), stop.error().code());
    return endedWhy;
  }
  l->stop = std::move(*stop);
  framer = base::LineFramer(options.maxLine);
  pending.clear();
  refusal.reset();
  ended = false;
  heard = false;
  {
    base::MutexLock g(mu);
    armed = false;
    stopping = false;
  }
  const int fd = l->sock.get();
  const int stopFd = l->stop.readFd();
  auto t = platform::Thread::Start(
      kWatcherStack, [this, fd, stopFd] { watchLoop(fd, stopFd); });
  if (!t.ok()) {
    endedWhy = failure(Code::kSystem, t.error().message(), t.error().code());
    ended = true;
    return endedWhy;
  }
  l->watcher = std::move(*t);
  lastPeerPid = l->peerPid;
  link = std::move(l);
  // The end of the last connection is no longer news.
  settleReady();
  return Outcome{};
}

void Client::disconnect() {
  if (!link) return;
  {
    base::MutexLock l(mu);
    stopping = true;
  }
  wake.SignalAll();
  link->stop.Wake();
  link->watcher.Join();
  link.reset();
  finishStream(failure(Code::kConnection, "not connected"));
}

void Client::watchLoop(int sock, int stop) {
  for (;;) {
    {
      base::MutexLock l(mu);
      while (!armed && !stopping) wake.Wait(mu);
      if (stopping) return;
    }
    // Bytes, the end of the stream or a failure: each is for the caller
    // to find.
    auto r = platform::WaitReady(sock, /*forWrite=*/false, stop, -1);
    if (r.ok() && *r == platform::Ready::kWake) return;
    base::MutexLock l(mu);
    if (armed) {
      armed = false;
      signalReadyLocked();
    }
  }
}

Client::Fill Client::fill(Clock::time_point deadline) {
  const int sock = link->sock.get();
  for (;;) {
    if (!chunk) chunk = std::make_unique<char[]>(kReadChunk);
    auto n = platform::ReadSome(sock, chunk.get(), kReadChunk);
    if (n.ok()) {
      if (*n > 0) {
        // readLine has let go of the lines handed out before asking.
        framer.Feed(std::string_view(chunk.get(), *n));
        // One clock reading per read: its lines came in together.
        readAtMs = nowMillis();
        return Fill::kBytes;
      }
      finishStream(
          failure(Code::kConnection, "connection closed by the helper"));
      return Fill::kEnded;
    }
    const int e = n.error().code();
    if (e != EAGAIN && e != EWOULDBLOCK) {
      finishStream(failure(Code::kConnection, n.error().message(), e));
      return Fill::kEnded;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fill::kTimeout;
    auto r = platform::WaitReady(sock, /*forWrite=*/false, -1, left.count());
    if (!r.ok()) {
      finishStream(
          failure(Code::kSystem, r.error().message(), r.error().code()));
      return Fill::kEnded;
    }
    if (*r == platform::Ready::kTimeout) return Fill::kTimeout;
  }
}

bool Client::readLine(Event* direct, bool* handed) {
  bool overlong = false;
  std::optional<std::string_view> line = framer.NextLine(&overlong);
  if (!line) {
    framer.Compact();
    if (overlong) {
      finishStream(failure(Code::kProtocol,
                           "a line from the helper is longer than " +
                               std::to_string(options.maxLine) + " bytes"));
    }
    return false;
  }
  switch (Classify(*line, &incoming)) {
    case LineKind::kLog: {
      const int64_t now = readAtMs;
      if (direct != nullptr && events.empty()) {
        *handed = follower.OnNotification(incoming.Log.Params.Level,
                                          incoming.Log.Params.Message, now,
                                          *line, options.keepRaw, direct);
      } else {
        Event e;
        if (follower.OnNotification(incoming.Log.Params.Level,
                                    incoming.Log.Params.Message, now, *line,
                                    options.keepRaw, &e)) {
          events.push_back(std::move(e));
        }
      }
      return true;
    }
    case LineKind::kResponse: {
      heard = true;
      auto it = pending.find(*incoming.ID);
      if (it == pending.end()) return true;  // a request that gave up
      if (it->second.history) {
        applyHistory(it->first, incoming, *line);
        return true;
      }
      Outcome& o = it->second.outcome;
      o.response = *line;
      if (incoming.Error.has_value()) {
        o.code = Code::kHelperError;
        o.error = std::move(*incoming.Error);
      } else {
        o.result = std::move(incoming.Result->text);
      }
      it->second.done = true;
      return true;
    }
    case LineKind::kRefusal: {
      // The helper refuses the connection and closes it: every request
      // gets its line.
      Outcome o;
      o.code = Code::kHelperError;
      o.response = *line;
      o.error = std::move(*incoming.Error);
      for (auto& [id, p] : pending) {
        if (p.history) follower.Pause();
        p.outcome = o;
        p.done = true;
      }
      refusal = std::move(o);
      return true;
    }
    case LineKind::kNotification:
      if (incoming.Method == protocol::kMethodGreeting) heard = true;
      return true;
    case LineKind::kUnreadable: {
      // Not a notification, so an answer: the oldest open request's.
      for (auto& [id, p] : pending) {
        if (p.done) continue;
        if (p.history) {
          follower.Pause();
          following = false;
        }
        p.outcome = failure(Code::kProtocol, "unreadable answer");
        p.outcome.response = *line;
        p.done = true;
        break;
      }
      return true;
    }
  }
  return true;
}

void Client::applyHistory(int64_t id, const Incoming& in,
                          std::string_view line) {
  Pending& p = pending[id];
  protocol::HistoryResult result;
  const std::vector<protocol::HistoryLine>* retained = nullptr;
  if (in.Result.has_value()) {
    if (!json::Decode(in.Result->text, result).ok()) {
      follower.Pause();
      following = false;
      p.outcome = failure(Code::kProtocol, "unreadable history");
      p.outcome.response = line;
      p.done = true;
      return;
    }
    retained = &result.Lines;
  }
  const protocol::Error* error = in.Error ? &*in.Error : nullptr;
  Follower::Decision d = follower.OnHistory(retained, error, events);
  switch (d.kind) {
    case Follower::Decision::Kind::kAskAgain: {
      // The same waiter, under the new request's id.
      const int64_t again = nextId++;
      auto node = pending.extract(id);
      node.key() = again;
      pending.insert(std::move(node));
      base::Error err =
          sendLine(link->sock.get(),
                   requestLine(again, protocol::kMethodHistory,
                               historyParams(follower.AskAfter())),
                   Clock::now() + kResendWait);
      if (!err.ok()) {
        finishStream(failure(Code::kConnection, err.message(), err.code()));
      }
      return;
    }
    case Follower::Decision::Kind::kFollowing:
    case Follower::Decision::Kind::kPlain:
      p.outcome.code =
          d.kind == Follower::Decision::Kind::kPlain ? Code::kPlain : Code::kOk;
      p.outcome.response = line;
      p.outcome.lines = d.lines;
      p.done = true;
      return;
    case Follower::Decision::Kind::kRefused:
      following = false;
      p.outcome.code = Code::kHelperError;
      p.outcome.response = line;
      p.outcome.error = d.error;
      p.done = true;
      return;
  }
}

void Client::finishStream(Outcome why) {
  if (ended) return;
  ended = true;
  endedWhy = std::move(why);
  // The rest of the stream goes with it; the socket is closed at the next
  // connect, or with the client.
  framer = base::LineFramer(options.maxLine);
  follower.Pause();
  for (auto& [id, p] : pending) {
    if (p.done) continue;
    p.outcome = refusal ? *refusal : endedWhy;
    p.done = true;
  }
  // Next() returns at once from now on.
  base::MutexLock l(mu);
  armed = false;
  signalReadyLocked();
}

template <class Done>
void Client::pump(Clock::time_point deadline, Done done) {
  while (!done() && !ended) {
    bool handed = false;
    if (readLine(nullptr, &handed)) continue;
    if (ended || fill(deadline) != Fill::kBytes) return;
  }
}

void Client::signalReadyLocked() {
  if (readySignalled) return;
  ready.Wake();
  readySignalled = true;
}

bool Client::holds() {
  if (!events.empty() || ended || framer.HasLine()) return true;
  // The socket, without waiting.
  if (!link) return false;
  auto r = platform::WaitReady(link->sock.get(), /*forWrite=*/false, -1, 0);
  return !r.ok() || *r == platform::Ready::kFd;
}

int Client::ReadyFd() {
  if (!readyWanted) {
    readyWanted = true;
    settleReady();
  }
  return ready.readFd();
}

void Client::settleReady() {
  if (!readyWanted) return;
  const bool something = holds();
  base::MutexLock l(mu);
  if (something) {
    armed = false;
    signalReadyLocked();
    return;
  }
  if (readySignalled) {
    ready.Drain();
    readySignalled = false;
  }
  // From here the watcher tells of what comes.
  if (!armed && link) {
    armed = true;
    wake.SignalAll();
  }
}

base::Error Client::sendLine(int sock, const std::string& line,
                             Clock::time_point deadline) {
  std::string out = line;
  out += '\n';
  size_t done = 0;
  while (done < out.size()) {
    struct iovec iov = {out.data() + done, out.size() - done};
    auto n = platform::SendNonBlocking(sock, &iov, 1);
    if (n.ok()) {
      done += *n;
      continue;
    }
    const int e = n.error().code();
    if (e != EAGAIN && e != EWOULDBLOCK) return n.error();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return base::Error::Msg("write: timed out");
    auto r = platform::WaitReady(sock, /*forWrite=*/true, -1, left.count());
    if (!r.ok()) return r.error();
  }
  return base::Error();
}

Outcome Client::request(const std::string& method, const std::string& params,
                        bool history, Clock::time_point deadline) {
  if (ended) return refusal ? *refusal : endedWhy;
  const std::string out = requestLine(nextId, method, params);
  if (out.size() + 1 > protocol::kMaxRequestBytes) {
    // The helper would refuse it and close the connection: refused here,
    // and the connection stays.
    return failure(Code::kArgument,
                   "request longer than the helper takes (" +
                       std::to_string(protocol::kMaxRequestBytes) + " bytes)");
  }
  int64_t id = nextId++;
  pending[id].history = history;
  base::Error sent = sendLine(link->sock.get(), out, deadline);
  // The waiter's entry may move to a new id (a "history" asked again).
  auto find = [&]() -> Pending* {
    auto it = pending.find(id);
    if (it == pending.end() && history) {
      for (auto& [key, p] : pending) {
        if (p.history) {
          id = key;
          return &p;
        }
      }
    }
    return it == pending.end() ? nullptr : &it->second;
  };
  // Unsent, the answer may still be the helper's refusal of the
  // connection, which comes before it closes.
  pump(deadline, [&] {
    Pending* p = find();
    return p == nullptr || p->done;
  });
  Pending* p = find();
  Outcome result;
  if (p != nullptr && p->done) {
    result = std::move(p->outcome);
    pending.erase(id);
  } else if (!sent.ok()) {
    if (p != nullptr && !history) pending.erase(id);
    result = failure(Code::kConnection, sent.message(), sent.code());
  } else {
    // Gave up: the answer, should it come, is dropped, except a "history"
    // answer, which the follow still takes.
    if (p != nullptr && !history) pending.erase(id);
    result = failure(Code::kTimeout, "no answer in time");
  }
  settleReady();
  return result;
}

Outcome Client::Call(std::string_view method, std::string_view paramsJson,
                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (method.empty()) return failure(Code::kArgument, "no method");
  std::string params(paramsJson);
  if (!params.empty()) {
    // Any JSON value; sent on one line, so the line breaks JSON allows
    // between its tokens (and only there) become spaces.
    json::Value v;
    if (!json::Decode(params, v).ok()) {
      return failure(Code::kArgument, "params are not JSON");
    }
    std::replace(params.begin(), params.end(), '\n', ' ');
    std::replace(params.begin(), params.end(), '\r', ' ');
  }
  if (options.awaitGreeting && !ended &&
      (method == protocol::kMethodStart || method == protocol::kMethodStop)) {
    // A helper that checks code signatures refuses "start" and "stop" sent
    // before it read who is at this end: take in what has come, and when
    // neither its greeting nor an answer is among it, ask for the version
    // first (a helper sends its greeting before any answer).
    pump(Clock::now(), [&] { return heard; });
    if (!heard) {
      Outcome first = request(protocol::kMethodVersion, "", false, deadline);
      if (first.code != Code::kOk && first.code != Code::kHelperError) {
        return first;
      }
    }
  }
  return request(std::string(method), params, /*history=*/false, deadline);
}

Outcome Client::Follow(int64_t after, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (after < 0) return failure(Code::kArgument, "after is negative");
  if (ended) return endedWhy;
  following = true;
  handedSeq = after;
  const int64_t ask = follower.Begin(after, /*helperChanged=*/false);
  return request(protocol::kMethodHistory, historyParams(ask), true, deadline);
}

void Client::noteHanded(const Event& e) {
  if (e.kind == Event::Kind::kLine && e.seq > 0) {
    handedSeq = e.seq;
  } else if (e.kind == Event::Kind::kGap && e.helperRestarted) {
    handedSeq = 0;  // the numbering begins again
  }
}

Code Client::Next(std::chrono::milliseconds timeout, Event* out) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!events.empty()) {
      *out = std::move(events.front());
      events.pop_front();
      break;
    }
    if (ended) return endedWhy.code;
    bool handed = false;
    if (readLine(out, &handed)) {
      if (handed) break;
      continue;
    }
    if (ended) continue;
    if (fill(deadline) == Fill::kTimeout) {
      settleReady();
      return Code::kTimeout;
    }
  }
  noteHanded(*out);
  // Quiet the descriptor only when this was the last of a batch: while the
  // framer holds lines, there is no need to ask the socket.
  if (events.empty() && !framer.HasLine()) settleReady();
  return out->kind == Event::Kind::kGap ? Code::kGap : Code::kOk;
}

Outcome Client::Reconnect(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int64_t before = link ? link->peerPid : lastPeerPid;
  disconnect();
  Outcome c = connect(deadline, /*waitForListener=*/true);
  if (c.code != Code::kOk) return c;
  if (!following) return c;
  const bool changed =
      before > 0 && link->peerPid > 0 && before != link->peerPid;
  const int64_t ask = follower.Begin(follower.LastSeq(), changed);
  return request(protocol::kMethodHistory, historyParams(ask), true, deadline);
}

int64_t Client::LastSeq() const { return handedSeq; }

Outcome Client::LastLoss() const { return endedWhy; }

}  // namespace quorvel::client
