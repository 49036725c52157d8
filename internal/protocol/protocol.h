// The control protocol: the records that cross the control socket.
//
// Every message is one compact JSON object followed by a line feed. Clients
// send requests; the helper answers each request line with exactly one
// response line and sends every client a "log" notification, unasked, for
// each line of engine output and each notice of the engine manager. A client
// tells a notification from a response by its "method" member.
//
// Plain data only: the records carry their JSON keys and omission rules
// (jsonFields) and nothing else. Members are written in field order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/build_info.h"
#include "internal/json/json.h"

namespace quorvel::protocol {

// Reported by the "version" method and shown in the start-up banner: the
// project's version (build_info.h).
inline constexpr const char* kHelperVersion = build::kVersion;
// The "build" member of the "version" result: this build's identity
// (build_info.h), which begins with kHelperVersion.
inline constexpr const char* kHelperBuild = build::kBuild;
inline constexpr int64_t kProtocolVersion = 1;

// The longest request line the helper takes, its line feed included. A
// longer one is answered with kInvalidRequest "Request line too long", with
// no id, and the connection is closed.
inline constexpr size_t kMaxRequestBytes = 1 << 20;

// Error codes.
inline constexpr int64_t kInvalidRequest = -32600;  // "Invalid JSON"
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
// The helper could not carry the request out: a "stop" whose Stop failed
// (its message is the Manager's error), or a result that did not encode.
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kAlreadyRunning = -32001;
inline constexpr int64_t kStartFailed = -32003;
// "permission denied: ...": with a client group set, a "start" or "stop"
// from a client outside it, a "history" from a client not admitted to the
// engine's output, a "start" whose config the client cannot read (or that
// is too large); with an engine allow-list, a "start" of another engine.
inline constexpr int64_t kPermissionDenied = -32004;
// "Too many connections": sent, with no id, as the only line of a connection
// the helper refuses because its user, or everyone, holds too many; the
// connection is then closed.
inline constexpr int64_t kTooManyConnections = -32005;

// Method names.
inline constexpr char kMethodStart[] = "start";
inline constexpr char kMethodStop[] = "stop";
inline constexpr char kMethodStatus[] = "status";
inline constexpr char kMethodVersion[] = "version";
inline constexpr char kMethodLog[] = "log";
inline constexpr char kMethodHistory[] = "history";
inline constexpr char kMethodDetails[] = "details";
inline constexpr char kMethodAccess[] = "access";
// The greeting: a notification without params, the first line of every
// connection to a helper that checks its clients' code signatures. It tells
// the client that the helper has taken note of who is at the other end;
// "start" and "stop" sent before the client read it are refused. A helper
// that checks nothing sends none, so a client waits for it or for the
// answer to any earlier request, whichever comes first.
inline constexpr char kMethodGreeting[] = "greeting";
inline constexpr char kGreetingLine[] = "{\"method\":\"greeting\"}\n";

// Client to helper. The helper reads a request as Request: Params keeps
// whatever JSON value was sent, and JSON null and a missing member both read
// as nothing. A client may write its params as a record instead
// (RequestWith<StartParams>), so that their members go out in field order;
// a record is always written, a nothing is left out.
template <class P>
struct RequestWith {
  int64_t ID = 0;
  std::string Method;
  P Params{};

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("id", &RequestWith::ID),
        json::Member("method", &RequestWith::Method),
        json::Member("params", &RequestWith::Params, json::kOmitEmpty));
  }
};
using Request = RequestWith<std::optional<json::Value>>;

struct Error {
  int64_t Code = 0;
  std::string Message;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("code", &Error::Code),
                           json::Member("message", &Error::Message));
  }
};

// Helper to client, one per request line. Exactly one of Result and Error
// is set. Result holds the result already encoded, so a response can carry
// any record; it is never the JSON null.
struct Response {
  int64_t ID = 0;
  std::optional<json::RawJSON> Result;
  std::optional<protocol::Error> Error;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("id", &Response::ID, json::kOmitEmpty),
        json::Member("result", &Response::Result, json::kOmitEmpty),
        json::Member("error", &Response::Error, json::kOmitEmpty));
  }
};

// Restart policies of "start": whether the helper launches an engine that
// fails again.
inline constexpr char kRestartNever[] = "never";
inline constexpr char kRestartOnFailure[] = "on-failure";

