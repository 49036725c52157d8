// quorvelctl: drive and watch quorvel-helper from a terminal.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvelctl/client.h"
#include "internal/json/json.h"
#include "internal/protocol/protocol.h"

namespace {

using namespace quorvel;

// Exit statuses, also listed in --help.
constexpr int kExitOk = 0;
constexpr int kExitErrorAnswer = 1;  // the helper answered with an error
constexpr int kExitUsage = 2;        // bad command line
constexpr int kExitStopped = 3;      // status: no engine is running
constexpr int kExitUnreachable = 4;  // the helper cannot be reached

const char* const kExitHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  the helper answered with an error\n"
    "  2  bad command line\n"
    "  3  status: no engine is running\n"
    "  4  the helper cannot be reached (not running, or no access)\n";

// Every command sends one request, always with this id.
constexpr int64_t kRequestID = 1;

// A request without params.
protocol::Request plainRequest(const char* method) {
  protocol::Request req;
  req.ID = kRequestID;
  req.Method = method;
  return req;
}

struct Options {
  std::string socketPath = QUORVEL_SOCKET_PATH;
  bool rawJson = false;
};

int unreachable(const Options& o, const base::Error& err) {
  if (err.code() == ENOENT || err.code() == ECONNREFUSED) {
    std::fprintf(stderr,
                 "quorvelctl: the helper is not running (no one at %s)\n",
                 o.socketPath.c_str());
  } else {
    std::fprintf(stderr, "quorvelctl: cannot reach the helper at %s: %s\n",
                 o.socketPath.c_str(), err.message().c_str());
  }
  return kExitUnreachable;
}

// Sends one request and prints the answer; returns the exit status. When
// the helper does not know the method (-32601, a helper older than the
// method) and ifUnknown is set, returns what ifUnknown does instead, having
// printed nothing.
template <typename R, typename Request>
int call(const Options& o, const Request& req,
         const std::function<int(const R&)>& show,
         const std::function<int()>& ifUnknown = {}) {
  base::Result<ctl::Client> client = ctl::Client::Connect(o.socketPath);
  if (!client.ok()) return unreachable(o, client.error());
  base::Result<std::string> req_line = json::Encode(req);
  if (!req_line.ok()) {
    std::fprintf(stderr, "quorvelctl: %s\n",
                 req_line.error().message().c_str());
    return kExitUsage;
  }
  base::Result<std::string> line = client->Call(*req_line);
  if (!line.ok()) return unreachable(o, line.error());
  // The result arrives as its raw text and is read as R once it is known
  // that the answer is no error.
  protocol::Response ans;
  R result{};
  base::Error err = json::Decode(*line, ans);
  if (err.ok() && !ans.Error && ans.Result) {
    err = json::Decode(ans.Result->text, result);
  }
  if (err.ok() && ans.Error && ans.Error->Code == protocol::kMethodNotFound &&
      ifUnknown) {
    return ifUnknown();
  }
  if (o.rawJson) std::printf("%s\n", line->c_str());
  if (!err.ok()) {
    std::fprintf(stderr, "quorvelctl: unreadable answer: %s\n",
                 err.message().c_str());
    return kExitErrorAnswer;
  }
  if (ans.Error) {
    if (!o.rawJson) {
      std::fprintf(stderr, "quorvelctl: error %lld: %s\n",
                   static_cast<long long>(ans.Error->Code),
                   ans.Error->Message.c_str());
    }
    return kExitErrorAnswer;
  }
  if (!ans.Result) {
    std::fprintf(stderr, "quorvelctl: answer without a result\n");
    return kExitErrorAnswer;
  }
  return show(result);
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

// Prints one line of the helper's as `logs` shows notifications.
void printNotification(const Options& o, const std::string& line) {
  if (o.rawJson) {
    std::printf("%s\n", line.c_str());
  } else {
    protocol::LogNotification note;
    if (json::Decode(line, note).ok() && note.Method == protocol::kMethodLog) {
      std::printf("[%s] %s\n", note.Params.Level.c_str(),
                  note.Params.Message.c_str());
    }
  }
  std::fflush(stdout);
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
  base::Result<ctl::Client> client = ctl::Client::Connect(o.socketPath);
  if (!client.ok()) return unreachable(o, client.error());
  base::Result<std::string> request =
      json::Encode(plainRequest(protocol::kMethodHistory));
  if (!request.ok()) {
    std::fprintf(stderr, "quorvelctl: %s\n", request.error().message().c_str());
    return kExitUsage;
  }
  std::vector<std::string> early;  // notifications read before the answer
  base::Result<std::string> answer = client->Call(
      *request, [&](const std::string& line) { early.push_back(line); });
  if (!answer.ok()) return unreachable(o, answer.error());

  protocol::Response ans;
  protocol::HistoryResult history;
  base::Error err = json::Decode(*answer, ans);
  if (err.ok() && !ans.Error && ans.Result) {
    err = json::Decode(ans.Result->text, history);
  }
  if (err.ok() && ans.Error && ans.Error->Code == protocol::kMethodNotFound) {
    // A helper older than "history": nothing retained to show, so follow
    // as before, starting with what arrived while we asked.
    if (!lo.follow) {
      std::fprintf(stderr, "quorvelctl: this helper keeps no history\n");
      return kExitErrorAnswer;
    }
    for (const std::string& line : early) printNotification(o, line);
  } else if (!err.ok() || ans.Error || !ans.Result) {
    if (!err.ok()) {
      std::fprintf(stderr, "quorvelctl: unreadable answer: %s\n",
                   err.message().c_str());
    } else if (ans.Error) {
      std::fprintf(stderr, "quorvelctl: error %lld: %s\n",
                   static_cast<long long>(ans.Error->Code),
                   ans.Error->Message.c_str());
    } else {
      std::fprintf(stderr, "quorvelctl: answer without a result\n");
    }
    return kExitErrorAnswer;
  } else if (o.rawJson) {
    std::printf("%s\n", answer->c_str());
  } else {
    const std::vector<protocol::HistoryLine>& lines = history.Lines;
    size_t from = 0;
    if (lo.last >= 0 && static_cast<uint64_t>(lo.last) < lines.size()) {
      from = lines.size() - static_cast<size_t>(lo.last);
    }
    for (size_t i = from; i < lines.size(); i++) {
      std::printf("%s [%s] %s\n", localTimeMs(lines[i].Time).c_str(),
                  lines[i].Level.c_str(), lines[i].Message.c_str());
    }
  }
  std::fflush(stdout);
  if (!lo.follow) return kExitOk;

  for (;;) {
    base::Result<std::string> line = client->ReadLine();
    if (!line.ok()) {
      std::fprintf(stderr, "quorvelctl: the helper closed the connection\n");
      return kExitUnreachable;
    }
    printNotification(o, *line);
  }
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
// after a stop request, 19:55:16".
std::string describeExit(const protocol::LastExit& e) {
  std::string how = "pid " + std::to_string(e.PID);
  if (e.ExitCode.has_value()) {
    how += " exited with status " + std::to_string(*e.ExitCode);
  } else if (!e.Signal.empty()) {
    how += " ended by " + e.Signal;
  } else {
    how += " ended";
  }
  if (e.StopRequested) how += " after a stop request";
  return how + ", " + localTime(e.EndedAt);
}

// `status`: one line on the engine now, one on how the last one ended.
int status(const Options& o) {
  return call<protocol::DetailsResult>(
      o, plainRequest(protocol::kMethodDetails),
      [&](const protocol::DetailsResult& r) {
        if (!o.rawJson) {
          const std::string clients =
              std::to_string(r.Clients) +
              (r.Clients == 1 ? " client connected" : " clients connected");
          if (r.Running) {
            std::printf("running (pid %lld) since %s: %s -c %s; %s\n",
                        static_cast<long long>(r.PID),
                        localTime(r.StartedAt).c_str(), r.TarnixPath.c_str(),
                        r.ConfigPath.c_str(), clients.c_str());
          } else {
            std::printf("stopped; %s\n", clients.c_str());
          }
          if (r.LastExit.has_value()) {
            std::printf("last run: %s\n", describeExit(*r.LastExit).c_str());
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

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  CLI::App app{"Drive and watch quorvel-helper, the Quorvel VPN helper daemon",
               "quorvelctl"};
  app.footer(kExitHelp);
  app.add_option("--socket", o.socketPath, "control socket of the helper")
      ->capture_default_str();
  app.add_flag("--json", o.rawJson, "print the helper's raw JSON lines");
  app.require_subcommand(1);

  auto* version = app.add_subcommand("version", "show the helper's version");
  auto* statusCmd = app.add_subcommand(
      "status", "show whether the engine runs, and how the last one ended");
  auto* start = app.add_subcommand("start", "start the engine");
  std::string engine, config;
  start->add_option("ENGINE", engine, "engine executable")->required();
  start->add_option("CONFIG", config, "engine configuration file")->required();
  auto* stop = app.add_subcommand("stop", "stop the engine");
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }

  if (*version) {
    return call<protocol::VersionResult>(
        o, plainRequest(protocol::kMethodVersion),
        [&](const protocol::VersionResult& r) {
          if (!o.rawJson) {
            std::printf("quorvel-helper %s (protocol %lld)\n",
                        r.Version.c_str(), static_cast<long long>(r.Protocol));
          }
          return kExitOk;
        });
  }
  if (*statusCmd) return status(o);
  if (*start) {
    protocol::RequestWith<protocol::StartParams> req;
    req.ID = kRequestID;
    req.Method = protocol::kMethodStart;
    req.Params.TarnixPath = absolute(engine);
    req.Params.ConfigPath = absolute(config);
    return call<protocol::StartResult>(
        o, req, [&](const protocol::StartResult& r) {
          if (!o.rawJson) {
            std::printf("started (pid %lld)\n", static_cast<long long>(r.PID));
          }
          return kExitOk;
        });
  }
  if (*stop) {
    return call<protocol::StopResult>(
        o, plainRequest(protocol::kMethodStop),
        [&](const protocol::StopResult& r) {
          if (!o.rawJson) {
            auto st = r.find("status");
            const bool notRunning =
                st != r.end() && st->second == "not_running";
            std::printf("%s\n", notRunning ? "not running" : "stopped");
          }
          return kExitOk;
        });
  }
  if (*logsCmd) {
    logsOptions.follow = !noFollow;
    return logs(o, logsOptions);
  }
  return kExitUsage;
}
