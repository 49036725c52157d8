// quorvel-minimal-relay: the floor the daemon is measured against, the
// strongest simple program that does the same observable job.
//
//   quorvel-minimal-relay SOCKET_PATH
//
// It speaks the daemon's protocol for "start", "stop", "status" and
// "version", with the same bytes in its answers (built by the daemon's own
// response helpers), and sends every line the engine prints to every client
// as the same "log" notification, split by the daemon's LineSplitter and
// escaped by a loop of its own (floor_escape.h: a byte table and memcpy of
// plain runs, the same bytes as the daemon's writer), so that what the
// daemon's codec costs shows in the comparison. It leaves out all the daemon
// adds on top: one
// thread runs a poll() loop over the listener, the clients, the engine's
// two pipes and a signal self-pipe; there are no locks, queues, state file,
// access control or SIGKILL escalation. Each read from a pipe takes up to
// 64 KiB; every line it completes is encoded once into one buffer, and each
// client gets that buffer with one blocking write. So it costs one read and
// one write per client per chunk of engine output, goes at the pace of its
// slowest client, and never drops one that still reads: a floor, not a
// product.
//
// SIGTERM or SIGINT ends it: the engine's process group is killed and
// reaped, the socket removed, and the exit status is 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/floor_escape.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/platform/fd.h"
#include "internal/platform/files.h"
#include "internal/platform/pipe.h"
#include "internal/platform/signals.h"
#include "internal/platform/socket.h"
#include "internal/platform/spawn.h"
#include "internal/process/line_splitter.h"
#include "internal/protocol/protocol.h"
#include "internal/server/handlers.h"

namespace {

using namespace quorvel;
using platform::UniqueFd;

// The most read from an engine pipe at once.
constexpr size_t kReadChunk = 64 * 1024;
// The most read from a client at once: requests are short.
constexpr size_t kClientReadChunk = 4096;
// A request line may hold this many bytes, its line feed included.
constexpr size_t kMaxLineBytes = 1 << 20;

// Set by the handler of SIGTERM and SIGINT, which also writes a byte to the
// self-pipe so that poll() wakes. A send blocked on a client that does not
// read returns EINTR and is then given up, so a stuck client cannot hold up
// the exit.
volatile sig_atomic_t gTerminating = 0;
int gSignalWrite = -1;

void onTerminate(int) {
  const int saved = errno;
  gTerminating = 1;
  (void)!::write(gSignalWrite, "x", 1);
  errno = saved;
}

// Writes all of data with blocking sends; false when the client is gone.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR && !gTerminating) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

using server::errorResponse;
using server::resultResponse;

struct Client {
  UniqueFd fd;
  std::string in;     // bytes received and not yet answered
  bool dead = false;  // removed (and closed) at the end of the loop turn
};

// A log notification's bytes before its message: the record's own
// encoding, cut before the empty text.
std::string logPrefix(const char* level) {
  std::string text =
      json::Encode(protocol::LogNotification{protocol::kMethodLog, {level, ""}})
          .value();
  text.resize(text.size() - std::string_view("\"\"}}").size());
  return text;
}

// One of the engine's output pipes.
struct Stream {
  UniqueFd fd;  // invalid once the stream has ended
  process::LineSplitter lines;
  std::string prefix;  // its notifications' bytes before the message
};

class Relay {
 public:
  int Run(const std::string& path, int signalRead);

 private:
  void serve(Client& c);
  protocol::Response answer(std::string_view line);
  protocol::Response start(const protocol::Request& r);
  protocol::Response stop(const protocol::Request& r);
  void pump(Stream& s);
  void closeStream(Stream& s);
  void reapEngine();
  void reply(Client& c, const protocol::Response& r);
  void encode(const std::string& prefix, std::string_view message);
  void sendBatch();

