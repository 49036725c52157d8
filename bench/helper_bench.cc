// End-to-end benchmarks of the daemon: a Release build of quorvel-helper
// whose paths lie under the build tree, driven through its socket by real
// clients while the stand-in engine floods. Next to it, in the same run and
// with the same clients, runs the floor (minimal_relay.cc): the strongest
// simple program doing the same observable job, one thread that reads the
// engine's pipes 64 KiB at a time and writes each client everything one read
// produced in one write. The daemon's figures are reported as ratios of the
// floor's, since absolute times on a shared machine drift.
//
// Scenarios (each repeated --runs times, medians reported):
//   throughput  1, 10 and 100 clients; lines of 100 bytes, of 4 KiB, and of
//               4 KiB of escape-heavy text: each target's own CPU time per
//               engine line (all its threads, from the kernel's CPU clock; the
//               engine is another process and not counted) and the wall
//               time until every client had every line. Every client checks
//               that it got every line, whole and in order. Then the paced
//               rows, an engine at its ordinary pace: 100-byte lines, a few
//               to a write, 1 client at 20,000 lines a second, 10 at
//               100,000, 100 at 20,000, for 3 seconds each.
//   latency     20 clients sending "status" in a loop while the engine is
//               quiet, prints 5,000 lines a second, or floods, or while
//               another client connects and closes at once in a loop: p50,
//               p99 and maximum round trip
//   idle        resident memory and threads with 0 and 1,000 idle clients
//   stop        "stop" to its response, for an engine that exits at once on
//               SIGTERM
//   startup     process start to socket accepting, no state file; next to
//               it the system tool the start-up clean-up runs
//
// Usage: quorvel_bench_helper [--runs N] [--scale F] [--only a,b,...]
//                             [--helper PATH]
// where --only names scenarios, or throughput cases as CLIENTSxBYTES (1x100,
// 100x4096) with an "e" for the escape-heavy text (1x4096e), or paced cases
// as CLIENTSxBYTES@RATE (1x100@20k, 10x100@100k, 100x100@20k).
// --helper runs another build of the daemon in place of the one built here
// (its paths must be this build's, under benchrun/), to compare two builds
// against the same floor.
// Exits 1 if any client lost a line, got one out of order or got one
// garbled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/socket.h"
#include "internal/platform/spawn.h"

namespace {

using quorvel::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "quorvel_bench_helper: %s\n", what.c_str());
  exit(2);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value at fraction q of the sorted samples (nearest rank: the
// ceil(q*n)-th smallest, so the p90 of 50 samples is the 45th).
double quantile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(i, sorted.size() - 1)];
}

struct Settings {
  int runs = 5;
  double scale = 1;
  std::string only;
  std::string helperBin = HELPER_BIN;
  bool wants(std::string_view name) const {
    if (only.empty()) return true;
    std::stringstream list(only);
    std::string item;
    while (std::getline(list, item, ',')) {
      if (item == name) return true;
    }
    return false;
  }
};

// A program under test: the daemon or the floor.
struct Target {
  std::string name;
  std::vector<std::string> argv;
  std::string socket;
  std::string state;  // removed before each launch; empty for none
};

