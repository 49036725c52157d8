// The request handlers of the control protocol.
//
// handleRequest gives one decoded Request to the handler of its method and
// yields exactly one Response, built by resultResponse or errorResponse with
// the request's id. Only the request path (requests.h) calls it: everyone
// else answers request lines through answerRequest. The handlers keep
// nothing between requests and reach the engine only through the Manager;
// they run on the reader thread of the connection whose line they answer,
// so handlers of different connections run at the same time.
//
// Who may do what is the access room's (internal/access/rules.h, where the
// rules are written out); the handlers ask it and answer with its words.
//
// Error answers, in the order "start" tests them:
//   -32003 "helper is shutting down"                 the server is stopping
//   -32004 "permission denied: uid <uid> is not allowed to control the
//          engine: <why>"                            the client rules
//   -32602 "Invalid params" (also for a "restart" other than "never" and
//          "on-failure") / "tarnixPath and configPath are required"
//   -32004 "permission denied: engine not allowed: <tarnixPath>: <why>"
//                                                    the engine rules
//   -32004 "permission denied: uid <uid> cannot read config: <configPath>",
//          "permission denied: config too large: <configPath>",
//          "permission denied: config on a process file system:
//          <configPath>"
//                                                    see Configs below
//   -32001 "tarnix is already running"               also when another
//                                                    "start" won the race
//   -32003 the Manager's Start error, unchanged
// <why> is the refusing rule in the access room's words (access/refusal.h).
// "stop" tests the client rules first (-32004, as for "start"), then
// answers "not_running" when no engine runs and no restart waits, and
// -32603 with the Manager's Stop error; a stop ends the restarts of the
// last "start" (a pending one is dropped, and answered "stopped").
// "history" answers -32004 "permission denied: uid <uid> is not allowed to
// read the engine's output: <why>" to a client the engine's output does
// not reach, and -32602 "Invalid params" when its params are neither
// missing, null nor an object, or when "after" is not a non-negative
// integer. "access" answers every client, refused or not, with what this
// connection may do and why (protocol::AccessResult). Any other method
// answers -32601 "Method not found: <method>". "start" and "history" read
// their params alike: -32602 "Invalid params" when they do not read as the
// method's record ("Failed to parse params" in the case, which a decoded
// request never reaches, that they do not turn back into JSON text).
//
// The client rules are asked before the params are read and before the
// Manager is asked anything, so a refused client learns nothing from the
// answer and changes nothing. A refusal by a rule other than the group's is
// logged as "Client check: <method> refused for uid <uid> (pid <pid>):
// <why>".
//
// Configs: in a build that restricts anything (a client group, a signature
// requirement, or an engine allow-list), a "start" from a client other
// than root has its config read with the client's own identity (its uid,
// group and supplementary groups as the kernel reported them at the
// connect), in a short-lived child (platform/read_as.h), at most
// kMaxConfigBytes within kConfigReadDeadline. The engine is launched on a
// private copy of exactly those bytes (process/config_copy.h); "details"
// and the audit line still show the path the client named. A config the
// client cannot read (or that cannot be read in time), one over the bound,
// and one on a file system that describes processes ("/proc/self/maps",
// which would be the helper's own) are refused, nothing runs, and the
// refusal is logged as the engine refusals are. Root's own "start", and
// every "start" in a build that restricts nothing, launch the engine on the
// path as named: there anyone may run anything as root, and the helper
// never opens the config.
//
// Engines: the engine rules (access/engines.h) approve the file a "start"
// runs, resolved once for the launch; each restart is approved again by
// the Manager through the same gate. A refusal is logged as
//   "Start refused for uid <uid> (pid <pid>): engine not allowed: <path>:
//   <why>"
// and a restart that is refused counts as a failed launch of the restarts.
//
// Audit: each "start" and "stop" that reaches the Manager's Start or Stop
// (that is, after every test that could refuse it) is written to the daemon
// log with the client's uid and pid, as
//   "Start requested by uid <uid> (pid <pid>): <engine> -c <config>"
//   "Stop requested by uid <uid> (pid <pid>)"
// with the two paths passed through base::EscapeForLog. Nothing else a
// client does is logged. The refusals go through the limiter of the lines
// clients cause (HandlerContext::peerLog): a client other than root gets a
// few of its lines written and the rest counted; the audit lines and root's
// refusals are always written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/access/clients.h"
#include "internal/access/engines.h"
#include "internal/base/log.h"
#include "internal/base/notification.h"
#include "internal/base/peer_log.h"
#include "internal/json/json.h"
#include "internal/platform/socket.h"
#include "internal/process/manager.h"
#include "internal/protocol/protocol.h"
#include "internal/server/history.h"

namespace quorvel::server {

// The bounds on reading a client's config (see Configs above).
inline constexpr size_t kMaxConfigBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kConfigReadDeadline{3000};

// What the handlers reach besides the request: the engine manager, the
// server's shutdown signal, who sent the request, and who may control the
// engine.
struct HandlerContext {
  process::Manager& manager;
  // Fired once the server begins to stop; "start" is refused from then on.
  // The server's Stop then also shuts the Manager's launches down
  // (Manager::Shutdown), so a "start" past this test either launches an
  // engine that Stop sees and stops, or gets the Manager's "helper is
  // shutting down".
  const base::Notification& shutdown;
  // The client at the other end of the connection, as taken at its accept.
  platform::PeerCredentials peer = {};
  // The rules clients are held to, and this connection's access under
  // them; null: no client rule (everyone may do everything). Both outlive
  // the context.
  const access::ClientRules* clientRules = nullptr;
  const access::ClientAccess* access = nullptr;
  // Where the line being answered began, in bytes of what the client sent
  // (the greeting rule).
  uint64_t lineOffset = 0;
  // The engine rules: the same gate the Manager was made with, which
  // approves the file each "start" runs; null approves through the
  // Manager's own.
  std::shared_ptr<const access::EngineRules> engines = {};
  // The number of connected clients, for "details"; unset counts none.
  std::function<int64_t()> clientCount = {};
  // The connection limits, for "access".
  int64_t maxClients = 0;
  int64_t maxClientsPerUser = 0;
  // Where the refusals of this client's requests are logged, the engine
  // check's included (log_limiter.h); null writes each. Outlives the
  // context.
  base::PeerLog* peerLog = nullptr;
};

// The answer to request: that of the handler of its method. history holds
// the retained log lines "history" answers from (null holds none); the
// request path hands them over only inside Reply::RespondInOrder, under the
// lock that guards them (log_fanout.h), and passes null for every other
// method.
protocol::Response handleRequest(const HandlerContext& ctx,
                                 const protocol::Request& request,
                                 const History* history);

// A Response holding the error (code, message) for id.
protocol::Response errorResponse(int64_t id, int64_t code, std::string message);

// A Response holding result, encoded now. Our results hold only integers,
// booleans and texts, which always encode; should one ever fail, the answer
// is -32603 with the reason, so the request still gets its one line.
template <class T>
protocol::Response resultResponse(int64_t id, const T& result) {
  auto text = json::Encode(result);
  if (!text.ok()) {
    return errorResponse(id, protocol::kInternalError,
                         "failed to encode result: " + text.error().message());
  }
  protocol::Response r;
  r.ID = id;
  r.Result = json::RawJSON{std::move(text.value())};
  return r;
}

// One message as a line: compact JSON and a line feed. On an encoding
// failure logs "Error marshaling response: <the cause's text>" and returns
// empty text, and nothing is to be written.
std::string encodeResponseLine(const protocol::Response& response);

}  // namespace quorvel::server
