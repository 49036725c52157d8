// quorvelctl: drive and watch quorvel-helper from a terminal.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvelctl/doctor.h"
#include "internal/base/build_info.h"
#include "internal/base/log.h"
#include "internal/client/client.h"
#include "internal/client/connect_retry.h"
#include "internal/json/json.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "internal/platform/users.h"
#include "internal/protocol/protocol.h"

namespace {

using namespace quorvel;

// Text that came from the helper (a client's paths, the engine's lines, an
// error's wording) as quorvelctl prints it: control characters, bytes that
// are not UTF-8 and the backslash escaped as base::EscapeForLog does, so
// that whoever named a file or wrote an engine line cannot move the cursor,
// rewrite lines or retitle the window of the one who reads it, on a
// terminal or in a file piped to one later. --json prints the helper's
// lines as they came instead.
std::string shown(std::string_view text) { return base::EscapeForLog(text); }

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopped = 3;
constexpr int kExitUnreachable = 4;

// What each exit status means, as --help lists them.
struct ExitMeaning {
  int status;
  const char* meaning;
};
constexpr ExitMeaning kExitMeanings[] = {
    {kExitOk, "success"},
    {kExitErrorAnswer,
     "the helper answered with an error; doctor: a check failed"},
    {kExitUsage, "bad command line"},
    {kExitStopped, "status: no engine is running"},
    {kExitUnreachable,
     "the helper cannot be reached (not running, busy, or no access)"},
};

std::string exitHelp() {
  std::string text = "Exit status:\n";
  for (const ExitMeaning& e : kExitMeanings) {
    text += "  " + std::to_string(e.status) + "  " + e.meaning + "\n";
  }
  return text;
}

// How long a command waits for the helper's answer: a stop may take the
// helper's whole SIGTERM-then-SIGKILL deadline, and more on a loaded
// machine; a helper that says nothing for this long is as good as gone.
constexpr std::chrono::seconds kAnswerWait{60};

// One request: its method and its params as JSON text (empty: none).
struct Request {
  const char* method;
  std::string params;
};

Request plainRequest(const char* method) { return {method, {}}; }

struct Options {
  std::string socketPath = QUORVEL_SOCKET_PATH;
  bool rawJson = false;
};

// The library's client of the socket, keeping every notification line as
// it came for --json.
std::unique_ptr<client::Client> connectTo(const Options& o,
                                          client::Outcome* out) {
  client::Options co;
  co.keepRaw = o.rawJson;
  return client::Client::Open(o.socketPath, co, out);
}

base::Error asError(const client::Outcome& out) {
  return base::Error::Msg(out.error.Message, static_cast<int>(out.error.Code));
}

// Says why the helper could not be reached. "Busy" only where the system
// tells a full queue apart (Linux's EAGAIN): a Mac refuses a full queue as
// it refuses a socket nobody listens on, so there it is either.
int unreachable(const Options& o, const base::Error& err) {
  const std::string shownPath = shown(o.socketPath);
  const char* path = shownPath.c_str();
  const long long waited =
      std::chrono::duration_cast<std::chrono::seconds>(client::kConnectWait)
          .count();
  switch (client::ListenerOf(err.code(), platform::kThisSystem,
                             platform::IsSocketPath(o.socketPath))) {
    case client::Listener::kAbsent:
      std::fprintf(stderr,
                   "quorvelctl: the helper is not running (no one at %s)\n",
                   path);
      break;
    case client::Listener::kBusy:
      std::fprintf(stderr,
                   "quorvelctl: the helper at %s is busy: it took no new "
                   "connection in %lld s\n",
                   path, waited);
      break;
    case client::Listener::kBusyOrAbsent:
      std::fprintf(stderr,
                   "quorvelctl: the helper at %s took no connection in %lld "
                   "s: it is busy, or not running and its socket was left "
                   "behind\n",
                   path, waited);
      break;
    case client::Listener::kOther:
      std::fprintf(stderr, "quorvelctl: cannot reach the helper at %s: %s\n",
                   path, shown(err.message()).c_str());
      break;
  }
  return kExitUnreachable;
}

// The answer to one request: the line as it came, read as a Response, and
// its result read as R once it is known that the answer is no error.
template <typename R>
struct Answer {
  std::string line;
  protocol::Response response;
  R result{};
  base::Error unreadable;  // set when the line or the result does not read

