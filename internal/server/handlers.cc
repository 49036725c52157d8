#include "internal/server/handlers.h"

#include <cinttypes>
#include <utility>

#include "internal/platform/files.h"
#include "internal/platform/signals.h"
#include "internal/platform/users.h"

namespace quorvel::server {

using protocol::Request;
using protocol::Response;

namespace {

Response shuttingDown(int64_t id) {
  return sendError(id, protocol::kStartFailed, "helper is shutting down");
}

Response permissionDenied(const HandlerContext& ctx, int64_t id) {
  return sendError(id, protocol::kPermissionDenied,
                   "permission denied: uid " + std::to_string(ctx.peer.uid) +
                       " is not allowed to control the engine");
}

}  // namespace

bool mayControlEngine(const HandlerContext& ctx) {
  if (ctx.clientGroup.empty()) return true;
  if (ctx.peer.uid == 0) return true;
  if (ctx.peer.uid < 0) return false;
  // Any failure to tell (no such group, a lookup error) refuses.
  auto member =
      platform::UserInGroup(ctx.peer.uid, std::string(ctx.clientGroup));
  return member.ok() && *member;
}

base::Result<std::string> allowedEngine(const HandlerContext& ctx,
                                        const std::string& tarnixPath) {
  if (ctx.enginePaths.empty()) return tarnixPath;
  // Resolved at each request: a package update may move what an entry
  // points to.
  auto wanted = platform::RealPath(tarnixPath);
  if (wanted.ok()) {
    for (const std::string& entry : ctx.enginePaths) {
      auto allowed = platform::RealPath(entry);
      if (allowed.ok() && *allowed == *wanted) return *allowed;
    }
  }
  return base::Error::Msg("engine not allowed: " + tarnixPath);
}

Response sendError(int64_t id, int64_t code, std::string message) {
  Response r;
  r.ID = id;
  r.Error = protocol::Error{code, std::move(message)};
  return r;
}

Response handleRequest(const HandlerContext& ctx, const Request& request) {
  // Exact byte comparison: letter case counts, nothing is trimmed.
  const std::string& m = request.Method;
  if (m == protocol::kMethodStart) return handleStart(ctx, request);
  if (m == protocol::kMethodStop) return handleStop(ctx, request);
  if (m == protocol::kMethodStatus) return handleStatus(ctx, request);
  if (m == protocol::kMethodVersion) return handleVersion(request);
  if (m == protocol::kMethodHistory) return handleHistory(ctx, request);
  if (m == protocol::kMethodDetails) return handleDetails(ctx, request);
  return sendError(request.ID, protocol::kMethodNotFound,
                   "Method not found: " + m);
}

Response handleStart(const HandlerContext& ctx, const Request& request) {
  const int64_t id = request.ID;
  if (ctx.shutdown.HasBeenNotified()) return shuttingDown(id);
  if (!mayControlEngine(ctx)) return permissionDenied(ctx, id);

  // The params go back to JSON text and are read as StartParams, so member
  // names match in any letter case and other members are ignored. Missing
  // params read as an empty record.
  protocol::StartParams params;
  if (request.Params.has_value()) {
    auto text = json::Encode(*request.Params);
    if (!text.ok()) {
      return sendError(id, protocol::kInvalidParams, "Failed to parse params");
    }
    if (!json::Decode(*text, params).ok()) {
      return sendError(id, protocol::kInvalidParams, "Invalid params");
    }
  }
  if (params.TarnixPath.empty() || params.ConfigPath.empty()) {
    return sendError(id, protocol::kInvalidParams,
                     "tarnixPath and configPath are required");
  }
  auto engine = allowedEngine(ctx, params.TarnixPath);
  if (!engine.ok()) {
    QLOG("Start refused for uid %" PRId64 " (pid %" PRId64 "): %s",
         ctx.peer.uid, ctx.peer.pid,
         base::EscapeForLog(engine.error().message()).c_str());
    return sendError(id, protocol::kPermissionDenied,
                     "permission denied: " + engine.error().message());
  }
  if (ctx.manager.IsRunning()) {
    return sendError(id, protocol::kAlreadyRunning,
                     "tarnix is already running");
  }
  QLOG("Start requested by uid %" PRId64 " (pid %" PRId64 "): %s -c %s",
       ctx.peer.uid, ctx.peer.pid, base::EscapeForLog(*engine).c_str(),
       base::EscapeForLog(params.ConfigPath).c_str());
  auto pid = ctx.manager.Start(*engine, params.ConfigPath);
  if (!pid.ok()) {
    return sendError(id, protocol::kStartFailed, pid.error().message());
  }
  return sendResult(id, protocol::StartResult{*pid, "running"});
}

Response handleStop(const HandlerContext& ctx, const Request& request) {
  if (!mayControlEngine(ctx)) return permissionDenied(ctx, request.ID);
  if (!ctx.manager.IsRunning()) {
    return sendResult(request.ID,
                      protocol::StopResult{{"status", "not_running"}});
  }
  QLOG("Stop requested by uid %" PRId64 " (pid %" PRId64 ")", ctx.peer.uid,
       ctx.peer.pid);
  if (base::Error err = ctx.manager.Stop(); !err.ok()) {
    return sendError(request.ID, protocol::kInternalError, err.message());
  }
  return sendResult(request.ID, protocol::StopResult{{"status", "stopped"}});
}

Response handleStatus(const HandlerContext& ctx, const Request& request) {
  process::EngineStatus s = ctx.manager.Status();
  return sendResult(request.ID,
                    protocol::StatusResult{s.running, s.pid, s.status});
}

Response handleVersion(const Request& request) {
  return sendResult(request.ID,
                    protocol::VersionResult{protocol::kHelperVersion,
                                            protocol::kProtocolVersion});
}

Response handleHistory(const HandlerContext& ctx, const Request& request) {
  const int64_t id = request.ID;
  // Read back as HistoryParams, like "start"'s params: any letter case,
  // other members ignored, missing or null params asking for everything.
  protocol::HistoryParams params;
  if (request.Params.has_value()) {
    auto text = json::Encode(*request.Params);
    if (!text.ok() || !json::Decode(*text, params).ok() || params.After < 0) {
      return sendError(id, protocol::kInvalidParams, "Invalid params");
    }
  }
  protocol::HistoryResult result;
  if (ctx.history != nullptr) result.Lines = ctx.history->After(params.After);
  return sendResult(id, result);
}

Response handleDetails(const HandlerContext& ctx, const Request& request) {
  process::EngineDetails d = ctx.manager.Details();
  protocol::DetailsResult r;
  r.Running = d.status.running;
  r.PID = d.status.pid;
  r.Status = d.status.status;
  r.TarnixPath = d.enginePath;
  r.ConfigPath = d.configPath;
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
    r.LastExit = last;
  }
  return sendResult(request.ID, r);
}

Response answerLine(const HandlerContext& ctx, std::string_view line) {
  Request request;
  if (!json::Decode(line, request).ok()) {
    return sendError(0, protocol::kInvalidRequest, "Invalid JSON");
  }
  return handleRequest(ctx, request);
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

std::string respondToLine(const HandlerContext& ctx, std::string_view line) {
  return encodeResponseLine(answerLine(ctx, line));
}

}  // namespace quorvel::server
