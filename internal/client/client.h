// Client: one handle on the helper's control socket, as an application
// uses it: requests with a time limit each, and the engine's output line by
// line, every line exactly once, across reconnects.
//
// Owns one connection at a time and one reader thread per connection. The
// reader frames and reads every line the helper sends: an answer goes to the
// request waiting for it (matched by id, so notifications may come between),
// and while following, each "log" notification becomes an Event in a queue
// that Next() hands out. The queue is bounded: past maxQueued bytes the
// reader stops reading (unless a request waits for its answer), so a caller
// that stops taking lines leaves them in the socket, and the helper drops the
// connection at its own bound; a reconnect then reports the lines lost.
//
// Threads: a Client is used by one thread at a time (calls on it are not
// made from two threads at once); the reader thread is its own business.
// ReadyFd() may be polled from any thread. Destruction stops and joins the
// reader. No call raises SIGPIPE, and every descriptor is close-on-exec.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/rwlock.h"
#include "internal/base/thread_annotations.h"
#include "internal/client/follower.h"
#include "internal/client/incoming.h"
#include "internal/platform/fd.h"
#include "internal/platform/thread.h"
#include "internal/platform/wake_pipe.h"
#include "internal/protocol/protocol.h"

namespace quorvel::client {

// How a call ended.
enum class Code {
  kOk,
  kTimeout,      // nothing within the time given
  kGap,          // Next: lines were lost before the next one (the event)
  kPlain,        // Follow: the helper keeps no history; following plainly
  kHelperError,  // the helper answered with an error
  kConnection,   // not connected, or the connection was lost
  kProtocol,     // the helper sent what is not the protocol
  kArgument,     // a bad argument
  kSystem,       // a system call failed
};

// The outcome of a request.
struct Outcome {
  Code code = Code::kOk;
  // The answer line as it came, when one came (kOk, kHelperError, and
  // kProtocol for an answer that does not read).
  std::string response;
  // kOk: the result, as JSON text.
  std::string result;
  // kHelperError: the helper's code and message. Otherwise, for a failure,
  // why in Message and, for kConnection and kSystem, the errno in Code (0
  // when the helper closed the connection).
  protocol::Error error;
  // Follow and Reconnect: how many events at the head of what Next() hands
  // out next came from the "history" answer (for kPlain: were read before
  // the answer).
  size_t lines = 0;
};

struct Options {
  // Copy each notification line into its Event's `raw`.
  bool keepRaw = false;
  // The longest line taken from the helper; a longer one ends the
  // connection (kProtocol).
  size_t maxLine = kMaxLine;
  // Message bytes queued for Next() before the reader stops reading.
  size_t maxQueued = 8u << 20;
};

// How long Open and Reconnect wait for a listener whose queue is full.
inline constexpr std::chrono::milliseconds kConnectWait{5000};

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  // A client of the socket at path, connected when it can be: on kOk; on
  // kConnection the client exists unconnected (Reconnect connects it) and
  // the outcome says why. Nothing but memory stops a client from existing.
  static std::unique_ptr<Client> Open(const std::string& path,
                                      const Options& options, Outcome* out);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends {"id":N,"method":method,"params":params} (params left out when
  // empty; otherwise any JSON text, sent compacted) and waits up to timeout
  // for its answer. Notifications that arrive meanwhile are kept for Next().
  Outcome Call(std::string_view method, std::string_view paramsJson,
               std::chrono::milliseconds timeout);

  // Follows the engine's output after seq `after` (0: every retained line):
  // asks for the history and waits for its answer. Its lines, then every
  // notification after it, come out of Next() in order. Against a helper
  // without "history", kPlain: the notifications come unnumbered. On
  // kTimeout the follow goes on once the answer comes.
  Outcome Follow(int64_t after, std::chrono::milliseconds timeout);

  // The next event, waiting up to timeout: kOk for a line, kGap for a gap
  // (both fill *out), kTimeout, or once every queued event was handed out
  // after the connection was lost, kConnection or kProtocol (the outcome of
  // LastLoss() says why) until Reconnect.
  Code Next(std::chrono::milliseconds timeout, Event* out);

  // Connects again (trying until timeout while nobody listens), and when
  // following, resumes after the last seq handed on; a helper that is not
  // the one before (another process answers) or whose numbering began again
  // shows as a kGap event.
  Outcome Reconnect(std::chrono::milliseconds timeout);

  // Readable while Next() would return at once. Never changes.
  int ReadyFd() const { return ready.readFd(); }

  // The last seq handed on to the caller or resumed after.
  int64_t LastSeq() const EXCLUDES(mu);

  // Why the connection was lost, or why there is none.
  Outcome LastLoss() const EXCLUDES(mu);

 private:
  // One connection: its socket, the pipe that stops its reader, the reader,
  // and who answers on it.
  struct Link {
    platform::UniqueFd sock;
    platform::WakePipe stop;
    platform::Thread reader;
    int64_t peerPid = -1;
  };
  // A request waiting for its answer.
  struct Pending {
    bool done = false;
    bool history = false;  // the follow's "history" request
    Outcome outcome;
  };

  Client(std::string path, const Options& options, platform::WakePipe ready);

  // Connects; while nobody listens, tries again until deadline when
  // waitForListener.
  Outcome connect(Clock::time_point deadline, bool waitForListener)
      EXCLUDES(mu);
  void disconnect() EXCLUDES(mu);
  void readLoop(int sock, int stop);
  // Takes in the lines of one read; false when the stream cannot go on.
  bool takeLines(int sock) EXCLUDES(mu);
  void applyLine(LineKind kind, Incoming& in, std::string_view line,
                 int64_t nowMs) REQUIRES(mu);
  void applyHistory(std::shared_ptr<Pending> waiter, const Incoming& in,
                    std::string_view line) REQUIRES(mu);
  void queueEvents() REQUIRES(mu);
  void lose(Code code, std::string why, int errnum) EXCLUDES(mu);
  void signalReadyLocked() REQUIRES(mu);
  // Sends one request line; under sendMu so that lines never interleave.
  base::Error sendLine(int sock, const std::string& line,
                       Clock::time_point deadline) EXCLUDES(sendMu);
  // Registers a request, sends it and waits for its answer.
  Outcome request(const std::string& method, const std::string& params,
                  bool history, Clock::time_point deadline) EXCLUDES(mu);
  void waitLocked(Clock::time_point deadline) REQUIRES(mu);

  const std::string path;
  const Options options;
  // Readable while Next() would return at once.
  const platform::WakePipe ready;

  // The connection, replaced only by the caller's thread (connect and
  // disconnect) while no reader runs; the reader reads its socket.
  std::unique_ptr<Link> link;
  // Who answered on the last connection, -1 when unknown.
  int64_t lastPeerPid = -1;
  // Only the reader thread touches these (a new reader starts afresh).
  LineFramer framer;
  std::vector<Incoming> decoded;
  std::vector<LineKind> kinds;
  std::vector<std::string_view> lines;
  std::vector<Event> scratch;
  // A "history" request the reader has to send once it lets go of mu.
  std::string resend;

  base::Mutex sendMu;

  mutable base::Mutex mu;
  std::condition_variable wake;  // on mu: answers, events, loss, room
  Follower follower GUARDED_BY(mu);
  // Whether the caller follows (kept across a loss, so Reconnect resumes).
  bool following GUARDED_BY(mu) = false;
  int64_t nextId GUARDED_BY(mu) = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending GUARDED_BY(mu);
  std::deque<Event> queue GUARDED_BY(mu);
  // The last seq Next() handed to the caller (the follower's LastSeq() runs
  // ahead of it by what is queued), or the one Follow resumed after.
  int64_t handedSeq GUARDED_BY(mu) = 0;
  size_t queuedBytes GUARDED_BY(mu) = 0;
  bool readySignalled GUARDED_BY(mu) = false;
  // The reader waits for room in the queue.
  bool readerPaused GUARDED_BY(mu) = false;
  // The connection is gone (or never was): why.
  bool lost GUARDED_BY(mu) = true;
  Outcome loss GUARDED_BY(mu);
  // The reader is to stop.
  bool stopping GUARDED_BY(mu) = false;
  // The helper refused the connection: its line, for every request.
  std::optional<Outcome> refusal GUARDED_BY(mu);
};

}  // namespace quorvel::client