// One running target, ended (SIGTERM, then SIGKILL) with the object.
class Daemon {
 public:
  explicit Daemon(const Target& target) {
    if (!target.state.empty()) ::unlink(target.state.c_str());
    ::unlink(target.socket.c_str());
    std::string log = std::string(BENCH_DIR) + "/" + target.name + ".log";
    UniqueFd logFd(
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    quorvel::platform::SpawnRequest req;
    req.program = target.argv[0];
    req.argv = target.argv;
    req.stderrFd = logFd.get();
    Clock::time_point t0 = Clock::now();
    auto child = quorvel::platform::Spawn(req);
    if (!child.ok())
      die("launch " + target.name + ": " + child.error().message());
    pid = *child;
    // Accepting: a connection goes through.
    while (!quorvel::platform::ConnectUnix(target.socket).ok()) {
      if (msSince(t0) > 10000) die(target.name + " does not listen");
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        die(target.name + " ended at start-up; see " + log);
      }
      ::usleep(50);
    }
    startupMs = msSince(t0);
  }
  ~Daemon() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    Clock::time_point t0 = Clock::now();
    int status;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (msSince(t0) > 15000) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      ::usleep(1000);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // CPU time the process has used so far, user and system, all its threads
  // (those that ended too), in ms; 0 where the clock cannot be read. Its
  // children's are not counted. Read from the kernel's per-process CPU clock,
  // which counts nanoseconds of run time: /proc/<pid>/stat counts 10 ms
  // ticks, sampled, too coarse for a target that uses a tenth of a second.
  double cpuMs() const {
    clockid_t clock;
    if (::clock_getcpuclockid(pid, &clock) != 0) return 0;
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) * 1e3 +
           static_cast<double>(ts.tv_nsec) / 1e6;
  }

  // Resident memory in KiB and thread count, from /proc (0 where absent).
  std::pair<long, long> rssAndThreads() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long rss = 0, threads = 0;
    while (in >> key) {
      if (key == "VmRSS:") in >> rss;
      if (key == "Threads:") in >> threads;
      in.ignore(1 << 20, '\n');
    }
    return {rss, threads};
  }

  pid_t pid = -1;
  double startupMs = 0;
};

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("send: ") + strerror(errno));
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads a connection in large chunks and hands out whole lines.
class LineReader {
 public:
  LineReader(int socket, size_t bytes) : fd(socket), buf(bytes) {}

  // Reads once and calls onLine(view) for every line completed, line feed
  // excluded. False at the end of the stream.
  template <typename F>
  bool readSome(F&& onLine) {
    if (end == buf.size()) {
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      } else {
        buf.resize(buf.size() * 2);
      }
    }
    ssize_t n;
    do {
      n = ::read(fd, buf.data() + end, buf.size() - end);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    end += static_cast<size_t>(n);
    for (;;) {
      const void* nl = std::memchr(buf.data() + start, '\n', end - start);
      if (nl == nullptr) break;
      size_t at =
          static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      onLine(std::string_view(buf.data() + start, at - start));
      start = at + 1;
    }
    if (start == end) start = end = 0;
    return true;
  }

