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
  // The result arrives as its raw text and is read as R once it is known
  // that the answer is no error.
  protocol::Response ans;
  R result{};
  base::Error err = json::Decode(*line, ans);
  if (err.ok() && !ans.Error && ans.Result) {
    err = json::Decode(ans.Result->text, result);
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
      if (json::Decode(*line, note).ok() &&
          note.Method == protocol::kMethodLog) {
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
        o, plainRequest(protocol::kMethodVersion),
        [&](const protocol::VersionResult& r) {
          if (!o.rawJson) {
            std::printf("quorvel-helper %s (protocol %lld)\n",
                        r.Version.c_str(), static_cast<long long>(r.Protocol));
          }
          return kExitOk;
        });
  }
  if (*status) {
    return call<protocol::StatusResult>(
        o, plainRequest(protocol::kMethodStatus),
        [&](const protocol::StatusResult& r) {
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
  if (*logs) return followLogs(o);
  return kExitUsage;
}