// Params of "start". Restart is one of the policies above; nothing (missing
// or null) means kRestartNever.
struct StartParams {
  std::string TarnixPath;
  std::string ConfigPath;
  std::optional<std::string> Restart;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("tarnixPath", &StartParams::TarnixPath),
        json::Member("configPath", &StartParams::ConfigPath),
        json::Member("restart", &StartParams::Restart, json::kOmitEmpty));
  }
};

// The "status" member of the results: an engine runs ("start", "status",
// "details"), none runs ("status", "details", and "stop" once it has
// stopped one), none ran ("stop").
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusStopped[] = "stopped";
inline constexpr char kStatusNotRunning[] = "not_running";

// Result of "start": Status is always kStatusRunning.
struct StartResult {
  int64_t PID = 0;
  std::string Status;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("pid", &StartResult::PID),
                           json::Member("status", &StartResult::Status));
  }
};

// Result of "stop": kStatusStopped, or kStatusNotRunning when nothing ran
// and no restart waited.
struct StopResult {
  std::string Status;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("status", &StopResult::Status));
  }
};

// Result of "status": Status is kStatusRunning or kStatusStopped, as
// Running says.
struct StatusResult {
  bool Running = false;
  int64_t PID = 0;
  std::string Status;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("running", &StatusResult::Running),
        json::Member("pid", &StatusResult::PID, json::kOmitEmpty),
        json::Member("status", &StatusResult::Status));
  }
};

// Result of "version". Build is the helper's build identity
// (build::kBuild): Version, then "+" and what tells two builds of it apart
// when that is known. The helper always writes it; a helper older than the
// member leaves it out, which reads as empty text.
struct VersionResult {
  std::string Version;
  int64_t Protocol = 0;
  std::string Build;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("version", &VersionResult::Version),
        json::Member("protocol", &VersionResult::Protocol),
        json::Member("build", &VersionResult::Build, json::kOmitEmpty));
  }
};

// Params of "history", optional: only the lines numbered above After are
// wanted (0, or no params: every retained line). After must be a
// non-negative integer.
struct HistoryParams {
  int64_t After = 0;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("after", &HistoryParams::After));
  }
};

// One retained log line: its sequence number (1 for the first line since the
// helper started, +1 per line), when the helper took it in (Unix
// milliseconds), and the level and message of its notification.
struct HistoryLine {
  int64_t Seq = 0;
  int64_t Time = 0;
  std::string Level;
  std::string Message;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("seq", &HistoryLine::Seq),
                           json::Member("time", &HistoryLine::Time),
                           json::Member("level", &HistoryLine::Level),
                           json::Member("message", &HistoryLine::Message));
  }
};

// Result of "history": the retained lines, oldest first; an empty list when
// there are none.
struct HistoryResult {
  std::vector<HistoryLine> Lines;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("lines", &HistoryResult::Lines));
  }
};

// How the last engine ended: ExitCode when it exited, Signal (its
// conventional name, "SIGKILL") when a signal ended it. StopRequested tells
// whether a "stop" request or the helper's shutdown ended it; EndedAt is in
// Unix seconds. GroupLeft counts the processes of its group that were still
// there when it ended and that the helper then ended too (left out when
// none), GroupEndedBy the signal after which the last of them had gone
// ("SIGTERM", or "SIGKILL" after the grace; left out when some were still
// there even then).
struct LastExit {
  int64_t PID = 0;
  std::optional<int64_t> ExitCode;
  std::string Signal;
  bool StopRequested = false;
  int64_t EndedAt = 0;
  int64_t GroupLeft = 0;
  std::string GroupEndedBy;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("pid", &LastExit::PID),
        json::Member("exitCode", &LastExit::ExitCode, json::kOmitEmpty),
        json::Member("signal", &LastExit::Signal, json::kOmitEmpty),
        json::Member("stopRequested", &LastExit::StopRequested),
        json::Member("endedAt", &LastExit::EndedAt),
        json::Member("groupLeft", &LastExit::GroupLeft, json::kOmitEmpty),
        json::Member("groupEndedBy", &LastExit::GroupEndedBy,
                     json::kOmitEmpty));
  }
};

