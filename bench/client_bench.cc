// What following the engine's output through libquorvel costs a client,
// next to the least a client must do. A writer process stands in for the
// helper on a Unix socket of the benchmark's own: it answers the "history"
// request with no lines, then floods "log" notifications as the helper
// writes them, and closes. Two readers take the same bytes:
//   library  qv_open, qv_follow, then qv_next in a loop (each line checked:
//            numbered one more than the last, its text whole) and qv_free,
//            until the connection ends
//   loop     one blocking read of 64 KiB at a time, split at line feeds,
//            each line decoded as a protocol::LogNotification by the
//            project's JSON reader: the simplest code that reads the lines
// Reported: this process's CPU time (user + system, every thread: the
// library's reader thread included; the writer is another process) per
// line, and the wall time from connecting to the last line, medians of
// --runs runs alternating the two, the spread of the ratio over the runs,
// and the ratio of the medians. The calling thread's own CPU time is
// shown apart: for the library, what qv_next and qv_free cost the caller,
// the rest being its reader thread's.
//
// Usage: quorvel_bench_client [--runs N] [--lines N] [--bytes N]
//                             [--only library|loop]
// (--only runs one reader and reports nothing, for a profiler; other
// arguments, meant for Google Benchmark, are ignored). Exits 1 if a
// reader lost, repeated or garbled a line.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/platform/fd.h"
#include "internal/platform/socket.h"
#include "internal/protocol/protocol.h"
#include "quorvel/client.h"

namespace {

namespace platform = quorvel::platform;
namespace protocol = quorvel::protocol;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "quorvel_bench_client: %s\n", what.c_str());
  exit(2);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The calling thread's CPU time: for the library, the caller's side
// (qv_next, qv_free) apart from the library's reader thread.
double threadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The message of line i: its number, then filler to `bytes` in all.
std::string message(size_t i, size_t bytes) {
  std::string m = "tick " + std::to_string(i) + " ";
  if (m.size() < bytes) m.append(bytes - m.size(), 'x');
  return m;
}

// The flood as the helper writes it.
std::string flood(size_t lines, size_t bytes) {
  std::string out;
  for (size_t i = 1; i <= lines; i++) {
    out += R"({"method":"log","params":{"level":"info","message":")";
    out += message(i, bytes);
    out += "\"}}\n";
  }
  return out;
}

// Serves one connection on listener in a child process: reads the request
// line, answers it as an empty "history", writes the flood and closes.
pid_t startWriter(int listener, const std::string& bytes) {
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid > 0) return pid;
  // The listener is non-blocking: wait for the client first.
  if (!platform::WaitReadable(listener).ok()) _exit(3);
  auto conn = platform::AcceptUnix(listener);
  if (!conn.ok() || !platform::SetNonBlocking(conn->get(), false).ok()) {
    _exit(3);
  }
  std::string request;
  char c;
  while (read(conn->get(), &c, 1) == 1 && c != '\n') request += c;
  protocol::Request req;
  if (!quorvel::json::Decode(request, req).ok()) _exit(4);
  const std::string answer = R"({"id":)" + std::to_string(req.ID) +
                             R"(,"result":{"lines":[]}})"
                             "\n";
  for (std::string_view out :
       {std::string_view(answer), std::string_view(bytes)}) {
    for (size_t done = 0; done < out.size();) {
      const ssize_t n =
          write(conn->get(), out.data() + done, out.size() - done);
      if (n <= 0) _exit(5);
      done += static_cast<size_t>(n);
    }
  }
  _exit(0);
}

struct Sample {
  double cpu = 0;        // seconds
  double callerCpu = 0;  // seconds, the calling thread's alone
  double wall = 0;       // seconds
  size_t lines = 0;
  bool intact = true;
};

Sample viaLibrary(const std::string& path, size_t bytes) {
  Sample s;
  const double cpu0 = cpuSeconds();
  const double callerCpu0 = threadCpuSeconds();
  const auto t0 = Clock::now();
  qv_client* c = nullptr;
  if (qv_open(path.c_str(), &c) != QV_OK) die("qv_open failed");
  if (qv_follow(c, 0, 10000) != QV_OK) {
    die(std::string("qv_follow: ") + qv_error_message(c));
  }
  for (;;) {
    qv_line* line = nullptr;
    const int rc = qv_next(c, -1, &line);
    if (rc != QV_OK) {
      if (rc != QV_E_CONNECTION) s.intact = false;
      break;
    }
    s.lines++;
    // The text checked by its length and number only: what a viewer would
    // touch anyway.
    const std::string want = "tick " + std::to_string(s.lines) + " ";
    if (line->seq != static_cast<int64_t>(s.lines) ||
        line->message_length != std::max(bytes, want.size()) ||
        std::memcmp(line->message, want.data(), want.size()) != 0) {
      s.intact = false;
    }
    qv_free(line);
  }
  qv_close(c);
  s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  s.cpu = cpuSeconds() - cpu0;
  s.callerCpu = threadCpuSeconds() - callerCpu0;
  return s;
}

