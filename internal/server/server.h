// The control server: the helper's only door to its clients.
//
// It owns the Unix-domain stream socket at Options::socketPath, accepts any
// number of local connections, reads request lines from each, answers every
// line with exactly one response line (handlers.h), and turns every batch of
// messages the Manager reports into "log" notifications for every connected
// client admitted to them (all of them unless a client group is set).
//
// Threads, all owned by the Server and joined by Stop (or the destructor):
//   - the accept thread polls the listener and a wake pipe; it makes the
//     server's record of each new connection (ClientRecord: who connected,
//     their place under the limits) and starts its reader;
//   - one reader thread per connection, on a small stack, first opens the
//     connection's access (access/clients.h: whether the client sees the
//     engine's output, and with a signature requirement the greeting), adds
//     the connection to the outbox's client set when it sees the output,
//     then waits in poll for input (so the data its client takes in does
//     not wake it), reads lines and runs their requests one after another,
//     so a slow request or look-up holds up only its own connection;
//   - the outbox's writer thread (outbox.h) sends whatever a socket did not
//     take when its line was queued;
//   - with clients' code signatures checked, the output watch: every
//     kOutputRecheck it checks again the code of each client the engine's
//     output reaches by its signature (access/clients.h, RecheckOutput)
//     and takes those now refused out of the client set, for good. That
//     costs one signature check per such client per interval and nothing
//     per line.
// Responses and notifications go through the outbox, whole: the thread that
// queues them sends them itself when nothing is queued before them, and
// never waits on a socket; so lines never interleave and responses keep
// request order. A connection that
// does not read is dropped at its bound: a client that does not read holds
// up neither the engine's relays, nor other clients, nor Stop.
//
// Connections are bounded in all and per user (connection_limits.h). The
// accept thread checks the limits before it makes anything for a new
// connection; one over a limit gets the single line
// {"error":{"code":-32005,"message":"Too many connections"}} in one
// non-blocking send and is closed at once, without a reader and without
// anything it sent being read. A connection holds its place until its
// socket closes.
//
// Every daemon-log line a client other than root can cause (refusals,
// drops, credentials that cannot be read) goes through one limiter keyed by
// uid (log_limiter.h), which writes a few and reports the count of the rest.
//
// Each connection's peer credentials (uid, pid) are read once, at its
// accept, and every request on it is carried out for that client (who may
// "start" and "stop", and the audit lines: handlers.h). Credentials that
// cannot be read leave the client unknown (uid -1), with the line
// "Error reading client credentials: <the cause's text>"; a client that has
// gone by then (platform::IsClientGone) is closed without a word. Only a
// failure of the listener itself is logged and backs the accept thread off.
// Accepted connections are non-blocking (socket.h): readers wait in poll
// and take EAGAIN as "wait again". With a client
// group or a signature requirement set, the reader decides before its first
// line, once, whether the connection is admitted to the engine's output
// (access/clients.h); one that is not gets no notification and no "history",
// for as long as it stays connected.
//
// Notifications and history: the log fan-out (log_fanout.h) encodes every
// batch the Manager reports, has the outbox queue it for every admitted
// client, and enters it into a ring of the latest lines (history.h) in the
// same step, under its own lock. "history" is answered from that ring with
// LogFanout::RespondInOrder, so on the connection that asked, every
// notification before the answer is covered by it (or older) and every one
// after it is newer.
//
// Locks: the fan-out's orders the broadcasts and guards the history; the
// outbox's own (outbox.h) guard the client set and the queues.
// None is held while the Manager is called back into, and the Manager never
// holds its own lock while it calls the broadcast.
//
// New, Start and Stop are called from one thread (the daemon's main flow).
// The broadcast runs on whatever thread the Manager calls its callback from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/clients.h"
#include "internal/access/engines.h"
#include "internal/base/build_info.h"
#include "internal/base/error.h"
#include "internal/base/notification.h"
#include "internal/base/rwlock.h"
#include "internal/platform/fd.h"
#include "internal/platform/thread.h"
#include "internal/platform/wake_pipe.h"
#include "internal/process/manager.h"
#include "internal/protocol/protocol.h"
#include "internal/server/connection_limits.h"
#include "internal/server/handlers.h"
#include "internal/server/log_fanout.h"
#include "internal/server/log_limiter.h"
#include "internal/server/outbox.h"

