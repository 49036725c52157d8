#include "internal/server/handlers.h"

#include <cerrno>
#include <cinttypes>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/read_as.h"
#include "internal/platform/signals.h"
#include "internal/platform/users.h"
#include "internal/server/requests.h"

namespace quorvel::server {

using protocol::Request;
using protocol::Response;

namespace {

Response shuttingDown(int64_t id) {
  return errorResponse(id, protocol::kStartFailed, "helper is shutting down");
}

// "permission denied: uid N is not allowed to <what>: <why>".
Response permissionDenied(const HandlerContext& ctx, int64_t id,
                          const access::Refusal& why,
                          std::string_view what = "control the engine") {
  std::string message = "permission denied: uid " +
                        std::to_string(ctx.peer.uid) + " is not allowed to ";
  message += what;
  message += ": ";
  message += access::Words(access::WithMembershipNow(why, ctx.peer));
  return errorResponse(id, protocol::kPermissionDenied, std::move(message));
}

bool isGroupRule(access::Rule rule) {
  return rule == access::Rule::kNotInGroup ||
         rule == access::Rule::kGroupUnknown ||
         rule == access::Rule::kUnknownUser;
}

// Whether the client of ctx may "start" and "stop": asked at each request,
// so a change of membership, or of the process at the other end, counts at
// once. A refusal by a rule other than the group's is logged.
access::Decision mayControlEngine(const HandlerContext& ctx,
                                  std::string_view method) {
  if (ctx.access == nullptr) return access::Decision::Admit();
  access::Decision d = ctx.access->Control(ctx.lineOffset);
  if (!d.admitted() && !isGroupRule(d.why().rule)) {
    QLOG_PEER(ctx.peerLog, ctx.peer.uid,
              "Client check: %.*s refused for uid %" PRId64 " (pid %" PRId64
              "): %s",
              static_cast<int>(method.size()), method.data(), ctx.peer.uid,
              ctx.peer.pid, base::EscapeForLog(access::Words(d.why())).c_str());
  }
  return d;
}

// Whether the engine's output reaches the client of ctx, now.
access::Decision receivesOutput(const HandlerContext& ctx) {
  if (ctx.access == nullptr) return access::Decision::Admit();
  return ctx.access->Output();
}

// Refuses a "start" for reason, logged with the client's uid and pid.
Response refuseStart(const HandlerContext& ctx, int64_t id,
                     const std::string& reason) {
  QLOG_PEER(ctx.peerLog, ctx.peer.uid,
            "Start refused for uid %" PRId64 " (pid %" PRId64 "): %s",
            ctx.peer.uid, ctx.peer.pid, base::EscapeForLog(reason).c_str());
  return errorResponse(id, protocol::kPermissionDenied,
                       "permission denied: " + reason);
}

// Whether the build restricts anything: who may ask (a group, a code
// signature) or what may run (an engine allow-list, an engine signature).
// Then a client other than root has its config read as itself (see Configs
// in the header): were it read as root, the engine would read, and may
// quote, what the client could not.
bool restrictsAnything(const HandlerContext& ctx) {
  return (ctx.clientRules != nullptr && ctx.clientRules->restricts()) ||
         (ctx.engines != nullptr && ctx.engines->restricts());
}

// The bytes of the config at path as the client of ctx reads them, or the
// refusal's reason (see Configs in the header). A client whose identity the
// kernel did not tell in full cannot read anything.
base::Result<std::string> readConfigAsClient(const HandlerContext& ctx,
                                             const std::string& path) {
  const platform::PeerCredentials& peer = ctx.peer;
  base::Error refused = base::Error::Msg("uid " + std::to_string(peer.uid) +
                                         " cannot read config: " + path);
  if (peer.uid <= 0 || peer.gid < 0 ||
      peer.groupsFrom == platform::PeerCredentials::GroupsFrom::kUnknown) {
    return refused;
  }
  const platform::Identity who{static_cast<uid_t>(peer.uid),
                               static_cast<gid_t>(peer.gid), peer.groups};
  auto bytes =
      platform::ReadFileAs(path, who, kMaxConfigBytes, kConfigReadDeadline);
  if (bytes.ok()) return bytes;
  if (bytes.error().code() == EFBIG) {
    return base::Error::Msg("config too large: " + path);
  }
  if (bytes.error().code() == EXDEV) {
    return base::Error::Msg("config on a process file system: " + path);
  }
  return refused;
}

// The request's params read as the record P: turned back into JSON text and
// decoded as P, so member names match in any letter case and other members
// are ignored. Missing (or null) params read as an empty record. The
// error's text is the -32602 message.
template <class P>
base::Result<P> readParams(const Request& request) {
  P params;
  if (!request.Params.has_value()) return params;
  auto text = json::Encode(*request.Params);
  if (!text.ok()) return base::Error::Msg("Failed to parse params");
  if (!json::Decode(*text, params).ok()) {
    return base::Error::Msg("Invalid params");
  }
  return params;
}

Response alreadyRunning(int64_t id) {
  return errorResponse(id, protocol::kAlreadyRunning,
                       "tarnix is already running");
}

Response handleStart(const HandlerContext& ctx, const Request& request) {
  const int64_t id = request.ID;
  if (ctx.shutdown.HasBeenNotified()) return shuttingDown(id);
  if (access::Decision d = mayControlEngine(ctx, protocol::kMethodStart);
      !d.admitted()) {
    return permissionDenied(ctx, id, d.why());
  }

  auto read = readParams<protocol::StartParams>(request);
  if (!read.ok()) {
    return errorResponse(id, protocol::kInvalidParams, read.error().message());
  }
  const protocol::StartParams& params = *read;
  process::RestartOptions restart;
  if (params.Restart == protocol::kRestartOnFailure) {
    restart.policy = process::RestartPolicy::kOnFailure;
  } else if (params.Restart.has_value() &&
             *params.Restart != protocol::kRestartNever) {
    return errorResponse(id, protocol::kInvalidParams, "Invalid params");
  }
  if (params.TarnixPath.empty() || params.ConfigPath.empty()) {
    return errorResponse(id, protocol::kInvalidParams,
                         "tarnixPath and configPath are required");
  }
  // The file this launch runs, resolved once, here.
  auto engine = ctx.engines ? ctx.engines->Approve(params.TarnixPath)
                            : ctx.manager.Approve(params.TarnixPath);
  if (!engine.ok()) return refuseStart(ctx, id, engine.error().message());
  std::optional<std::string> privateConfig;
  if (ctx.peer.uid != 0 && restrictsAnything(ctx)) {
    auto bytes = readConfigAsClient(ctx, params.ConfigPath);
    if (!bytes.ok()) return refuseStart(ctx, id, bytes.error().message());
    privateConfig = std::move(bytes.value());
  }
  if (ctx.manager.IsRunning()) return alreadyRunning(id);
  QLOG("Start requested by uid %" PRId64 " (pid %" PRId64
       "): %s run --disable-color -c %s",
       ctx.peer.uid, ctx.peer.pid, base::EscapeForLog(engine->file()).c_str(),
       base::EscapeForLog(params.ConfigPath).c_str());
  auto pid = ctx.manager.Start(*engine, params.ConfigPath,
                               std::move(privateConfig), restart);
  if (!pid.ok()) {
    // Another "start" launched one since the test above.
    if (process::IsAlreadyRunning(pid.error())) return alreadyRunning(id);
    // The engine rules refused what would have run.
    if (pid.error().IsDenied()) {
      return refuseStart(ctx, id, pid.error().message());
    }
    return errorResponse(id, protocol::kStartFailed, pid.error().message());
  }
  return resultResponse(id,
                        protocol::StartResult{*pid, protocol::kStatusRunning});
}

Response handleStop(const HandlerContext& ctx, const Request& request) {
  if (access::Decision d = mayControlEngine(ctx, protocol::kMethodStop);
      !d.admitted()) {
    return permissionDenied(ctx, request.ID, d.why());
  }
  // A restart that waits is something to stop too.
  if (!ctx.manager.IsRunning() && !ctx.manager.RestartPending()) {
    return resultResponse(request.ID,
                          protocol::StopResult{protocol::kStatusNotRunning});
  }
  QLOG("Stop requested by uid %" PRId64 " (pid %" PRId64 ")", ctx.peer.uid,
       ctx.peer.pid);
  if (base::Error err = ctx.manager.Stop(); !err.ok()) {
    return errorResponse(request.ID, protocol::kInternalError, err.message());
  }
  return resultResponse(request.ID,
                        protocol::StopResult{protocol::kStatusStopped});
}

Response handleStatus(const HandlerContext& ctx, const Request& request) {
  process::EngineStatus s = ctx.manager.Status();
  return resultResponse(
      request.ID, protocol::StatusResult{s.running, s.pid,
                                         s.running ? protocol::kStatusRunning
                                                   : protocol::kStatusStopped});
}

Response handleVersion(const Request& request) {
  return resultResponse(request.ID,
                        protocol::VersionResult{protocol::kHelperVersion,
                                                protocol::kProtocolVersion,
                                                protocol::kHelperBuild});
}

Response handleHistory(const HandlerContext& ctx, const Request& request,
                       const History* history) {
  const int64_t id = request.ID;
  if (access::Decision d = receivesOutput(ctx); !d.admitted()) {
    return permissionDenied(ctx, id, d.why(), "read the engine's output");
  }
  // Missing or null params ask for everything.
  auto params = readParams<protocol::HistoryParams>(request);
  if (!params.ok()) {
    return errorResponse(id, protocol::kInvalidParams,
                         params.error().message());
  }
  if (params->After < 0) {
    return errorResponse(id, protocol::kInvalidParams, "Invalid params");
  }
  protocol::HistoryResult result;
  if (history != nullptr) result.Lines = history->After(params->After);
  return resultResponse(id, result);
}

Response handleDetails(const HandlerContext& ctx, const Request& request) {
  process::EngineDetails d = ctx.manager.Details();
  protocol::DetailsResult r;
  r.Running = d.status.running;
  r.PID = d.status.pid;
  r.Status = r.Running ? protocol::kStatusRunning : protocol::kStatusStopped;
  if (receivesOutput(ctx).admitted()) {
    r.TarnixPath = d.enginePath;
    r.ConfigPath = d.configPath;
  }
  r.StartedAt = d.startedAt;
  r.Clients = ctx.clientCount ? ctx.clientCount() : 0;
  if (d.lastExit.has_value()) {
    const process::ExitRecord& e = *d.lastExit;
    protocol::LastExit last;
    last.PID = e.pid;
    if (e.exitCode.has_value()) last.ExitCode = *e.exitCode;
    if (e.signal.has_value()) {
      last.Signal = platform::SignalConstantName(*e.signal);
    }
    last.StopRequested = e.stopRequested;
    last.EndedAt = e.endedAt;
    last.GroupLeft = e.groupLeft > 0 ? e.groupLeft : 0;
    if (e.groupLeft > 0 && e.groupEndedBy.has_value()) {
      last.GroupEndedBy = platform::SignalConstantName(*e.groupEndedBy);
    }
    r.LastExit = last;
  }
  if (d.restart.has_value()) {
    const process::RestartDetails& rd = *d.restart;
    protocol::RestartDetails out;
    if (rd.policy == process::RestartPolicy::kNever) {
      out.Policy = protocol::kRestartNever;
    } else {
      out.Policy = protocol::kRestartOnFailure;
      out.Attempt = rd.attempt;
      out.MaxAttempts = rd.maxAttempts;
      out.NextAt = rd.nextAt;
      out.GaveUp = rd.gaveUp;
    }
    r.Restart = out;
  }
  return resultResponse(request.ID, r);
}

// What this connection may do and why, and the kinds of rule the build
// applies. Open to every client, refused or not, before the greeting too.
Response handleAccess(const HandlerContext& ctx, const Request& request) {
  protocol::AccessResult r;
  r.UID = ctx.peer.uid;
  r.PID = ctx.peer.pid;
  const access::Decision output = receivesOutput(ctx);
  const access::Decision control = ctx.access
                                       ? ctx.access->Control(ctx.lineOffset)
                                       : access::Decision::Admit();
  if (ctx.access != nullptr) r.Team = ctx.access->team();
  r.ReceivesOutput = output.admitted();
  if (!output.admitted()) {
    r.OutputRefusal =
        access::Words(access::WithMembershipNow(output.why(), ctx.peer));
  }
  r.MayControl = control.admitted();
  if (!control.admitted()) {
    r.ControlRefusal =
        access::Words(access::WithMembershipNow(control.why(), ctx.peer));
  }
  r.Rules.Signatures = protocol::kSignaturesOff;
  if (ctx.clientRules != nullptr) {
    r.Rules.Group = ctx.clientRules->group();
    const access::SignaturePolicy& p = ctx.clientRules->signatures();
    if (p.mode != access::SignaturePolicy::Mode::kOff) {
      r.Rules.Signatures = p.byTeam ? protocol::kSignaturesTeam
                                    : protocol::kSignaturesRequirement;
      if (p.byTeam) r.Rules.SigningTeam = p.team;
    }
  }
  r.Rules.EnginesLimited = ctx.engines != nullptr && ctx.engines->limited();
  r.Rules.MaxClients = ctx.maxClients;
  r.Rules.MaxClientsPerUser = ctx.maxClientsPerUser;
  return resultResponse(request.ID, r);
}

}  // namespace

Response handleRequest(const HandlerContext& ctx, const Request& request,
                       const History* history) {
  // What the engine check logs while carrying out this request is this
  // client's.
  base::PeerLogScope scope(ctx.peerLog, ctx.peer.uid);
  // Exact byte comparison: letter case counts, nothing is trimmed.
  const std::string& m = request.Method;
  if (m == protocol::kMethodStart) return handleStart(ctx, request);
  if (m == protocol::kMethodStop) return handleStop(ctx, request);
  if (m == protocol::kMethodStatus) return handleStatus(ctx, request);
  if (m == protocol::kMethodVersion) return handleVersion(request);
  if (m == protocol::kMethodHistory)
    return handleHistory(ctx, request, history);
  if (m == protocol::kMethodDetails) return handleDetails(ctx, request);
  if (m == protocol::kMethodAccess) return handleAccess(ctx, request);
  return errorResponse(request.ID, protocol::kMethodNotFound,
                       "Method not found: " + cutEcho(m, kMaxMethodEchoBytes));
}

Response errorResponse(int64_t id, int64_t code, std::string message) {
  Response r;
  r.ID = id;
  r.Error = protocol::Error{code, std::move(message)};
  return r;
}

std::string encodeResponseLine(const Response& response) {
  std::string line;
  if (base::Error err = json::AppendTo(line, response); !err.ok()) {
    QLOG("Error marshaling response: %s", err.message().c_str());
    return {};
  }
  line += '\n';
  return line;
}

}  // namespace quorvel::server