Sample viaLoop(const std::string& path, size_t bytes) {
  Sample s;
  const double cpu0 = cpuSeconds();
  const double callerCpu0 = threadCpuSeconds();
  const auto t0 = Clock::now();
  auto conn = platform::ConnectUnix(path);
  if (!conn.ok() || !platform::SetNonBlocking(conn->get(), false).ok()) {
    die("connect failed");
  }
  const std::string request = "{\"id\":1,\"method\":\"history\"}\n";
  if (write(conn->get(), request.data(), request.size()) !=
      static_cast<ssize_t>(request.size())) {
    die("write failed");
  }
  std::string buf;
  std::vector<char> chunk(64 << 10);
  bool answered = false;
  for (;;) {
    const ssize_t n = read(conn->get(), chunk.data(), chunk.size());
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (!answered) {  // the "history" answer
        answered = true;
        continue;
      }
      protocol::LogNotification note;
      if (!quorvel::json::Decode(line, note).ok()) {
        s.intact = false;
        continue;
      }
      s.lines++;
      const std::string want = "tick " + std::to_string(s.lines) + " ";
      if (note.Params.Message.size() != std::max(bytes, want.size()) ||
          note.Params.Message.compare(0, want.size(), want) != 0) {
        s.intact = false;
      }
    }
    buf.erase(0, start);
  }
  s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  s.cpu = cpuSeconds() - cpu0;
  s.callerCpu = threadCpuSeconds() - callerCpu0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  size_t lines = 1000000;
  size_t bytes = 100;
  std::string only;  // one reader alone, for a profiler
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) die("missing value after " + a);
      return std::strtoul(argv[++i], nullptr, 10);
    };
    if (a == "--runs") {
      runs = static_cast<int>(value());
    } else if (a == "--lines") {
      lines = value();
    } else if (a == "--bytes") {
      bytes = value();
    } else if (a == "--only") {
      if (i + 1 >= argc) die("missing value after --only");
      only = argv[++i];
    } else if (a.rfind("--benchmark", 0) != 0) {
      die("unknown argument " + a);
    }
  }
  if (runs < 1 || lines < 1) die("--runs and --lines must be positive");
  signal(SIGPIPE, SIG_IGN);

  char dirTemplate[] = "/tmp/quorvel-bench-client-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) die("mkdtemp failed");
  const std::string dir = dirTemplate;
  const std::string path = dir + "/helper.sock";
  const std::string bytesOut = flood(lines, bytes);

  struct Target {
    const char* name;
    Sample (*run)(const std::string&, size_t);
    std::vector<double> cpu, callerCpu, wall;
    std::vector<size_t> got;
  };
  Target targets[] = {{"library", viaLibrary, {}, {}, {}, {}},
                      {"loop", viaLoop, {}, {}, {}, {}}};
  bool intact = true;
  for (int r = 0; r < runs; r++) {
    for (Target& t : targets) {
      if (!only.empty() && only != t.name) continue;
      auto listener = platform::ListenUnix(path, 4);
      if (!listener.ok()) die("listen: " + listener.error().message());
      const pid_t writer = startWriter(listener->get(), bytesOut);
      const Sample s = t.run(path, bytes);
      int status = 0;
      waitpid(writer, &status, 0);
      listener = platform::UniqueFd();
      unlink(path.c_str());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die(std::string(t.name) + ": the writer failed");
      }
      if (!s.intact || s.lines != lines) intact = false;
      t.cpu.push_back(s.cpu);
      t.callerCpu.push_back(s.callerCpu);
      t.wall.push_back(s.wall);
      t.got.push_back(s.lines);
    }
  }
  rmdir(dir.c_str());

  if (!only.empty()) return intact ? 0 : 1;
  std::vector<double> ratios;
  for (int r = 0; r < runs; r++) {
    ratios.push_back(targets[0].cpu[r] / targets[1].cpu[r]);
  }
  const double n = static_cast<double>(lines);
  printf("%zu lines of %zu-byte messages, medians of %d runs\n", lines, bytes,
         runs);
  printf("%-8s %14s %16s %10s   lines received per run\n", "reader",
         "CPU per line", "calling thread", "wall");
  for (Target& t : targets) {
    std::string got;
    for (size_t g : t.got) got += (got.empty() ? "" : ", ") + std::to_string(g);
    printf("%-8s %11.0f ns %13.0f ns %8.3f s   %s\n", t.name,
           median(t.cpu) / n * 1e9, median(t.callerCpu) / n * 1e9,
           median(t.wall), got.c_str());
  }
  std::sort(ratios.begin(), ratios.end());
  printf("ratio library/loop: CPU %.2f (runs %.2f-%.2f), wall %.2f\n",
         median(targets[0].cpu) / median(targets[1].cpu), ratios.front(),
         ratios.back(), median(targets[0].wall) / median(targets[1].wall));
  if (!intact) {
    fprintf(stderr, "a reader lost, repeated or garbled a line\n");
    return 1;
  }
  return 0;
}