// The restarts asked for by the last "start" that launched an engine, in
// "details". Policy alone for kRestartNever; for kRestartOnFailure also the
// failures in a row so far (Attempt, 0 before the first), MaxAttempts, and
// either NextAt (Unix seconds) while a restart waits or GaveUp once the
// helper has given up.
struct RestartDetails {
  std::string Policy;
  std::optional<int64_t> Attempt;
  std::optional<int64_t> MaxAttempts;
  int64_t NextAt = 0;
  bool GaveUp = false;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("policy", &RestartDetails::Policy),
        json::Member("attempt", &RestartDetails::Attempt, json::kOmitEmpty),
        json::Member("maxAttempts", &RestartDetails::MaxAttempts,
                     json::kOmitEmpty),
        json::Member("nextAt", &RestartDetails::NextAt, json::kOmitEmpty),
        json::Member("gaveUp", &RestartDetails::GaveUp, json::kOmitEmpty));
  }
};

// Result of "details": the three members of "status"; while an engine runs,
// its two paths and its start (Unix seconds); the number of connected
// clients; once an engine has ended since the helper started, how the last
// one ended; and once a "start" has launched one, its restarts.
struct DetailsResult {
  bool Running = false;
  int64_t PID = 0;
  std::string Status;
  std::string TarnixPath;
  std::string ConfigPath;
  int64_t StartedAt = 0;
  int64_t Clients = 0;
  std::optional<protocol::LastExit> LastExit;
  std::optional<protocol::RestartDetails> Restart;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("running", &DetailsResult::Running),
        json::Member("pid", &DetailsResult::PID, json::kOmitEmpty),
        json::Member("status", &DetailsResult::Status),
        json::Member("tarnixPath", &DetailsResult::TarnixPath,
                     json::kOmitEmpty),
        json::Member("configPath", &DetailsResult::ConfigPath,
                     json::kOmitEmpty),
        json::Member("startedAt", &DetailsResult::StartedAt, json::kOmitEmpty),
        json::Member("clients", &DetailsResult::Clients),
        json::Member("lastExit", &DetailsResult::LastExit, json::kOmitEmpty),
        json::Member("restart", &DetailsResult::Restart, json::kOmitEmpty));
  }
};

// The kinds of rule a build applies, in "access": the client group (left
// out when none), the code signatures ("off", "team" or "requirement"),
// the helper's own team when they are "team" and it has one, whether
// "start" runs only the engines of a list, and the connection limits.
struct AccessRules {
  std::string Group;
  std::string Signatures;
  std::string SigningTeam;
  bool EnginesLimited = false;
  int64_t MaxClients = 0;
  int64_t MaxClientsPerUser = 0;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("group", &AccessRules::Group, json::kOmitEmpty),
        json::Member("signatures", &AccessRules::Signatures),
        json::Member("signingTeam", &AccessRules::SigningTeam,
                     json::kOmitEmpty),
        json::Member("enginesLimited", &AccessRules::EnginesLimited),
        json::Member("maxClients", &AccessRules::MaxClients),
        json::Member("maxClientsPerUser", &AccessRules::MaxClientsPerUser));
  }
};

inline constexpr char kSignaturesOff[] = "off";
inline constexpr char kSignaturesTeam[] = "team";
inline constexpr char kSignaturesRequirement[] = "requirement";

// Result of "access": what this connection may do and why. Who the helper
// takes the client to be (uid and pid from the connect, the signing team
// it saw, left out when none), whether the engine's output reaches it and
// whether it may "start" and "stop", each refusal's words (left out when
// admitted), and the rules.
struct AccessResult {
  int64_t UID = 0;
  int64_t PID = 0;
  std::string Team;
  bool ReceivesOutput = false;
  std::string OutputRefusal;
  bool MayControl = false;
  std::string ControlRefusal;
  AccessRules Rules;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::Member("uid", &AccessResult::UID),
        json::Member("pid", &AccessResult::PID),
        json::Member("team", &AccessResult::Team, json::kOmitEmpty),
        json::Member("receivesOutput", &AccessResult::ReceivesOutput),
        json::Member("outputRefusal", &AccessResult::OutputRefusal,
                     json::kOmitEmpty),
        json::Member("mayControl", &AccessResult::MayControl),
        json::Member("controlRefusal", &AccessResult::ControlRefusal,
                     json::kOmitEmpty),
        json::Member("rules", &AccessResult::Rules));
  }
};

struct LogParams {
  std::string Level;  // "info", "error" or "warn"
  std::string Message;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("level", &LogParams::Level),
                           json::Member("message", &LogParams::Message));
  }
};

// Helper to every client, unasked. Method is always "log".
struct LogNotification {
  std::string Method;
  LogParams Params;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("method", &LogNotification::Method),
                           json::Member("params", &LogNotification::Params));
  }
};

}  // namespace quorvel::protocol
