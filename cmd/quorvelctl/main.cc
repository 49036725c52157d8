// quorvelctl: drive and watch quorvel-helper from a terminal.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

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

template <typename R>
struct Answer {
  std::optional<R> Result;
  std::optional<protocol::Error> Error;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("result", &Answer::Result),
                           json::Member("error", &Answer::Error));
  }
};

struct StopResult {
  std::string Status;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("status", &StopResult::Status));
  }
};

struct StartRequest {
  int64_t ID = 1;
  std::string Method = "start";
  protocol::StartParams Params;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("id", &StartRequest::ID),
                           json::Member("method", &StartRequest::Method),
                           json::Member("params", &StartRequest::Params));
  }
};

struct PlainRequest {
  int64_t ID = 1;
  std::string Method;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::Member("id", &PlainRequest::ID),
                           json::Member("method", &PlainRequest::Method));
  }
};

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

// Sends one request and prints the answer; returns the exit status.
template <typename R, typename Request>
int call(const Options& o, const Request& req,
         const std::function<int(const R&)>& show) {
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
  Answer<R> ans;
  base::Error err = json::Decode(*line, ans);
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
  int status = show(*ans.Result);
  return status;
}

int followLogs(const Options& o) {
  base::Result<ctl::Client> client = ctl::Client::Connect(o.socketPath);
  if (!client.ok()) return unreachable(o, client.error());
  for (;;) {
    base::Result<std::string> line = client->ReadLine();
    if (!line.ok()) {
      std::fprintf(stderr, "quorvelctl: the helper closed the connection\n");
      return kExitUnreachable;
    }
    if (o.rawJson) {
      std::printf("%s\n", line->c_str());
    } else {
      protocol::LogNotification note;
      if (json::Decode(*line, note).ok() && note.Method == "log") {
        std::printf("[%s] %s\n", note.Params.Level.c_str(),
                    note.Params.Message.c_str());
      }
    }
    std::fflush(stdout);
  }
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
  auto* status = app.add_subcommand("status", "show whether the engine runs");
  auto* start = app.add_subcommand("start", "start the engine");
  std::string engine, config;
  start->add_option("ENGINE", engine, "engine executable")->required();
  start->add_option("CONFIG", config, "engine configuration file")->required();
  auto* stop = app.add_subcommand("stop", "stop the engine");
  auto* logs = app.add_subcommand(
      "logs", "follow the engine's output and the helper's notices");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }

  if (*version) {
    return call<protocol::VersionResult>(
        o, PlainRequest{1, "version"}, [&](const protocol::VersionResult& r) {
          if (!o.rawJson) {
            std::printf("quorvel-helper %s (protocol %lld)\n",
                        r.Version.c_str(), static_cast<long long>(r.Protocol));
          }
          return kExitOk;
        });
  }
  if (*status) {
    return call<protocol::StatusResult>(
        o, PlainRequest{1, "status"}, [&](const protocol::StatusResult& r) {
          if (!o.rawJson) {
            if (r.Running) {
              std::printf("running (pid %lld)\n",
                          static_cast<long long>(r.PID));
            } else {
              std::printf("stopped\n");
            }
          }
          return r.Running ? kExitOk : kExitStopped;
        });
  }
  if (*start) {
    StartRequest req;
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
    return call<StopResult>(
        o, PlainRequest{1, "stop"}, [&](const StopResult& r) {
          if (!o.rawJson) {
            std::printf("%s\n",
                        r.Status == "not_running" ? "not running" : "stopped");
          }
          return kExitOk;
        });
  }
  if (*logs) return followLogs(o);
  return kExitUsage;
}
