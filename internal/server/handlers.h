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
// Error answers, in the order "start" tests them:
//   -32003 "helper is shutting down"                 the server is stopping
//   -32004 "permission denied: uid <uid> is not allowed to control the
//          engine"                                   see Access below
//   -32602 "Invalid params" (also for a "restart" other than "never" and
//          "on-failure") / "tarnixPath and configPath are required"
//   -32004 "permission denied: engine not allowed: <tarnixPath>"
//                                                    see Engines below
//   -32004 "permission denied: uid <uid> cannot read config: <configPath>",
//          "permission denied: config too large: <configPath>",
//          "permission denied: config on a process file system:
//          <configPath>"
//                                                    see Configs below
//   -32001 "tarnix is already running"
//   -32003 the Manager's Start error, unchanged
// "stop" tests access first (-32004), then answers "not_running" when no
// engine runs and no restart waits, and -32603 with the Manager's Stop
// error; a stop ends the restarts of the last "start" (a pending one is
// dropped, and answered "stopped"). "history" answers
// -32004 "permission denied: uid <uid> is not allowed to read the engine's
// output" to a client that is not admitted (see Output below), and -32602
// "Invalid params" when its params are neither missing, null nor an
// object, or when "after" is not a non-negative integer. Any other method
// answers -32601 "Method not found: <method>". "start" and "history" read
// their params alike: -32602 "Invalid params" when they do not read as the
// method's record ("Failed to parse params" in the case, which a decoded
// request never reaches, that they do not turn back into JSON text).
//
// Access, in the words the manual page and the README repeat: with a client
// group or a code-signature requirement set (admission.h), only root and
// the clients admitted may use "start" and "stop", and only they, as they
// were when they connected, get "history" and the notifications; "status",
// "version" and "details" stay open to everyone ("details" without the
// engine's paths). Every refusal answers -32004 "permission denied: uid
// <uid> is not allowed to control the engine" (or "... to read the
// engine's output" for "history"); the signature check's refusals are
// logged as "Client check: <method> refused for uid <uid> (pid <pid>):
// <why>". With neither, every client may do everything.
//
// Membership is the group as primary or supplementary group, as the user
// and group databases say at the moment of the request for "start" and
// "stop" (at the connect for the output, see Output below); a client whose
// user the server could not tell (uid -1) is no member. The signature is
// checked again at each "start" and "stop" as well. The
// test comes before the params are read and before the Manager is asked
// anything, so a refused client learns nothing from the answer and changes
// nothing. A group that does not exist admits root alone.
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
// Output: with a client group or a signature requirement set, the engine's
// output (the "log" notifications, "history") and its paths (tarnixPath and
// configPath in "details") go only to clients admitted by the same test,
// taken once when the client connected (ClientAdmission::output);
// "details" leaves the two paths out for the others. With neither every
// client is admitted.
//
// Engines: with no engine allow-list set, "start" runs whatever executable
// the client names. With one, it runs only a file of that list: tarnixPath
// and each entry are resolved (symbolic links, "." and "..", as realpath
// does) and compared, and the resolved file is what is launched, so a link
// changed after the test cannot change what runs. Any other path is refused,
// nothing runs, and the refusal is logged as
//   "Start refused for uid <uid> (pid <pid>): engine not allowed: <path>"
// With a signature requirement, the engine must satisfy it too
// (signing/engine_check.h): the resolved file is checked first, then the
// engine, spawned stopped, is checked before it runs; either refusal is the
// same -32004 "permission denied: engine not allowed: <path>", logged alike
// (with the reason on a line of its own, "Engine check: <path>: <why>").
// This holds for root's "start" too.
// A "start" that asked for restarts ("restart":"on-failure") has each
// restart pass the same tests again, on the path the client named; a
// restart they refuse counts as a failed launch of the restarts.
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

#include "internal/base/log.h"
#include "internal/base/notification.h"
#include "internal/base/peer_log.h"
#include "internal/json/json.h"
#include "internal/platform/socket.h"
#include "internal/process/manager.h"
#include "internal/protocol/protocol.h"
#include "internal/server/admission.h"
#include "internal/server/history.h"
#include "internal/signing/engine_check.h"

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
  // Who may "start" and "stop" on this connection, and whether anyone is
  // restricted at all (see Access above); null admits everyone. Refers to
  // the connection's admission, which outlives the context.
  const ClientAdmission* admission = nullptr;
  // Where the line being answered began, in bytes of what the client sent
  // (the admission's greeting rule).
  uint64_t lineOffset = 0;
  // When not empty, the only engines "start" may run (see Engines above).
  // Refers to a list that outlives the context.
  std::span<const std::string> enginePaths = {};
  // With a signature requirement, the engine check (signing/engine_check.h)
  // every "start" and restart passes: the resolved file first; the launch
  // checks what runs. Null checks nothing.
  std::shared_ptr<const signing::EngineCheck> engineCheck = {};
  // The number of connected clients, for "details"; unset counts none.
  std::function<int64_t()> clientCount = {};
  // Whether the client may see the engine's output and paths (see Output
  // above): decided at its accept, like the notifications it receives.
  bool admitted = true;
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