  // Reads until a line starts with prefix. False at the end of the stream.
  bool waitFor(std::string_view prefix) {
    bool found = false;
    while (!found) {
      if (!readSome([&](std::string_view l) {
            if (l.substr(0, prefix.size()) == prefix) found = true;
          })) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd;
  std::vector<char> buf;
  size_t start = 0, end = 0;
};

std::string idPrefix(long id) { return "{\"id\":" + std::to_string(id) + ","; }

std::string request(long id, std::string_view method) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" +
         std::string(method) + "\"}\n";
}

std::string startRequest(long id, const std::string& script) {
  return "{\"id\":" + std::to_string(id) +
         ",\"method\":\"start\",\"params\":{\"tarnixPath\":\"" ENGINE_BIN
         "\",\"configPath\":\"" +
         script + "\"}}\n";
}

std::string writeScript(const std::string& name, const std::string& text) {
  std::string path = std::string(BENCH_DIR) + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A client connected and known to be served: it has had an answer.
UniqueFd connectTo(const Target& t) {
  auto c = quorvel::platform::ConnectUnix(t.socket);
  if (!c.ok()) die("connect: " + c.error().message());
  return std::move(c.value());
}

struct Client {
  // bufferBytes: what one read may take.
  explicit Client(const Target& t, size_t bufferBytes = 256 << 10)
      : fd(connectTo(t)), reader(fd.get(), bufferBytes) {}
  void handshake() {
    sendAll(fd.get(), request(1, "version"));
    if (!reader.waitFor(idPrefix(1))) die("no answer to version");
  }
  UniqueFd fd;
  LineReader reader;
};

// ---------------------------------------------------------------- throughput

struct FloodOutcome {
  double wallMs = 0;        // start request to the last line at every client
  double cpuNsPerLine = 0;  // the target's CPU time per engine line
  int dropped = 0;
  int faulty = 0;  // clients that lost, reordered or garbled a line
};

// rate: lines a second, 0 for as fast as the engine can write.
FloodOutcome runFlood(const Target& t, int clients, long lines, long len,
                      bool escapes, long rate) {
  Daemon d(t);
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < clients; i++) {
    cs.push_back(std::make_unique<Client>(t));
    cs.back()->handshake();
  }
  const std::string mix = escapes ? " escapes" : "";
  std::string script =
      rate > 0
          ? writeScript("seqpace-" + std::to_string(lines) + "-" +
                            std::to_string(len) + "-" + std::to_string(rate),
                        "seqpace " + std::to_string(lines) + " " +
                            std::to_string(len) + " " + std::to_string(rate) +
                            "\n")
          : writeScript("seqflood-" + std::to_string(lines) + "-" +
                            std::to_string(len) + (escapes ? "-escapes" : ""),
                        "seqflood " + std::to_string(lines) + " " +
                            std::to_string(len) + mix + "\n");

  struct Seen {
    long next = 0, received = 0;
    size_t lineBytes = 0;  // every line of a flood encodes to the same size
    bool faulty = false, ended = false;
    Clock::time_point done;
  };
  std::vector<Seen> seen(static_cast<size_t>(clients));
  static constexpr std::string_view kInfo =
      R"({"method":"log","params":{"level":"info","message":")";
  std::vector<std::thread> readers;
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < clients; i++) {
    readers.emplace_back([&, i] {
      Seen& s = seen[static_cast<size_t>(i)];
      LineReader& r = cs[static_cast<size_t>(i)]->reader;
      auto onLine = [&](std::string_view line) {
        if (line.substr(0, kInfo.size()) != kInfo) return;
        std::string_view m = line.substr(kInfo.size());
        if (m.size() < 11 || m[10] != ' ') return;
        long seq = 0;
        for (int k = 0; k < 10; k++) {
          if (m[k] < '0' || m[k] > '9') return;
          seq = seq * 10 + (m[k] - '0');
        }
        if (s.lineBytes == 0) s.lineBytes = line.size();
        if (seq != s.next || line.size() != s.lineBytes) s.faulty = true;
        s.next = seq + 1;
        s.received++;
      };
      while (s.next < lines) {
        if (!r.readSome(onLine)) {
          s.ended = true;
          break;
        }
      }
      s.done = Clock::now();
    });
  }
  double cpu0 = d.cpuMs();
  sendAll(cs[0]->fd.get(), startRequest(2, script));
  for (auto& th : readers) th.join();

  FloodOutcome out;
  out.cpuNsPerLine = (d.cpuMs() - cpu0) * 1e6 / static_cast<double>(lines);
  Clock::time_point last = t0;
  for (const Seen& s : seen) {
    if (s.ended) {
      out.dropped++;
      if (s.faulty) out.faulty++;  // what it got must still be in order
    } else {
      if (s.faulty || s.received != lines) out.faulty++;
      last = std::max(last, s.done);
    }
  }
  if (out.dropped == clients) {
    for (const Seen& s : seen) last = std::max(last, s.done);
  }
  out.wallMs = std::chrono::duration<double, std::milli>(last - t0).count();
  return out;
}

bool faultSeen = false;