namespace quorvel::server {

// The build's socket path (QUORVEL_SOCKET_PATH, build_info.h).
inline constexpr const char* kSocketPath = build::kSocketPath;
// Permission bits of the socket file, whatever the umask: any local user's
// client may connect.
inline constexpr unsigned kSocketMode = 0666;
// The listen queue holds at most this many connections not yet accepted
// (fewer where the system's own limit is lower). A new connection waits
// behind every one in the queue, and one user's connect-and-close loop
// keeps it full, so its depth is the wait every other client gets: 128,
// what a Mac's default kern.ipc.somaxconn gives, holds that to a few
// milliseconds where Linux's 4096 made it a tenth of a second. Clients
// retry a full queue (client/connect_retry.h).
inline constexpr int kListenBacklog = 128;
// Bytes asked of each read from a connection.
inline constexpr size_t kReadBufferBytes = 4096;
// A request line may hold at most this many bytes, its line feed included.
inline constexpr size_t kMaxLineBytes = protocol::kMaxRequestBytes;
// Pause after a failed accept: doubling from the first value up to the
// second, back to none after a success.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// How often the code of a client that receives the engine's output by its
// signature is checked again: its output stops within this of its code
// turning invalid or debugged, or another program taking its socket.
inline constexpr std::chrono::milliseconds kOutputRecheck{500};
// Stack of each reader thread. Reading, decoding (which never recurses with
// the nesting depth) and the handlers need far less than a default stack.
inline constexpr size_t kReaderStackBytes = 64 << 10;

struct Options {
  std::string socketPath = kSocketPath;
  // The client rules (access/rules.h): a group whose members (and root)
  // alone may "start" and "stop" and see the engine's output, empty for
  // none; and what clients' code signatures must satisfy, kOff for nothing.
  std::string clientGroup;
  access::SignaturePolicy signatures;
  // The engine rules, the same gate the Manager was made with (the entry
  // gives both the same one); null: the Manager's own approves.
  std::shared_ptr<const access::EngineRules> engines;
  // How often the output of a client admitted by its signature is checked
  // again (see the output watch above).
  std::chrono::milliseconds outputRecheck = kOutputRecheck;
  size_t maxLineBytes = kMaxLineBytes;
  size_t maxQueuedBytes = kMaxQueuedBytes;
  std::chrono::milliseconds acceptBackoffMin = kAcceptBackoffMin;
  std::chrono::milliseconds acceptBackoffMax = kAcceptBackoffMax;
  // Connections held at once: in all (Start lowers this to what the soft
  // open-file limit leaves room for), and per user other than root.
  size_t maxClients = kMaxClients;
  size_t maxClientsPerUser = kMaxClientsPerUser;
  // The limiter of the daemon-log lines clients cause (log_limiter.h).
  LogLimiterSettings logLimits;
};

class Server;

// A Server that holds manager (which must outlive it), with no clients, an
// unfired shutdown signal and no listener. Touches neither the file system
// nor the Manager.
std::unique_ptr<Server> New(process::Manager& manager, Options options = {});

class Server {
 public:
  Server(process::Manager& manager, Options options);
  // Stops the server if it has not been stopped (see Stop).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes whatever stands at the socket path, listens there, sets the
  // socket file's mode to 0666, starts the outbox's writer, registers the
  // log fan-out as the Manager's log batch callback, logs "Server listening
  // on <path>" and starts the accept thread. With a client group set it also
  // logs whom that admits, once: "Engine control limited to root and group
  // <group>", or, when no such group exists, "Client group <group> does not
  // resolve: only root may start or stop the engine". Errors, each followed
  // by ": " and the cause's text: "failed to remove existing socket",
  // "failed to listen on socket", "failed to set socket permissions" and,
  // when no thread can be made, "failed to start server threads". After a
  // failure nothing is left listening or registered. Call once.
  //
  // It also logs the connection limits it applies, the total lowered to
  // what the soft open-file limit leaves room for: "Accepting at most N
  // connections, M per user other than root".
  base::Error Start();

