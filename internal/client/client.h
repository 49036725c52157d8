// Client: one handle on the helper's control socket, as an application
// uses it: requests with a time limit each, and the engine's output line by
// line, every line exactly once, across reconnects.
//
// Everything happens on the caller's thread, in the call that needs it: the
// socket is read, its bytes framed into lines and each line read there; an
// answer goes to the request waiting for it (matched by id, so
// notifications may come between), and while following each "log"
// notification becomes an Event that Next() hands out, numbered by the
// follower. So a line costs the caller one read of it and no hand-off
// between threads. Notifications read while a request waits for its answer
// are kept for Next().
//
// ReadyFd() is readable while Next() would return at once. The caller's
// side knows what it holds; for what the socket holds while the caller is
// away, one watcher thread per connection polls the socket (it never reads
// it) once the caller has found nothing left, and makes ReadyFd() readable
// when bytes or the end come. A caller that stops taking lines leaves them
// in the socket, and the helper drops the connection at its own bound; a
// reconnect then reports the lines lost.
//
// Threads: a Client is used by one thread at a time (calls on it are not
// made from two threads at once); the watcher is its own business.
// ReadyFd() may be polled from any thread. Destruction stops and joins the
// watcher. No call raises SIGPIPE, and every descriptor is close-on-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/build_info.h"
#include "internal/base/line_framer.h"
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
  // Before the first "start" or "stop" of a connection, make sure the helper
  // has read who is at this end (protocol.h, kMethodGreeting): its greeting
  // or an answer has come, else a "version" request is answered first. A
  // helper that checks code signatures refuses those sent before. On by
  // default in builds whose helper checks them (QUORVEL_CLIENT_REQUIREMENT
  // other than "off"); elsewhere no request is added.
  bool awaitGreeting = std::string_view(build::kClientRequirement) != "off";
};

// How long Open waits for a listener whose queue is full, or on a Mac may
// be (XNU refuses a full queue as it refuses a socket nobody listens on:
// see connect_retry.h).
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

  // Readable while Next() would return at once. Never changes. Keeping it
  // so costs a little at the end of each batch of lines, so it is kept from
  // the first time it is asked for; a caller that only blocks in Next()
  // never pays for it.
  int ReadyFd();

  // The last seq handed on to the caller or resumed after.
  int64_t LastSeq() const;

  // Why the connection was lost, or why there is none.
  Outcome LastLoss() const;

 private:
  // One connection: its socket, the pipe that stops its watcher, the
  // watcher, and who answers on it.
  struct Link {
    platform::UniqueFd sock;
    platform::WakePipe stop;
    platform::Thread watcher;
    int64_t peerPid = -1;
  };
  // A request waiting for its answer.
  struct Pending {
    bool done = false;
    bool history = false;  // the follow's "history" request
    Outcome outcome;
  };
  // What reading the socket found.
  enum class Fill { kBytes, kEnded, kTimeout };

  Client(std::string path, const Options& options, platform::WakePipe ready);

  // Connects; while nobody listens, tries again until deadline when
  // waitForListener.
  Outcome connect(Clock::time_point deadline, bool waitForListener)
      EXCLUDES(mu);
  void disconnect() EXCLUDES(mu);
  void watchLoop(int sock, int stop) EXCLUDES(mu);

  // Reads what the socket has into the framer, waiting for it until
  // deadline; at its end, sets why.
  Fill fill(Clock::time_point deadline);
  // Reads one complete line, if the framer holds one, and applies it.
  // direct: where a line to hand out next goes, when none is queued before
  // it (otherwise it is queued). Returns whether a line was read; sets
  // *handed when *direct was filled.
  bool readLine(Event* direct, bool* handed);
  void applyHistory(int64_t id, const Incoming& in, std::string_view line);
  // The stream is over (its last bytes read, or broken off): every waiting
  // request fails, and Next() says why once its events are handed out.
  void finishStream(Outcome why) EXCLUDES(mu);
  // Reads until done() or the deadline or the end of the stream.
  template <class Done>
  void pump(Clock::time_point deadline, Done done);
  // Leaves ReadyFd() readable when Next() has something, quiet (and the
  // watcher watching) when it has nothing.
  void settleReady() EXCLUDES(mu);
  bool holds();
  void signalReadyLocked() REQUIRES(mu);
  base::Error sendLine(int sock, const std::string& line,
                       Clock::time_point deadline);
  // Registers a request, sends it and waits for its answer.
  Outcome request(const std::string& method, const std::string& params,
                  bool history, Clock::time_point deadline);
  void noteHanded(const Event& e);

  const std::string path;
  const Options options;
  // Readable while Next() would return at once: while the socket or the
  // caller's side holds something, or the stream has ended.
  const platform::WakePipe ready;

  // The caller's thread only. The connection (replaced only while no
  // watcher runs) and who answered on the last one (-1: unknown).
  std::unique_ptr<Link> link;
  int64_t lastPeerPid = -1;
  base::LineFramer framer;
  std::unique_ptr<char[]> chunk;  // what each read fills
  int64_t readAtMs = 0;           // when the last read returned
  Incoming incoming;
  Follower follower;
  // Whether the caller follows (kept across a loss, so Reconnect resumes).
  bool following = false;
  // The helper has read who is at this end of the connection: it sent the
  // greeting, or answered a request. "start" and "stop" wait for that
  // (protocol.h, kMethodGreeting).
  bool heard = false;
  int64_t nextId = 1;
  std::map<int64_t, Pending> pending;
  // Events read but not yet handed out, in order.
  EventQueue events;
  // The last seq Next() handed out (the follower's runs ahead of it by what
  // is queued), or the one Follow resumed after.
  int64_t handedSeq = 0;
  // ReadyFd() was asked for: keep it exact.
  bool readyWanted = false;
  // The stream of the connection is over and every line of it was read:
  // why, and the helper's refusal line when it sent one.
  bool ended = true;
  Outcome endedWhy;
  std::optional<Outcome> refusal;

  mutable base::Mutex mu;
  base::CondVar wake{&mu};  // armed or stopping changed
  // The watcher is to poll the socket: ReadyFd() is quiet and the caller
  // away.
  bool armed GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool readySignalled GUARDED_BY(mu) = false;
};

}  // namespace quorvel::client