void throughput(const Settings& s, const Target& helper, const Target& floor) {
  struct Case {
    int clients;
    long len;
    bool escapes;
    long lines;
    long rate = 0;  // lines a second; 0: a flood
  };
  const Case cases[] = {
      {1, 100, false, 5000000},         {10, 100, false, 1000000},
      {100, 100, false, 100000},        {1, 4096, false, 200000},
      {10, 4096, false, 40000},         {100, 4096, false, 5000},
      {1, 4096, true, 50000},           {10, 4096, true, 20000},
      {100, 4096, true, 3000},          {1, 100, false, 60000, 20000},
      {10, 100, false, 300000, 100000}, {100, 100, false, 60000, 20000}};
  bool header = false;
  for (const Case& c : cases) {
    const std::string pace =
        c.rate > 0 ? "@" + std::to_string(c.rate / 1000) + "k" : "";
    const std::string name = std::to_string(c.clients) + "x" +
                             std::to_string(c.len) + (c.escapes ? "e" : "") +
                             pace;
    if (!s.wants("throughput") && !s.wants(name)) continue;
    if (!std::exchange(header, true)) {
      printf("\n## Relay throughput: helper next to the floor\n");
      printf("%7s %-10s %7s | %8s %8s %5s %11s | %8s %8s %5s | %-11s %6s\n",
             "clients", "lines", "count", "cpu h", "cpu f", "ratio", "runs",
             "wall h", "wall f", "ratio", "dropped h", "faulty");
    }
    long lines =
        std::max(1L, static_cast<long>(static_cast<double>(c.lines) * s.scale));
    std::vector<double> hCpu, fCpu, hWall, fWall;
    std::string drops;
    int faulty = 0;
    for (int run = 0; run < s.runs; run++) {
      FloodOutcome a =
          runFlood(helper, c.clients, lines, c.len, c.escapes, c.rate);
      FloodOutcome b =
          runFlood(floor, c.clients, lines, c.len, c.escapes, c.rate);
      hCpu.push_back(a.cpuNsPerLine);
      fCpu.push_back(b.cpuNsPerLine);
      hWall.push_back(a.wallMs);
      fWall.push_back(b.wallMs);
      if (!drops.empty()) drops += ',';
      drops += std::to_string(a.dropped);
      faulty += a.faulty + b.faulty + b.dropped;
    }
    const std::string kind =
        (c.len % 1024 == 0 ? std::to_string(c.len / 1024) + " KiB"
                           : std::to_string(c.len) + " B") +
        (c.escapes ? " esc" : "") + pace;
    // The spread: the lowest and highest of the runs' own CPU ratios.
    double lo = 0, hi = 0;
    for (size_t i = 0; i < hCpu.size(); i++) {
      const double r = fCpu[i] > 0 ? hCpu[i] / fCpu[i] : 0;
      lo = i == 0 ? r : std::min(lo, r);
      hi = i == 0 ? r : std::max(hi, r);
    }
    char spread[32];
    snprintf(spread, sizeof spread, "%.2f-%.2f", lo, hi);
    printf(
        "%7d %-10s %7ld | %8.0f %8.0f %5.2f %11s | %8.0f %8.0f %5.2f | %-11s "
        "%6d\n",
        c.clients, kind.c_str(), lines, median(hCpu), median(fCpu),
        median(hCpu) / median(fCpu), spread, median(hWall), median(fWall),
        median(hWall) / median(fWall), drops.c_str(), faulty);
    fflush(stdout);
    if (faulty > 0) faultSeen = true;
  }
  if (header) {
    printf(
        "(cpu: the target's own CPU ns per engine line, all its threads; "
        "wall: ms until every client had every line; ratio: helper/floor "
        "of the medians; runs: the lowest and highest CPU ratio of a single "
        "run; dropped h: clients the helper dropped, per run; "
        "faulty: clients that lost, reordered or garbled a line, or that the "
        "floor dropped, all runs)\n");
  }
}

// ------------------------------------------------------------------- latency

struct LatencyOutcome {
  std::vector<double> us;  // round trips of every client
  int dropped = 0;
  long churned = 0;  // connections made and closed meanwhile
};

// What goes on while the round trips are timed: the engine quiet, printing
// 5,000 lines a second or flooding; or, the engine quiet, another client
// connecting and closing at once in a loop.
enum class Load { kNone, kPaced, kFlood, kChurn };
const char* loadName(Load l) {
  switch (l) {
    case Load::kNone:
      return "none";
    case Load::kPaced:
      return "5k/s";
    case Load::kFlood:
      return "flood";
    case Load::kChurn:
      return "churn";
  }
  return "";
}