  // Whether the helper does not know the method: a helper older than it.
  bool unknownMethod() const {
    return unreadable.ok() && response.Error &&
           response.Error->Code == protocol::kMethodNotFound;
  }
};

// Reads the answer a request got into *answer. Returns an exit status,
// having said why, when there is no answer to read.
template <typename R>
std::optional<int> takeAnswer(const Options& o, const client::Outcome& out,
                              Answer<R>* answer) {
  if (out.response.empty()) return unreachable(o, asError(out));
  answer->line = out.response;
  answer->unreadable = json::Decode(answer->line, answer->response);
  if (answer->unreadable.ok() && !answer->response.Error &&
      answer->response.Result) {
    answer->unreadable =
        json::Decode(answer->response.Result->text, answer->result);
  }
  return std::nullopt;
}

// For an answer that holds no result: says what it holds instead (the
// helper's error only when sayError) and returns the exit status.
template <typename R>
std::optional<int> refusal(const Answer<R>& a, bool sayError) {
  const protocol::Response& r = a.response;
  if (!a.unreadable.ok()) {
    std::fprintf(stderr, "quorvelctl: unreadable answer: %s\n",
                 shown(a.unreadable.message()).c_str());
  } else if (r.Error) {
    if (sayError) {
      std::fprintf(stderr, "quorvelctl: error %lld: %s\n",
                   static_cast<long long>(r.Error->Code),
                   shown(r.Error->Message).c_str());
    }
  } else if (!r.Result) {
    std::fprintf(stderr, "quorvelctl: answer without a result\n");
  } else {
    return std::nullopt;
  }
  return kExitErrorAnswer;
}

using ErrorSink = std::function<void(const protocol::Error&)>;

// Sends one request and prints the answer; returns the exit status. When
// the helper does not know the method (-32601, a helper older than the
// method) and ifUnknown is set, returns what ifUnknown does instead, having
// printed nothing. Any other error answer goes to afterError when set, once
// it is printed (not with --json).
template <typename R>
int call(const Options& o, const Request& req,
         const std::function<int(const R&)>& show,
         const std::function<int()>& ifUnknown = {},
         const ErrorSink& afterError = {}) {
  client::Outcome opened;
  auto c = connectTo(o, &opened);
  if (opened.code != client::Code::kOk) return unreachable(o, asError(opened));
  Answer<R> answer;
  if (auto rc = takeAnswer(o, c->Call(req.method, req.params, kAnswerWait),
                           &answer)) {
    return *rc;
  }
  if (ifUnknown && answer.unknownMethod()) return ifUnknown();
  if (o.rawJson) std::printf("%s\n", answer.line.c_str());
  if (auto rc = refusal(answer, !o.rawJson)) {
    if (afterError && !o.rawJson && answer.unreadable.ok() &&
        answer.response.Error) {
      afterError(*answer.response.Error);
    }
    return *rc;
  }
  return show(answer.result);
}

// The group whose members (and root) this build's helper lets start and
// stop the engine: the helper's own build setting. Empty when it lets
// everyone.
constexpr char kClientGroup[] = QUORVEL_CLIENT_GROUP;

// After the helper refused "start" or "stop": when the refusal is a
// permission one (-32004), this build names a client group, and the caller
// is neither root nor, by the user and group databases, a member of it,
// says who may and how an administrator grants it. A member refused all
// the same (an engine not on the helper's list, a config it cannot read)
// learns nothing from it, and a build without a group cannot know which
// group a helper built otherwise wants: both get no more than the helper's
// message. In a build whose helper checks code signatures, a refused
// caller other than root is told that the program, not the user, was
// refused, and that sudo always works.
void suggestClientGroup(const protocol::Error& e) {
  const std::string group = kClientGroup;
  if (e.Code != protocol::kPermissionDenied) return;
  const uid_t uid = geteuid();
  if (uid == 0) return;
  // A build whose helper checks code signatures: this program was refused
  // as a program, whoever runs it.
  if (std::string_view(build::kClientRequirement) != "off" &&
      e.Message.ends_with("is not allowed to control the engine")) {
    std::fprintf(stderr,
                 "quorvelctl: the helper lets only root and programs signed "
                 "by its developer start and stop the engine; run this with "
                 "sudo, or a quorvelctl signed by that developer\n");
    return;
  }
  if (group.empty()) return;
  auto member = platform::UserInGroup(uid, group);
  if (member.ok() && *member) return;
  auto name = platform::UserName(uid);
  const std::string user = name.ok() && !name->empty() ? *name : "USER";
  // Printed as it is, to be copied: the group is this build's and the name
  // the user database's, shown to that user alone (never to root).
  std::fprintf(stderr,
               "quorvelctl: only root and members of group %s may start and "
               "stop the engine; an administrator adds you with: %s (then "
               "log in again)\n",
               group.c_str(), platform::AddToGroupCommand(user, group).c_str());
}

// A Unix time in milliseconds as local time, "2026/12/16 19:55:16.123".
std::string localTimeMs(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  char text[32] = "";
  if (localtime_r(&secs, &tm) != nullptr) {
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  }
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>(ms % 1000));
  return out;
}

