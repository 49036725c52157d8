// The codec on the daemon's hot paths: one log notification encoded per
// line of engine output, one request decoded per client line. Each runs
// next to a plain memcpy of the same bytes as the floor to compare with,
// and the string escaper next to the end-to-end floor's own
// (floor_escape.h).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "bench/floor_escape.h"
#include "benchmark/benchmark.h"
#include "internal/json/json.h"
#include "testdata/escape_heavy.h"

namespace quorvel::json {
namespace {

struct LogParams {
  std::string Level;
  std::string Message;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("level", &LogParams::Level),
                           Member("message", &LogParams::Message));
  }
};

struct LogNotification {
  std::string Method;
  LogParams Params;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("method", &LogNotification::Method),
                           Member("params", &LogNotification::Params));
  }
};

struct Request {
  int64_t ID = 0;
  std::string Method;
  std::optional<Value> Params;
  static constexpr auto jsonFields() {
    return std::make_tuple(Member("id", &Request::ID),
                           Member("method", &Request::Method),
                           Member("params", &Request::Params, kOmitEmpty));
  }
};

// A notification whose encoded line is about lineBytes long, holding a
// typical line of engine output.
LogNotification makeLog(size_t lineBytes) {
  const std::string line =
      "2024-05-01T12:00:00Z INFO outbound/vless: connection to 10.0.0.1:443 ";
  LogNotification n{"log", {"info", ""}};
  const size_t overhead = 50;  // members, quotes and braces
  while (n.Params.Message.size() + overhead < lineBytes) {
    n.Params.Message += line;
  }
  n.Params.Message.resize(lineBytes > overhead ? lineBytes - overhead : 1);
  return n;
}

// The same size, the message made of text that is nearly all escapes.
LogNotification makeEscapeHeavyLog(size_t lineBytes) {
  LogNotification n = makeLog(lineBytes);
  n.Params.Message = testdata::EscapeHeavyText(n.Params.Message.size());
  return n;
}

const char kRequest[] =
    R"({"id":7,"method":"start","params":{"tarnixPath":"/usr/local/bin/tarnix",)"
    R"("configPath":"/etc/tarnix/config.json"}})";

void BM_EncodeLog(benchmark::State& state) {
  const LogNotification n = makeLog(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    base::Result<std::string> line = Encode(n);
    bytes += line->size();
    benchmark::DoNotOptimize(line->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeLog)->Arg(100)->Arg(4096);

// The same into a reused buffer: the cost of the encoding alone.
void BM_AppendLog(benchmark::State& state) {
  const LogNotification n = makeLog(static_cast<size_t>(state.range(0)));
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    base::Error err = AppendTo(out, n);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AppendLog)->Arg(100)->Arg(4096);

// Escape-heavy engine output; bytes counted are the message's, before
// escaping, as the engine's output is what arrives per second.
void BM_AppendEscapeHeavyLog(benchmark::State& state) {
  const LogNotification n =
      makeEscapeHeavyLog(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::Error err = AppendTo(out, n);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(n.Params.Message.size()));
}
BENCHMARK(BM_AppendEscapeHeavyLog)->Arg(100)->Arg(4096);

// A message as the fan-out escapes it, of range(0) bytes, escape-heavy when
// range(1) is 1. Bytes counted are the message's.
std::string messageFor(const benchmark::State& state) {
  const LogNotification n =
      state.range(1) != 0
          ? makeEscapeHeavyLog(static_cast<size_t>(state.range(0)))
          : makeLog(static_cast<size_t>(state.range(0)));
  return n.Params.Message;
}

void BM_AppendString(benchmark::State& state) {
  const std::string message = messageFor(state);
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendString(out, message);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_AppendString)->ArgsProduct({{100, 4096}, {0, 1}});

// The end-to-end floor's escaper on the same messages: must write the same
// bytes.
void BM_FloorEscape(benchmark::State& state) {
  const std::string message = messageFor(state);
  std::string expected;
  AppendString(expected, message);
  std::string out(bench::FloorEscapeBound(message.size()), '\0');
  char* end = bench::FloorEscape(out.data(), message.data(), message.size());
  if (std::string_view(out.data(), static_cast<size_t>(end - out.data())) !=
      expected) {
    state.SkipWithError("the floor's escaper writes other bytes");
    return;
  }
  for (auto _ : state) {
    end = bench::FloorEscape(out.data(), message.data(), message.size());
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_FloorEscape)->ArgsProduct({{100, 4096}, {0, 1}});

void BM_MemcpyLog(benchmark::State& state) {
  const std::string src = *Encode(makeLog(static_cast<size_t>(state.range(0))));
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_MemcpyLog)->Arg(100)->Arg(4096);

void BM_DecodeRequest(benchmark::State& state) {
  const std::string_view line(kRequest);
  for (auto _ : state) {
    base::Result<Request> r = Decode<Request>(line);
    benchmark::DoNotOptimize(r->ID);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_DecodeRequest);

void BM_MemcpyRequest(benchmark::State& state) {
  const std::string_view line(kRequest);
  std::string dst(line.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), line.data(), line.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MemcpyRequest);

}  // namespace
}  // namespace quorvel::json