  // Fires `shutdown` and shuts the Manager's launches down (from then on
  // "start" is refused), stops the engine if it runs and waits for that, closes
  // the listener (removing the socket file), closes every connection and joins
  // every thread of the server. Returns nothing; failures inside are ignored.
  // Later calls do nothing.
  void Stop();

 private:
  // Start's parts: the listener, its wake pipe and the outbox (the socket
  // file removed again on failure); the socket file removed and the
  // listener closed; the fan-out registered as the Manager's log batch
  // callback.
  base::Error openListener();
  void closeListener();
  void registerLogCallback();
  void logClientGroup();
  void acceptConnections();
  struct ClientRecord;
  base::Error addConnection(platform::UniqueFd fd);
  void handleConnection(const std::shared_ptr<ClientRecord>& record);
  // Joins the readers that have ended (all: every reader, waiting for
  // each).
  void reapReaders(bool all) EXCLUDES(readersMu);
  // Shuts every connection's socket down; each reader then sees the end of
  // its stream and ends.
  void shutdownConnections() EXCLUDES(readersMu);
  void stopOnce();
  // The output watch's loop (see above).
  void watchOutput();

  process::Manager& processManager;
  const Options options;

  // Fired once, by Stop. Tested (never waited on) by the accept thread and
  // by "start".
  base::Notification shutdown;
  // Every daemon-log line a client causes goes through this (log_limiter.h):
  // the handlers' refusals, the connection limits', the outbox's drops and
  // the accept thread's own. Shared with the outbox and the limits, which
  // may outlive the Server; Stop writes its open counts.
  const std::shared_ptr<LogLimiter> peerLog;
  // Who may ask (access/clients.h); each reader opens its connection's
  // access with it.
  const access::ClientRules clientRules;
  const HandlerContext handlerContext;

  // Made by Start. Each connection keeps it alive while it holds a place.
  std::shared_ptr<ConnectionLimits> limits;

  // The client set, the outgoing queues and the writer (outbox.h). Shared
  // with the Manager's callback, which may still be running when the Server
  // is destroyed.
  std::shared_ptr<Outbox> outbox;
  // Made with the outbox. Broadcasts the Manager's batches, keeps the
  // history and answers "history" (log_fanout.h). Shared with the Manager's
  // callback.
  std::shared_ptr<LogFanout> fanout;
  // Connections from their accept until their reader ends ("details").
  std::atomic<int64_t> connected{0};

  // Set by Start before the accept thread exists, which then polls it;
  // closed (the socket file removed first) by Stop once that thread has been
  // joined. Otherwise touched only by the thread that calls Start and Stop.
  platform::UniqueFd listener;
  bool listening = false;
  platform::WakePipe acceptWake;
  platform::Thread acceptThread;

  // Reader threads, each with its connection (not kept alive by this: Stop
  // shuts down those still open). A reader that ends wakes the accept
  // thread, which joins those finished (platform::Thread::Finished).
  struct Reader {
    platform::Thread thread;
    std::weak_ptr<Connection> conn;
  };
  base::Mutex readersMu;
  std::vector<Reader> readers GUARDED_BY(readersMu);

  // The output watch: connections whose output their signature admitted,
  // each with its access, checked again every options.outputRecheck by
  // the watch thread, which takes those refused out of the client set.
  // Started by Start when clients' signatures are checked.
  struct Watched {
    std::weak_ptr<Connection> conn;
    std::shared_ptr<access::ClientAccess> access;
  };
  base::Mutex watchMu;
  std::vector<Watched> watched GUARDED_BY(watchMu);
  base::Notification watchStop;
  platform::Thread watchThread;

  std::once_flag stopped;
};

}  // namespace quorvel::server
