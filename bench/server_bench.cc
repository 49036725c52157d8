// The control server: the request path alone, and engine output fanned out
// to reading clients through the real relays, queues, writer and sockets.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "internal/base/log.h"
#include "internal/platform/socket.h"
#include "internal/process/manager.h"
#include "internal/server/history.h"
#include "internal/server/requests.h"
#include "internal/server/server.h"

namespace quorvel::server {
namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
}

void BM_AnswerRequest(benchmark::State& state) {
  std::string dir = tempDir();
  auto manager = process::NewManager(dir + "/state");
  base::Notification shutdown;
  HandlerContext ctx{*manager, shutdown};
  const std::string lines[] = {
      R"({"id":1,"method":"version"})"
      "\n",
      R"({"id":2,"method":"status"})"
      "\n",
      R"({"id":3,"method":"nope","params":{"a":[1,2,3]}})"
      "\n",
      "not json\n",
  };
  const std::string& line = lines[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(answerRequest(ctx, line));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AnswerRequest)->DenseRange(0, 3);

// Taking one line into the history: what each broadcast line costs the
// broadcast lock on top of queueing it.
void BM_HistoryAppend(benchmark::State& state) {
  History history;
  const std::string message(static_cast<size_t>(state.range(0)), 'x');
  int64_t now = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        history.Append(process::LogLevel::kInfo, message, ++now));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HistoryAppend)->Arg(100)->Arg(4096);

// Answering "history" from a full ring: snapshot and encoding, the work a
// reader does after it has let the log fan-out's lock go. range(0): bytes
// per message (1,024 lines of 100 bytes; 1 MiB as 1,024 lines of 1 KiB;
// 1 MiB of messages that are all escapes).
void BM_HistoryAnswer(benchmark::State& state) {
  std::string dir = tempDir();
  auto manager = process::NewManager(dir + "/state");
  base::Notification shutdown;
  HandlerContext ctx{*manager, shutdown};
  History history;
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string message =
      state.range(1) != 0 ? std::string(size, '<') : std::string(size, 'x');
  for (int i = 0; i < 1024; i++) {
    history.Append(process::LogLevel::kInfo, message, 1765912345000 + i);
  }
  const std::string line = R"({"id":1,"method":"history"})";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string answer = answerRequest(ctx, line, &history);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HistoryAnswer)
    ->Args({100, 0})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Unit(benchmark::kMicrosecond);

// Copying a full ring: all that a "history" answer holds the log fan-out's
// lock for, which every broadcast takes. range(0): bytes per message, as
// above.
void BM_HistoryCopy(benchmark::State& state) {
  History history;
  const std::string message(static_cast<size_t>(state.range(0)), '<');
  for (int i = 0; i < 1024; i++) {
    history.Append(process::LogLevel::kInfo, message, 1765912345000 + i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(history.Copy());
}
BENCHMARK(BM_HistoryCopy)->Arg(100)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The engine prints `lines` lines of 100 bytes; every one of `clients`
// reading clients must receive all of them and the exit notice. Reported:
// engine lines per second.
void BM_FloodToClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int lines = 100000;
  std::string dir = tempDir();
  std::string script = dir + "/flood";
  std::ofstream(script) << "flood " << lines << " 100\n";
  auto manager = process::NewManager(dir + "/state");
  Options opts;
  opts.socketPath = dir + "/q.sock";
  auto server = New(*manager, opts);
  if (base::Error err = server->Start(); !err.ok()) {
    state.SkipWithError(err.message().c_str());
    return;
  }

  std::vector<platform::UniqueFd> conns;
  for (int i = 0; i < clients; i++) {
    auto c = platform::ConnectUnix(opts.socketPath);
    if (!c.ok()) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    conns.push_back(std::move(c.value()));
  }
  // Accepted in order: once the last one is answered, all are members.
  const std::string ping = "{\"id\":1,\"method\":\"version\"}\n";
  (void)!write(conns.back().get(), ping.data(), ping.size());
  char buf[1 << 16];
  (void)!read(conns.back().get(), buf, sizeof buf);

  for (auto _ : state) {
    std::atomic<int> dropped{0};
    std::vector<std::thread> readers;
    for (auto& c : conns) {
      readers.emplace_back([&, fd = c.get()] {
        long seen = 0;
        char b[1 << 16];
        while (seen < lines + 1) {
          ssize_t n = read(fd, b, sizeof b);
          if (n <= 0) {
            dropped++;
            break;
          }
          for (ssize_t i = 0; i < n; i++) seen += b[i] == '\n';
        }
      });
    }
    auto pid = manager->Start(QUORVEL_TEST_ENGINE, script);
    if (!pid.ok()) state.SkipWithError(pid.error().message().c_str());
    for (auto& t : readers) t.join();
    while (manager->IsRunning()) usleep(1000);
    if (dropped > 0) {
      state.SkipWithError("a reading client was dropped");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines);
  server.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloodToClients)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel::server