// A Unix time in seconds as local time: "19:55:16" when it is today,
// "2026/12/16 19:55:16" otherwise.
std::string localTime(int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  const time_t now = time(nullptr);
  struct tm tm {
  }, today{};
  if (localtime_r(&t, &tm) == nullptr || localtime_r(&now, &today) == nullptr) {
    return std::to_string(secs);
  }
  const bool sameDay =
      tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday;
  char text[32];
  std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y/%m/%d %H:%M:%S",
                &tm);
  return text;
}

// One notification as `logs` shows it: "[info] demo engine: tick".
std::string describeEvent(const client::Event& e) {
  return "[" + shown(e.level) + "] " + shown(e.message);
}

// Prints one notification as `logs` shows them.
void printNotification(const Options& o, const client::Event& e) {
  if (o.rawJson) {
    std::printf("%s\n", e.raw.c_str());
  } else {
    std::printf("%s\n", describeEvent(e).c_str());
  }
  std::fflush(stdout);
}

// Prints the `count` retained lines at the head of c's events, each with
// its local time: only the last `last` of them when last is not negative.
void printHistory(client::Client& c, size_t count, int64_t last) {
  size_t skip = 0;
  if (last >= 0 && static_cast<uint64_t>(last) < count) {
    skip = count - static_cast<size_t>(last);
  }
  client::Event e;
  for (size_t i = 0; i < count; i++) {
    if (c.Next(std::chrono::milliseconds(0), &e) != client::Code::kOk) break;
    if (i < skip) continue;
    std::printf("%s %s\n", localTimeMs(e.timeMs).c_str(),
                describeEvent(e).c_str());
  }
}

// Prints every notification that arrives until the helper closes the
// connection.
int follow(const Options& o, client::Client& c) {
  client::Event e;
  for (;;) {
    const client::Code code = c.Next(std::chrono::hours(24), &e);
    if (code == client::Code::kTimeout) continue;
    if (code != client::Code::kOk) {
      std::fprintf(stderr, "quorvelctl: the helper closed the connection\n");
      return kExitUnreachable;
    }
    printNotification(o, e);
  }
}

