#include "internal/client/client.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "internal/json/writer.h"
#include "internal/platform/socket.h"

namespace quorvel::client {

namespace {

// Room a queued event takes in the queue's bound.
size_t cost(const Event& e) {
  return sizeof(Event) + e.message.size() + e.raw.size();
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reader's stack: it decodes lines, which never recurses deeply.
constexpr size_t kReaderStack = 256 << 10;
// Bytes asked of each read.
constexpr size_t kReadChunk = 64 << 10;
// How long the reader may take to send a "history" request of its own.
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
  base::MutexLock l(mu);
  loss = failure(Code::kConnection, "not connected");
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
    // EAGAIN: the listener's queue is full (Linux); ECONNREFUSED is that on
    // macOS, and also nobody listening, as is ENOENT.
    const bool busy = e == EAGAIN || e == EWOULDBLOCK;
    const bool absent = e == ENOENT || e == ECONNREFUSED;
    if (!(busy || (absent && waitForListener)) || Clock::now() >= deadline) {
      Outcome o = failure(Code::kConnection, fd.error().message(), e);
      base::MutexLock l(mu);
      loss = o;
      return o;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
  auto l = std::make_unique<Link>();
  l->sock = std::move(sock);
  auto creds = platform::PeerCredentialsOf(l->sock.get());
  l->peerPid = creds.ok() ? creds->pid : -1;
  auto stop = platform::WakePipe::Make();
  if (!stop.ok()) {
    return failure(Code::kSystem, stop.error().message(), stop.error().code());
  }
  l->stop = std::move(*stop);
  framer = LineFramer(options.maxLine);
  {
    base::MutexLock g(mu);
    lost = false;
    refusal.reset();
    stopping = false;
    readerPaused = false;
    // The loss is reported once the events before it are handed out; a new
    // connection with nothing queued leaves nothing to report.
    if (queue.empty() && readySignalled) {
      ready.Drain();
      readySignalled = false;
    }
  }
  const int fd = l->sock.get();
  const int stopFd = l->stop.readFd();
  auto t = platform::Thread::Start(
      kReaderStack, [this, fd, stopFd] { readLoop(fd, stopFd); });
  if (!t.ok()) {
    Outcome o = failure(Code::kSystem, t.error().message(), t.error().code());
    base::MutexLock g(mu);
    lost = true;
    loss = o;
    return o;
  }
  l->reader = std::move(*t);
  lastPeerPid = l->peerPid;
  link = std::move(l);
  return Outcome{};
}

void Client::disconnect() {
  if (!link) return;
  {
    base::MutexLock l(mu);
    stopping = true;
  }
  wake.notify_all();
  link->stop.Wake();
  link->reader.Join();
  link.reset();
  lose(Code::kConnection, "not connected", 0);
}

void Client::readLoop(int sock, int stop) {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    {
      base::MutexLock l(mu);
      // Room for the lines, unless a request waits for its answer.
      while (!stopping && queuedBytes >= options.maxQueued && pending.empty()) {
        readerPaused = true;
        waitLocked(Clock::time_point::max());
      }
      readerPaused = false;
      if (stopping) return;
    }
    auto r = platform::WaitReady(sock, /*forWrite=*/false, stop, -1);
    if (!r.ok()) {
      lose(Code::kSystem, r.error().message(), r.error().code());
      return;
    }
    if (*r == platform::Ready::kWake) return;
    auto n = platform::ReadSome(sock, buf.data(), buf.size());
    if (!n.ok()) {
      const int e = n.error().code();
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      lose(Code::kConnection, n.error().message(), e);
      return;
    }
    if (*n == 0) {
      lose(Code::kConnection, "connection closed by the helper", 0);
      return;
    }
    framer.Feed(std::string_view(buf.data(), *n));
    if (!takeLines(sock)) return;
  }
}

bool Client::takeLines(int sock) {
  bool overlong = false;
  size_t count = 0;
  kinds.clear();
  lines.clear();
  while (auto line = framer.NextLine(&overlong)) {
    if (decoded.size() <= count) decoded.emplace_back();
    kinds.push_back(Classify(*line, &decoded[count]));
    lines.push_back(*line);
    count++;
  }
  if (count > 0) {
    const int64_t now = nowMillis();
    {
      base::MutexLock l(mu);
      for (size_t i = 0; i < count; i++) {
        applyLine(kinds[i], decoded[i], lines[i], now);
      }
      queueEvents();
    }
    wake.notify_all();
  }
  framer.Compact();
  if (overlong) {
    lose(Code::kProtocol,
         "a line from the helper is longer than " +
             std::to_string(options.maxLine) + " bytes",
         0);
    return false;
  }
  if (!resend.empty()) {
    std::string line = std::move(resend);
    resend.clear();
    if (base::Error err = sendLine(sock, line, Clock::now() + kResendWait);
        !err.ok()) {
      lose(Code::kConnection, err.message(), err.code());
      return false;
    }
  }
  return true;
}

void Client::applyLine(LineKind kind, Incoming& in, std::string_view line,
                       int64_t nowMs) {
  switch (kind) {
    case LineKind::kLog:
      follower.OnNotification(in.Params.Level, in.Params.Message, nowMs, line,
                              options.keepRaw, scratch);
      return;
    case LineKind::kResponse: {
      auto it = pending.find(*in.ID);
      if (it == pending.end()) return;  // a request that gave up waiting
      std::shared_ptr<Pending> p = it->second;
      pending.erase(it);
      if (p->history) {
        applyHistory(std::move(p), in, line);
        return;
      }
      Outcome& o = p->outcome;
      o.response = line;
      if (in.Error.has_value()) {
        o.code = Code::kHelperError;
        o.error = std::move(*in.Error);
      } else {
        o.result = std::move(in.Result->text);
      }
      p->done = true;
      return;
    }
    case LineKind::kRefusal: {
      // The helper refuses the connection and closes it: every request
      // gets its line.
      Outcome o;
      o.code = Code::kHelperError;
      o.response = line;
      o.error = std::move(*in.Error);
      for (auto& [id, p] : pending) {
        p->outcome = o;
        p->done = true;
      }
      pending.clear();
      refusal = std::move(o);
      return;
    }
    case LineKind::kNotification:
      return;
    case LineKind::kUnreadable: {
      // Not a notification, so an answer: the oldest request's.
      if (pending.empty()) return;
      std::shared_ptr<Pending> p = pending.begin()->second;
      pending.erase(pending.begin());
      if (p->history) follower.Pause();
      p->outcome = failure(Code::kProtocol, "unreadable answer");
      p->outcome.response = line;
      p->done = true;
      return;
    }
  }
}

void Client::applyHistory(std::shared_ptr<Pending> waiter, const Incoming& in,
                          std::string_view line) {
  Pending& p = *waiter;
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
  Follower::Decision d = follower.OnHistory(retained, error, scratch);
  switch (d.kind) {
    case Follower::Decision::Kind::kAskAgain: {
      // The same waiter, under the new request's id; the reader sends it
      // once it lets go of mu.
      const int64_t id = nextId++;
      pending[id] = std::move(waiter);
      resend = requestLine(id, protocol::kMethodHistory,
                           historyParams(follower.AskAfter()));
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

void Client::queueEvents() {
  if (scratch.empty()) return;
  for (Event& e : scratch) {
    queuedBytes += cost(e);
    queue.push_back(std::move(e));
  }
  scratch.clear();
  signalReadyLocked();
}

void Client::signalReadyLocked() {
  if (readySignalled) return;
  ready.Wake();
  readySignalled = true;
}

void Client::lose(Code code, std::string why, int errnum) {
  {
    base::MutexLock l(mu);
    if (lost) return;
    lost = true;
    loss = failure(code, std::move(why), errnum);
    follower.Pause();
    for (auto& [id, p] : pending) {
      p->outcome = refusal ? *refusal : loss;
      p->done = true;
    }
    pending.clear();
    signalReadyLocked();
  }
  wake.notify_all();
}

base::Error Client::sendLine(int sock, const std::string& line,
                             Clock::time_point deadline) {
  base::MutexLock l(sendMu);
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

void Client::waitLocked(Clock::time_point deadline) {
  // The native mutex is the one mu wraps, held by the caller's guard before
  // and after the wait.
  std::unique_lock<std::mutex> native(mu.native(), std::adopt_lock);
  if (deadline == Clock::time_point::max()) {
    wake.wait(native);
  } else {
    wake.wait_until(native, deadline);
  }
  native.release();
}

Outcome Client::request(const std::string& method, const std::string& params,
                        bool history, Clock::time_point deadline) {
  auto p = std::make_shared<Pending>();
  p->history = history;
  int64_t id = 0;
  int sock = -1;
  {
    base::MutexLock l(mu);
    if (lost) return refusal ? *refusal : loss;
    id = nextId++;
    pending[id] = p;
    sock = link->sock.get();
  }
  wake.notify_all();  // a reader waiting for room reads for the answer
  const std::string out = requestLine(id, method, params);
  if (out.size() + 1 > protocol::kMaxRequestBytes) {
    // The helper would refuse it and close the connection: refused here,
    // and the connection stays.
    base::MutexLock l(mu);
    pending.erase(id);
    return failure(Code::kArgument,
                   "request longer than the helper takes (" +
                       std::to_string(protocol::kMaxRequestBytes) + " bytes)");
  }
  base::Error sent = sendLine(sock, out, deadline);
  base::MutexLock l(mu);
  while (!p->done && Clock::now() < deadline && (sent.ok() || !lost)) {
    waitLocked(deadline);
  }
  if (p->done) return p->outcome;
  // Gave up: the answer, should it come, is dropped, except a "history"
  // answer, which the follow still takes.
  if (!history) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->second == p) {
        pending.erase(it);
        break;
      }
    }
  }
  if (!sent.ok()) {
    return failure(Code::kConnection, sent.message(), sent.code());
  }
  return failure(Code::kTimeout, "no answer in time");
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
  return request(std::string(method), params, /*history=*/false, deadline);
}

Outcome Client::Follow(int64_t after, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (after < 0) return failure(Code::kArgument, "after is negative");
  int64_t ask = 0;
  {
    base::MutexLock l(mu);
    if (lost) return loss;
    following = true;
    handedSeq = after;
    ask = follower.Begin(after, /*helperChanged=*/false);
  }
  return request(protocol::kMethodHistory, historyParams(ask), true, deadline);
}

Code Client::Next(std::chrono::milliseconds timeout, Event* out) {
  const auto deadline = Clock::now() + timeout;
  base::MutexLock l(mu);
  for (;;) {
    if (!queue.empty()) {
      *out = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= std::min(queuedBytes, cost(*out));
      if (out->kind == Event::Kind::kLine && out->seq > 0) {
        handedSeq = out->seq;
      } else if (out->kind == Event::Kind::kGap && out->helperRestarted) {
        handedSeq = 0;  // the numbering begins again
      }
      if (queue.empty() && !lost && readySignalled) {
        ready.Drain();
        readySignalled = false;
      }
      if (readerPaused && queuedBytes < options.maxQueued) wake.notify_all();
      return out->kind == Event::Kind::kGap ? Code::kGap : Code::kOk;
    }
    if (lost) return loss.code;
    if (Clock::now() >= deadline) return Code::kTimeout;
    waitLocked(deadline);
  }
}

Outcome Client::Reconnect(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int64_t before = link ? link->peerPid : lastPeerPid;
  disconnect();
  Outcome c = connect(deadline, /*waitForListener=*/true);
  if (c.code != Code::kOk) return c;
  const bool changed =
      before > 0 && link->peerPid > 0 && before != link->peerPid;
  int64_t ask = 0;
  {
    base::MutexLock l(mu);
    if (!following) return c;
    ask = follower.Begin(follower.LastSeq(), changed);
  }
  return request(protocol::kMethodHistory, historyParams(ask), true, deadline);
}

int64_t Client::LastSeq() const {
  base::MutexLock l(mu);
  return handedSeq;
}

Outcome Client::LastLoss() const {
  base::MutexLock l(mu);
  return loss;
}

}  // namespace quorvel::client