LatencyOutcome runLatency(const Target& t, Load load, double seconds) {
  constexpr int kClients = 20;
  Daemon d(t);
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < kClients; i++) {
    cs.push_back(std::make_unique<Client>(t));
    cs.back()->handshake();
  }
  if (load == Load::kPaced || load == Load::kFlood) {
    Client control(t);
    // Paced: 50 lines of 100 bytes every 10 ms, 5,000 lines a second, for
    // longer than the run.
    std::string paced;
    for (int i = 0; i < static_cast<int>(seconds * 100) + 200; i++) {
      paced += "flood 50 100\nsleep 10\n";
    }
    std::string script =
        load == Load::kFlood
            ? writeScript("endless-flood", "flood 1000000000000 100\n")
            : writeScript("paced-flood", paced);
    sendAll(control.fd.get(), startRequest(2, script));
    if (!control.reader.waitFor(idPrefix(2))) die("no answer to start");
    // Leaves: it would have to read the flood too.
  }
  std::vector<std::vector<double>> samples(kClients);
  std::vector<char> dropped(kClients, 0);
  Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  std::atomic<long> churned{0};
  if (load == Load::kChurn) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        // Connected and closed at once; a refusal counts for nothing.
        if (quorvel::platform::ConnectUnix(t.socket).ok()) churned++;
      }
    });
  }
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&, i] {
      Client& c = *cs[static_cast<size_t>(i)];
      long id = 1000000L * (i + 1);
      while (Clock::now() < until) {
        id++;
        Clock::time_point t0 = Clock::now();
        sendAll(c.fd.get(), request(id, "status"));
        if (!c.reader.waitFor(idPrefix(id))) {
          dropped[static_cast<size_t>(i)] = 1;
          break;
        }
        samples[static_cast<size_t>(i)].push_back(msSince(t0) * 1000);
      }
      // Keep reading until every client is done: a relay that waits for
      // its slowest client would otherwise hold up the others' answers.
      finished.fetch_add(1);
      std::vector<char> sink(64 << 10);
      while (finished.load() < kClients) {
        struct pollfd p = {c.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 &&
            ::read(c.fd.get(), sink.data(), sink.size()) <= 0) {
          ::usleep(1000);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  LatencyOutcome out;
  out.churned = churned.load();
  for (int i = 0; i < kClients; i++) {
    out.us.insert(out.us.end(), samples[static_cast<size_t>(i)].begin(),
                  samples[static_cast<size_t>(i)].end());
    out.dropped += dropped[static_cast<size_t>(i)];
  }
  std::sort(out.us.begin(), out.us.end());
  return out;
}

void latency(const Settings& s, const Target& helper, const Target& floor) {
  printf("\n## Status round trip, 20 clients (microseconds)\n");
  printf("%-7s %-6s | %9s %9s %9s | %8s %7s %8s\n", "target", "load", "p50",
         "p99", "max", "requests", "dropped", "churned");
  std::map<std::string, double> p99;
  for (Load load : {Load::kNone, Load::kPaced, Load::kFlood, Load::kChurn}) {
    for (const Target* t : {&helper, &floor}) {
      std::vector<double> p50s, p99s, maxs, counts, churns;
      int dropped = 0;
      for (int run = 0; run < s.runs; run++) {
        LatencyOutcome o =
            runLatency(*t, load, load == Load::kNone ? 1.0 : 2.0);
        p50s.push_back(quantile(o.us, 0.5));
        p99s.push_back(quantile(o.us, 0.99));
        maxs.push_back(o.us.empty() ? 0 : o.us.back());
        counts.push_back(static_cast<double>(o.us.size()));
        churns.push_back(static_cast<double>(o.churned));
        dropped += o.dropped;
      }
      p99[t->name + "+" + loadName(load)] = median(p99s);
      printf("%-7s %-6s | %9.0f %9.0f %9.0f | %8.0f %7d %8.0f\n",
             t->name.c_str(), loadName(load), median(p50s), median(p99s),
             median(maxs), median(counts), dropped, median(churns));
      fflush(stdout);
    }
  }
  printf(
      "p99 helper/floor: %.2f quiet, %.2f at 5,000 lines/s, %.2f under a "
      "flood, %.2f beside a connect-and-close loop\n",
      p99["helper+none"] / p99["floor+none"],
      p99["helper+5k/s"] / p99["floor+5k/s"],
      p99["helper+flood"] / p99["floor+flood"],
      p99["helper+churn"] / p99["floor+churn"]);
  printf(
      "(medians of %d runs; requests: round trips per run; dropped: "
      "clients ended by the target, all runs; churned: connections another "
      "client made and closed at once meanwhile, per run)\n",
      s.runs);
}

// ---------------------------------------------------------------------- idle

void idle(const Settings& s, const Target& helper, const Target& floor) {
  constexpr int kIdle = 1000;
  printf("\n## Idle clients (%d connected, each answered once)\n", kIdle);
  printf("%-7s | %9s %9s | %8s %8s | %12s\n", "target", "rss0 KiB", "rss1 KiB",
         "threads0", "threads1", "KiB/client");
  for (const Target* t : {&helper, &floor}) {
    std::vector<double> rss0, rss1, thr0, thr1;
    for (int run = 0; run < s.runs; run++) {
      Daemon d(*t);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto [r0, n0] = d.rssAndThreads();
      std::vector<std::unique_ptr<Client>> cs;
      for (int i = 0; i < kIdle; i++)
        cs.push_back(std::make_unique<Client>(*t, 4096));
      for (auto& c : cs) c->handshake();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto [r1, n1] = d.rssAndThreads();
      rss0.push_back(static_cast<double>(r0));
      rss1.push_back(static_cast<double>(r1));
      thr0.push_back(static_cast<double>(n0));
      thr1.push_back(static_cast<double>(n1));
    }
    printf("%-7s | %9.0f %9.0f | %8.0f %8.0f | %12.1f\n", t->name.c_str(),
           median(rss0), median(rss1), median(thr0), median(thr1),
           (median(rss1) - median(rss0)) / kIdle);
    fflush(stdout);
  }
}

// ---------------------------------------------------------------------- stop

void stop(const Settings& s, const Target& helper, const Target& floor) {
  constexpr int kStops = 10;
  printf("\n## Stop: request to response, engine ends on SIGTERM (ms)\n");
  printf("%-7s | %8s %8s %8s\n", "target", "median", "p90", "max");
  std::string script = writeScript("wait", "out ready\npause\n");
  std::map<std::string, double> med;
  for (const Target* t : {&helper, &floor}) {
    std::vector<double> ms;
    for (int run = 0; run < s.runs; run++) {
      Daemon d(*t);
      Client c(*t);
      c.handshake();
      long id = 10;
      for (int i = 0; i < kStops; i++) {
        sendAll(c.fd.get(), startRequest(++id, script));
        if (!c.reader.waitFor(
                R"({"method":"log","params":{"level":"info","message":"ready"})")) {
          die("engine did not start");
        }
        Clock::time_point t0 = Clock::now();
        sendAll(c.fd.get(), request(++id, "stop"));
        if (!c.reader.waitFor(idPrefix(id))) die("no answer to stop");
        ms.push_back(msSince(t0));
      }
    }
    med[t->name] = median(ms);
    std::sort(ms.begin(), ms.end());
    printf("%-7s | %8.3f %8.3f %8.3f\n", t->name.c_str(), median(ms),
           quantile(ms, 0.9), ms.back());
    fflush(stdout);
  }
  printf("median ratio helper/floor: %.2f (%d stops per run)\n",
         med["helper"] / med["floor"], kStops);

  // "stop" on a fresh connection while the engine floods: what a user who
  // runs "quorvelctl stop" then waits for. The engine ends at once on
  // SIGTERM; the answer must come well within the stop grace (5 s).
  printf("\n## Stop on a fresh connection while the engine floods (ms)\n");
  printf("%-7s | %8s %8s %8s | %7s\n", "target", "median", "p90", "max",
         "dropped");
  std::string flood = writeScript("stop-flood", "flood 1000000000000 100\n");
  for (const Target* t : {&helper, &floor}) {
    std::vector<double> ms;
    int dropped = 0;
    for (int run = 0; run < s.runs; run++) {
      Daemon d(*t);
      long id = 100;
      for (int i = 0; i < kStops; i++) {
        {
          // Starts the flood and leaves: it would have to read it.
          Client starter(*t);
          sendAll(starter.fd.get(), startRequest(++id, flood));
          if (!starter.reader.waitFor(idPrefix(id))) die("no answer to start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Client c(*t);
        Clock::time_point t0 = Clock::now();
        sendAll(c.fd.get(), request(++id, "stop"));
        if (!c.reader.waitFor(idPrefix(id))) {
          dropped++;  // the helper let it go as one that does not read
          continue;
        }
        ms.push_back(msSince(t0));
      }
    }
    std::sort(ms.begin(), ms.end());
    printf("%-7s | %8.3f %8.3f %8.3f | %7d\n", t->name.c_str(), median(ms),
           quantile(ms, 0.9), ms.empty() ? 0 : ms.back(), dropped);
    fflush(stdout);
  }
}

// ------------------------------------------------------------------- startup

void startup(const Settings& s, const Target& helper, const Target& floor) {
  printf("\n## Start-up: process start to socket accepting (ms)\n");
  printf("%-24s | %8s %8s\n", "what", "median", "max");
  auto row = [](const std::string& what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    printf("%-24s | %8.2f %8.2f\n", what.c_str(), median(v), v.back());
    fflush(stdout);
  };
  for (const Target* t : {&helper, &floor}) {
    std::vector<double> ms;
    for (int run = 0; run < s.runs; run++) {
      Daemon d(*t);
      ms.push_back(d.startupMs);
    }
    row(t->name, ms);
  }
  // What the clean-up runs when no state file exists: one process listing.
  std::vector<double> tool;
  for (int run = 0; run < s.runs; run++) {
    Clock::time_point t0 = Clock::now();
    (void)quorvel::platform::RunTool("/usr/bin/pgrep",
                                     {"-x", "-U", "0", "tarnix"});
    tool.push_back(msSince(t0));
  }
  row("pgrep -x -U 0 tarnix", tool);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      s.runs = std::max(1, atoi(argv[++i]));
    } else if (a == "--scale" && i + 1 < argc) {
      s.scale = atof(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      s.only = argv[++i];
    } else if (a == "--helper" && i + 1 < argc) {
      s.helperBin = argv[++i];
    } else {
      fprintf(stderr,
              "usage: %s [--runs N] [--scale F] "
              "[--only throughput,latency,idle,stop,startup] "
              "[--helper PATH]\n",
              argv[0]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // A thousand idle clients need descriptors here and in the targets, which
  // inherit the limit.
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::mkdir(BENCH_DIR, 0755);

  const Target helper{"helper", {s.helperBin}, HELPER_SOCKET, HELPER_STATE};
  const std::string floorSocket = std::string(BENCH_DIR) + "/floor.sock";
  const Target floor{"floor", {RELAY_BIN, floorSocket}, floorSocket, ""};

  printf(
      "# End-to-end: quorvel-helper next to the floor (minimal relay), %d "
      "runs each"
      "\n",
      s.runs);
  throughput(s, helper, floor);
  if (s.wants("latency")) latency(s, helper, floor);
  if (s.wants("idle")) idle(s, helper, floor);
  if (s.wants("stop")) stop(s, helper, floor);
  if (s.wants("startup")) startup(s, helper, floor);
  if (faultSeen) {
    fprintf(stderr, "FAULT: a client lost, reordered or garbled a line\n");
    return 1;
  }
  return 0;
}