struct LogsOptions {
  bool follow = true;
  int64_t last = -1;  // print only this many retained lines; -1: all
};

// `logs`: the lines the helper retained, then (unless told not to) every
// notification that follows. The helper answers "history" at an exact place
// among the notifications on this connection: those read before the answer
// are among its lines or older, those after it are newer. So dropping the
// ones read before the answer shows every line exactly once.
int logs(const Options& o, const LogsOptions& lo) {
  client::Outcome opened;
  auto c = connectTo(o, &opened);
  if (opened.code != client::Code::kOk) return unreachable(o, asError(opened));
  const client::Outcome followed = c->Follow(0, kAnswerWait);
  Answer<protocol::HistoryResult> answer;
  if (auto rc = takeAnswer(o, followed, &answer)) return *rc;
  if (followed.code == client::Code::kPlain) {
    // A helper older than "history": nothing retained to show, so follow
    // as before, starting with what arrived while we asked (the events at
    // the head of the queue).
    if (!lo.follow) {
      std::fprintf(stderr, "quorvelctl: this helper keeps no history\n");
      return kExitErrorAnswer;
    }
  } else if (auto rc = refusal(answer, /*sayError=*/true)) {
    return *rc;
  } else if (o.rawJson) {
    std::printf("%s\n", answer.line.c_str());
    // The retained lines are in the answer just printed.
    client::Event e;
    for (size_t i = 0; i < followed.lines; i++) {
      (void)c->Next(std::chrono::milliseconds(0), &e);
    }
  } else {
    printHistory(*c, followed.lines, lo.last);
  }
  std::fflush(stdout);
  if (!lo.follow) return kExitOk;
  return follow(o, *c);
}

// `status` as older helpers answer it: running or stopped, and the pid.
int plainStatus(const Options& o) {
  return call<protocol::StatusResult>(
      o, plainRequest(protocol::kMethodStatus),
      [&](const protocol::StatusResult& r) {
        if (!o.rawJson) {
          if (r.Running) {
            std::printf("running (pid %lld)\n", static_cast<long long>(r.PID));
          } else {
            std::printf("stopped\n");
          }
        }
        return r.Running ? kExitOk : kExitStopped;
      });
}

// How an engine ended, as `status` says it: "pid 4088 ended by SIGTERM
// after a stop request, 19:55:16", with what was left of its group ("pid
// 4088 ended by SIGKILL, and 1 more process of its group, ended by SIGTERM,
// 19:55:16").
std::string describeExit(const protocol::LastExit& e) {
  std::string how = "pid " + std::to_string(e.PID);
  if (e.ExitCode.has_value()) {
    how += " exited with status " + std::to_string(*e.ExitCode);
  } else if (!e.Signal.empty()) {
    how += " ended by " + shown(e.Signal);
  } else {
    how += " ended";
  }
  if (e.StopRequested) how += " after a stop request";
  if (e.GroupLeft > 0) {
    how += ", and " + std::to_string(e.GroupLeft) +
           (e.GroupLeft == 1 ? " more process" : " more processes") +
           " of its group, ";
    how += e.GroupEndedBy.empty() ? "not all of them ended"
                                  : "ended by " + shown(e.GroupEndedBy);
  }
  return how + ", " + localTime(e.EndedAt);
}

// What `status` says of the restarts of the last start, if anything: the
// pending restart ("restarting in 3 s, attempt 2 of 5") or the give-up. The
// helper's delays count awake time, so after a sleep nextAt may have
// passed while the restart still waits: that is "restarting now".
std::optional<std::string> describeRestart(const protocol::RestartDetails& r) {
  const std::string of = std::to_string(r.Attempt.value_or(0)) + " of " +
                         std::to_string(r.MaxAttempts.value_or(0));
  if (r.NextAt != 0) {
    const int64_t in = r.NextAt - time(nullptr);
    if (in <= 0) return "restarting now, attempt " + of;
    return "restarting in " + std::to_string(in) + " s, attempt " + of;
  }
  if (r.GaveUp) {
    return "not restarting: it failed " +
           std::to_string(r.Attempt.value_or(0)) + " times in a row";
  }
  return std::nullopt;
}

