// Relay throughput: a Manager whose engine floods one million 100-byte
// lines into a counting callback, next to a plain read loop that only
// counts the line feeds of the same flood on the same kind of pipe. The
// relay adds line splitting and a callback per line (with an owned copy of
// the line), or per round of reads for the batch callback; it should keep
// at least half the plain rate.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "internal/platform/pipe.h"
#include "internal/platform/spawn.h"
#include "internal/process/manager.h"
#include "internal/testing/log_lines.h"

namespace quorvel::process {
namespace {

constexpr long kLines = 1000000;
constexpr long kLineBytes = 100;  // line feed included

std::string& scriptPath() {
  static std::string path = [] {
    char tmpl[] = "/tmp/quorvel-relay-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string p = dir + "/flood";
    std::ofstream(p) << "flood " << kLines << " " << kLineBytes << "\n";
    return p;
  }();
  return path;
}

double bestPlain = 0, bestRelay = 0;  // lines per second

void BM_PlainReadLoop(benchmark::State& state) {
  for (auto _ : state) {
    auto p = platform::MakePipe();
    platform::SpawnRequest r;
    r.program = QUORVEL_TEST_ENGINE;
    r.argv = {r.program, "run", "--disable-color", "-c", scriptPath()};
    r.stdoutFd = p->writeEnd.get();
    r.newProcessGroup = true;
    auto t0 = std::chrono::steady_clock::now();
    auto pid = platform::Spawn(r);
    p->writeEnd.Reset();
    if (!pid.ok()) {
      state.SkipWithError(pid.error().message().c_str());
      return;
    }
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    long lines = 0;
    ssize_t n;
    while ((n = read(p->readEnd.get(), buf.get(), 64 * 1024)) > 0) {
      const char* c = buf.get();
      const char* end = c + n;
      while ((c = static_cast<const char*>(memchr(c, '\n', end - c)))) {
        lines++;
        c++;
      }
    }
    (void)platform::Reap(*pid);
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    if (lines != kLines) state.SkipWithError("lines lost");
    bestPlain = std::max(bestPlain, static_cast<double>(lines) / secs);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_ManagerRelay(benchmark::State& state) {
  std::string stateFile =
      std::filesystem::path(scriptPath()).parent_path() / "state";
  for (auto _ : state) {
    auto m = NewManager(stateFile);
    std::atomic<long> lines{0};
    std::atomic<bool> exited{false};
    m->SetLogCallback(testing::EachLine([&](std::string, std::string text) {
      if (text.size() == kLineBytes - 1) {
        lines.fetch_add(1, std::memory_order_relaxed);
      } else if (text == "tarnix process exited") {
        exited = true;
      }
    }));
    auto t0 = std::chrono::steady_clock::now();
    auto pid = m->Start(QUORVEL_TEST_ENGINE, scriptPath());
    if (!pid.ok()) {
      state.SkipWithError(pid.error().message().c_str());
      return;
    }
    while (lines.load(std::memory_order_relaxed) < kLines || !exited) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    bestRelay = std::max(bestRelay, static_cast<double>(kLines) / secs);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

// The same flood through the batch callback the server registers: a call
// per round of reads instead of one (with an owned copy) per line.
void BM_ManagerRelayBatches(benchmark::State& state) {
  std::string stateFile =
      std::filesystem::path(scriptPath()).parent_path() / "state";
  for (auto _ : state) {
    auto m = NewManager(stateFile);
    std::atomic<long> lines{0};
    std::atomic<bool> exited{false};
    m->SetLogCallback([&](std::span<const LogLine> batch) {
      for (const LogLine& l : batch) {
        if (l.message.size() == kLineBytes - 1) {
          lines.fetch_add(1, std::memory_order_relaxed);
        } else if (l.message == "tarnix process exited") {
          exited = true;
        }
      }
    });
    auto pid = m->Start(QUORVEL_TEST_ENGINE, scriptPath());
    if (!pid.ok()) {
      state.SkipWithError(pid.error().message().c_str());
      return;
    }
    while (lines.load(std::memory_order_relaxed) < kLines || !exited) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_PlainReadLoop)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ManagerRelay)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ManagerRelayBatches)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel::process

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using quorvel::process::bestPlain;
  using quorvel::process::bestRelay;
  if (bestPlain > 0 && bestRelay > 0) {
    std::printf(
        "best of each: plain read loop %.2f M lines/s, relay %.2f M lines/s, "
        "relay/plain %.2f (target >= 0.50)\n",
        bestPlain / 1e6, bestRelay / 1e6, bestRelay / bestPlain);
  }
  std::filesystem::remove_all(
      std::filesystem::path(quorvel::process::scriptPath()).parent_path());
  return 0;
}