  UniqueFd listener;
  std::vector<Client> clients;
  pid_t enginePid = 0;  // 0 while no engine runs
  Stream out{{}, {}, logPrefix("info")};
  Stream err{{}, {}, logPrefix("error")};
  std::unique_ptr<char[]> buf{new char[kReadChunk]};
  // Notifications encoded and not yet sent: batchSize bytes of a buffer of
  // batchCapacity, reused.
  std::unique_ptr<char[]> batch;
  size_t batchSize = 0;
  size_t batchCapacity = 0;
};

int Relay::Run(const std::string& path, int signalRead) {
  if (base::Error e = platform::RemoveFile(path); !e.ok() && !e.IsNotFound()) {
    std::fprintf(stderr, "remove %s: %s\n", path.c_str(), e.message().c_str());
    return 1;
  }
  auto l = platform::ListenUnix(path, platform::ListenBacklog());
  if (!l.ok()) {
    std::fprintf(stderr, "listen %s: %s\n", path.c_str(),
                 l.error().message().c_str());
    return 1;
  }
  listener = std::move(l.value());
  if (base::Error e = platform::ChmodPath(path, 0666); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }

  std::vector<pollfd> fds;
  while (!gTerminating) {
    // Fixed slots first; poll() skips the -1 of a closed pipe.
    fds.assign({{signalRead, POLLIN, 0},
                {listener.get(), POLLIN, 0},
                {out.fd.get(), POLLIN, 0},
                {err.fd.get(), POLLIN, 0}});
    for (const Client& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      break;
    }
    if (fds[0].revents != 0) break;
    // The engine first: a request below may close or replace its pipes.
    if (fds[2].revents != 0) pump(out);
    if (fds[3].revents != 0) pump(err);
    if (enginePid != 0 && !out.fd && !err.fd) reapEngine();
    // Clients are only marked dead here, so the slots keep their order.
    for (size_t i = 4; i < fds.size(); i++) {
      Client& c = clients[i - 4];
      if (fds[i].revents != 0 && !c.dead) serve(c);
    }
    if (fds[1].revents != 0) {
      // Blocking writes: the floor waits on its slowest client.
      auto fd = platform::AcceptUnix(listener.get());
      if (fd.ok() && platform::SetNonBlocking(fd->get(), false).ok()) {
        clients.push_back(Client{std::move(fd.value()), {}, false});
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.dead; });
  }

  if (enginePid != 0) {
    (void)platform::SignalGroup(enginePid, SIGKILL);
    (void)platform::Reap(enginePid);
  }
  (void)platform::RemoveFile(path);
  return 0;
}

// Reads what the client sent and answers each whole line, in order.
void Relay::serve(Client& c) {
  const size_t have = c.in.size();
  c.in.resize(have + kClientReadChunk);
  ssize_t n;
  do {
    n = ::read(c.fd.get(), c.in.data() + have, kClientReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    c.dead = true;
    return;
  }
  c.in.resize(have + static_cast<size_t>(n));
  size_t start = 0;
  size_t from = have;  // the bytes before it hold no line feed
  while (!c.dead) {
    const size_t lf = c.in.find('\n', from);
    if (lf == std::string::npos) break;
    if (lf + 1 - start > kMaxLineBytes) break;
    reply(c, answer(std::string_view(c.in).substr(start, lf + 1 - start)));
    start = from = lf + 1;
  }
  c.in.erase(0, start);
  if (!c.dead && c.in.size() >= kMaxLineBytes) {
    reply(c,
          errorResponse(0, protocol::kInvalidRequest, "Request line too long"));
    c.dead = true;
  }
}

protocol::Response Relay::answer(std::string_view line) {
  protocol::Request r;
  if (!json::Decode(line, r).ok()) {
    return errorResponse(0, protocol::kInvalidRequest, "Invalid JSON");
  }
  const std::string& m = r.Method;
  if (m == protocol::kMethodStart) return start(r);
  if (m == protocol::kMethodStop) return stop(r);
  if (m == protocol::kMethodStatus) {
    return resultResponse(r.ID, protocol::StatusResult{
                                    enginePid != 0, enginePid,
                                    enginePid != 0 ? protocol::kStatusRunning
                                                   : protocol::kStatusStopped});
  }
  if (m == protocol::kMethodVersion) {
    return resultResponse(r.ID,
                          protocol::VersionResult{protocol::kHelperVersion,
                                                  protocol::kProtocolVersion,
                                                  protocol::kHelperBuild});
  }
  return errorResponse(r.ID, protocol::kMethodNotFound,
                       "Method not found: " + m);
}

protocol::Response Relay::start(const protocol::Request& r) {
  protocol::StartParams p;
  if (r.Params.has_value()) {
    auto text = json::Encode(*r.Params);
    if (!text.ok()) {
      return errorResponse(r.ID, protocol::kInvalidParams,
                           "Failed to parse params");
    }
    if (!json::Decode(*text, p).ok()) {
      return errorResponse(r.ID, protocol::kInvalidParams, "Invalid params");
    }
  }
  if (p.TarnixPath.empty() || p.ConfigPath.empty()) {
    return errorResponse(r.ID, protocol::kInvalidParams,
                         "tarnixPath and configPath are required");
  }
  if (enginePid != 0) {
    return errorResponse(r.ID, protocol::kAlreadyRunning,
                         "tarnix is already running");
  }
  auto failed = [&](const std::string& text) {
    return errorResponse(r.ID, protocol::kStartFailed, text);
  };
  if (platform::StatPath(p.TarnixPath).IsNotFound()) {
    return failed("tarnix binary not found: " + p.TarnixPath);
  }
  if (platform::StatPath(p.ConfigPath).IsNotFound()) {
    return failed("config file not found: " + p.ConfigPath);
  }
  auto o = platform::MakePipe();
  if (!o.ok())
    return failed("failed to get stdout pipe: " + o.error().message());
  auto e = platform::MakePipe();
  if (!e.ok())
    return failed("failed to get stderr pipe: " + e.error().message());

  platform::SpawnRequest req;
  req.program = p.TarnixPath;
  req.argv = {p.TarnixPath, "run", "--disable-color", "-c", p.ConfigPath};
  req.stdoutFd = o->writeEnd.get();
  req.stderrFd = e->writeEnd.get();
  req.newProcessGroup = true;
  auto pid = platform::Spawn(req);
  // Our copies of the write ends must go, or the pipes never end.
  o->writeEnd.Reset();
  e->writeEnd.Reset();
  if (!pid.ok())
    return failed("failed to start tarnix: " + pid.error().message());

  enginePid = *pid;
  out.fd = std::move(o->readEnd);
  err.fd = std::move(e->readEnd);
  return resultResponse(
      r.ID, protocol::StartResult{enginePid, protocol::kStatusRunning});
}

// SIGTERM to the group, then a blocking wait: the engines this relay runs
// exit promptly on it. What the engine wrote before it exited still goes out.
protocol::Response Relay::stop(const protocol::Request& r) {
  if (enginePid == 0) {
    return resultResponse(r.ID,
                          protocol::StopResult{protocol::kStatusNotRunning});
  }
  base::Error e = platform::SignalGroup(enginePid, SIGTERM);
  if (!e.ok() && !e.IsNoSuchProcess()) {
    return errorResponse(r.ID, protocol::kInternalError,
                         "failed to send SIGTERM: " + e.message());
  }
  (void)platform::Reap(enginePid);
  for (Stream* s : {&out, &err}) {
    // Only what is there now: a process that left the group may hold the
    // pipe open for longer.
    while (s->fd) {
      pollfd p{s->fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      pump(*s);
    }
    if (s->fd) {
      closeStream(*s);
      sendBatch();
    }
  }
  enginePid = 0;
  encode(out.prefix, "tarnix process exited");
  sendBatch();
  return resultResponse(r.ID, protocol::StopResult{protocol::kStatusStopped});
}

// Reads once from an engine pipe and sends every client, in one write, all
// the lines that read completes.
void Relay::pump(Stream& s) {
  ssize_t n;
  do {
    n = ::read(s.fd.get(), buf.get(), kReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    closeStream(s);
  } else {
    s.lines.Feed(std::string_view(buf.get(), static_cast<size_t>(n)),
                 [&](std::string_view line) { encode(s.prefix, line); });
  }
  sendBatch();
}

// The end of a stream: its unfinished last line is encoded, the pipe
// closes.
void Relay::closeStream(Stream& s) {
  s.lines.Finish([&](std::string_view line) { encode(s.prefix, line); });
  s.fd.Reset();
}

void Relay::reapEngine() {
  (void)platform::Reap(enginePid);
  enginePid = 0;
  encode(out.prefix, "tarnix process exited");
  sendBatch();
}

void Relay::reply(Client& c, const protocol::Response& r) {
  if (!sendAll(c.fd.get(), server::encodeResponseLine(r))) c.dead = true;
}

// Appends one notification line to the batch: its bytes up to the message,
// then the message escaped straight from the read buffer, then the closing
// braces.
void Relay::encode(const std::string& prefix, std::string_view message) {
  const size_t need =
      prefix.size() + bench::FloorEscapeBound(message.size()) + 3;
  if (batchCapacity - batchSize < need) {
    const size_t capacity = std::max(2 * batchCapacity, batchSize + need);
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (batchSize > 0) std::memcpy(bigger.get(), batch.get(), batchSize);
    batch = std::move(bigger);
    batchCapacity = capacity;
  }
  char* d = batch.get() + batchSize;
  std::memcpy(d, prefix.data(), prefix.size());
  d = bench::FloorEscape(d + prefix.size(), message.data(), message.size());
  std::memcpy(d, "}}\n", 3);
  batchSize = static_cast<size_t>(d + 3 - batch.get());
}

// Writes the batch to every client, one write each, and empties it.
void Relay::sendBatch() {
  if (batchSize == 0) return;
  const std::string_view bytes(batch.get(), batchSize);
  for (Client& c : clients) {
    if (!c.dead && !sendAll(c.fd.get(), bytes)) c.dead = true;
  }
  batchSize = 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto self = platform::MakePipe();
  if (!self.ok()) {
    std::fprintf(stderr, "%s\n", self.error().message().c_str());
    return 1;
  }
  // The handler must never block; a full pipe already holds a wake-up.
  ::fcntl(self->writeEnd.get(), F_SETFL, O_NONBLOCK);
  gSignalWrite = self->writeEnd.get();
  // No SA_RESTART: a blocked send returns EINTR and sees gTerminating.
  struct sigaction sa = {};
  sa.sa_handler = onTerminate;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  Relay relay;
  return relay.Run(argv[1], self->readEnd.get());
}