// `status`: one line on the engine now, one on how the last one ended, and
// one on a pending restart or the give-up.
int status(const Options& o) {
  return call<protocol::DetailsResult>(
      o, plainRequest(protocol::kMethodDetails),
      [&](const protocol::DetailsResult& r) {
        if (!o.rawJson) {
          const std::string clients =
              std::to_string(r.Clients) +
              (r.Clients == 1 ? " client connected" : " clients connected");
          if (r.Running && r.TarnixPath.empty()) {
            // A helper that shows the engine's paths only to its group.
            std::printf("running (pid %lld) since %s; %s\n",
                        static_cast<long long>(r.PID),
                        localTime(r.StartedAt).c_str(), clients.c_str());
          } else if (r.Running) {
            std::printf(
                "running (pid %lld) since %s: %s run --disable-color -c %s; "
                "%s\n",
                static_cast<long long>(r.PID), localTime(r.StartedAt).c_str(),
                shown(r.TarnixPath).c_str(), shown(r.ConfigPath).c_str(),
                clients.c_str());
          } else {
            std::printf("stopped; %s\n", clients.c_str());
          }
          if (r.LastExit.has_value()) {
            std::printf("last run: %s\n", describeExit(*r.LastExit).c_str());
          }
          if (r.Restart.has_value()) {
            if (auto line = describeRestart(*r.Restart)) {
              std::printf("%s\n", line->c_str());
            }
          }
        }
        return r.Running ? kExitOk : kExitStopped;
      },
      [&] { return plainStatus(o); });
}

std::string absolute(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

// `version`: the helper's version and protocol, and its build when it says
// (a helper older than the "build" member does not).
int version(const Options& o) {
  return call<protocol::VersionResult>(
      o, plainRequest(protocol::kMethodVersion),
      [&](const protocol::VersionResult& r) {
        if (!o.rawJson) {
          const std::string build =
              r.Build.empty() ? "" : ", build " + shown(r.Build);
          std::printf("quorvel-helper %s (protocol %lld%s)\n",
                      shown(r.Version).c_str(),
                      static_cast<long long>(r.Protocol), build.c_str());
        }
        return kExitOk;
      });
}

// `start`: the engine and config, named by absolute paths, and the restart
// policy when one is given (none: the helper's default, "never").
int start(const Options& o, const std::string& engine,
          const std::string& config, const std::string& restart) {
  protocol::StartParams params;
  params.TarnixPath = absolute(engine);
  params.ConfigPath = absolute(config);
  if (!restart.empty()) params.Restart = restart;
  base::Result<std::string> text = json::Encode(params);
  if (!text.ok()) {
    std::fprintf(stderr, "quorvelctl: %s\n",
                 shown(text.error().message()).c_str());
    return kExitUsage;
  }
  return call<protocol::StartResult>(
      o, Request{protocol::kMethodStart, std::move(*text)},
      [&](const protocol::StartResult& r) {
        if (!o.rawJson) {
          std::printf("started (pid %lld)\n", static_cast<long long>(r.PID));
        }
        return kExitOk;
      },
      {}, suggestClientGroup);
}

// `stop`: stopped, or not running in the first place.
int stop(const Options& o) {
  return call<protocol::StopResult>(
      o, plainRequest(protocol::kMethodStop),
      [&](const protocol::StopResult& r) {
        if (!o.rawJson) {
          const bool notRunning = r.Status == protocol::kStatusNotRunning;
          std::printf("%s\n", notRunning ? "not running" : "stopped");
        }
        return kExitOk;
      },
      {}, suggestClientGroup);
}

// `doctor`: every check in order, one line each (with --json one object);
// exit status 1 when one failed.
int diagnose(const Options& o) {
  doctor::Setup s;
  s.socketPath = o.socketPath;
  s.clientGroup = kClientGroup;
  s.self = {protocol::kHelperVersion, protocol::kProtocolVersion,
            protocol::kHelperBuild};
  const std::vector<doctor::Finding> findings = doctor::Diagnose(s);
  if (o.rawJson) {
    std::printf("%s\n", doctor::FormatJson(findings).c_str());
  } else {
    for (const doctor::Finding& f : findings) {
      std::printf("%s\n", doctor::FormatLine(f).c_str());
    }
  }
  return doctor::Overall(findings) == doctor::Verdict::kFail ? kExitErrorAnswer
                                                             : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  CLI::App app{"Drive and watch quorvel-helper, the Quorvel VPN helper daemon",
               "quorvelctl"};
  app.footer(exitHelp());
  app.add_option("--socket", o.socketPath, "control socket of the helper")
      ->capture_default_str();
  app.add_flag("--json", o.rawJson, "print the helper's raw JSON lines");
  app.require_subcommand(1);

  auto* versionCmd = app.add_subcommand("version", "show the helper's version");
  auto* statusCmd = app.add_subcommand(
      "status", "show whether the engine runs, and how the last one ended");
  auto* startCmd = app.add_subcommand("start", "start the engine");
  std::string engine, config;
  startCmd->add_option("ENGINE", engine, "engine executable")->required();
  startCmd->add_option("CONFIG", config, "engine configuration file")
      ->required();
  std::string restart;
  startCmd
      ->add_option("--restart", restart,
                   "start the engine again when it fails: never (the "
                   "default) or on-failure")
      ->check(CLI::IsMember(
          {protocol::kRestartNever, protocol::kRestartOnFailure}));
  auto* stopCmd = app.add_subcommand("stop", "stop the engine");
  auto* logsCmd = app.add_subcommand(
      "logs",
      "show the engine's recent output and the helper's notices, then follow");
  LogsOptions logsOptions;
  logsCmd
      ->add_option("-n", logsOptions.last,
                   "show only the last N retained lines first")
      ->check(CLI::NonNegativeNumber);
  bool noFollow = false;
  logsCmd->add_flag("--no-follow", noFollow,
                    "show the retained lines and exit");

  auto* doctorCmd = app.add_subcommand(
      "doctor", "check the helper's installation, socket, access and engine");
  doctorCmd->add_flag("--json", o.rawJson,
                      "print the findings as one JSON "
                      "object");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A first word that is no command and no option leaves CLI11 asking
    // for a command, as if none had been given: name the word instead.
    const std::vector<std::string> extra = app.remaining();
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
        app.get_subcommands().empty() && !extra.empty()) {
      const std::string& word = extra.front();
      std::string commands;
      for (const CLI::App* sub :
           app.get_subcommands([](const CLI::App*) { return true; })) {
        commands += (commands.empty() ? "" : ", ") + sub->get_name();
      }
      if (word.starts_with("-")) {
        std::fprintf(stderr, "quorvelctl: unknown option \"%s\"\n",
                     shown(word).c_str());
      } else {
        std::fprintf(stderr,
                     "quorvelctl: unknown command \"%s\" (the commands: %s)\n",
                     shown(word).c_str(), commands.c_str());
      }
      std::fprintf(stderr, "Run with --help for more information.\n");
      return kExitUsage;
    }
    int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }

  if (*versionCmd) return version(o);
  if (*statusCmd) return status(o);
  if (*startCmd) return start(o, engine, config, restart);
  if (*stopCmd) return stop(o);
  if (*doctorCmd) return diagnose(o);
  if (*logsCmd) {
    logsOptions.follow = !noFollow;
    return logs(o, logsOptions);
  }
  return kExitUsage;
}
