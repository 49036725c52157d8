// A stand-in engine for the tests and benchmarks. It is started as
//   <path> run --disable-color -c <script>
// and runs the script, one command per line ("#" starts a comment line):
//
//   out TEXT / err TEXT      TEXT and a line feed to stdout / stderr
//   rawout TEXT / rawerr TEXT  TEXT alone
//                            (TEXT understands \n \r \t \\ and \xHH)
//   bytes out|err N C        N copies of the character C, no line feed
//   flood N LEN              N lines of LEN bytes each (line feed included)
//                            to stdout, in large writes
//   seqflood N LEN [escapes] the same, each line starting with its number
//                            (0 to N-1, ten digits) and a blank; with
//                            "escapes" the rest of each line is the
//                            escape-heavy text of testdata/escape_heavy.h
//   seqpace N LEN RATE [PER] the numbered lines of seqflood, at RATE lines a
//                            second, PER (5) lines to a write, as an engine
//                            at its ordinary pace prints: each write is due
//                            at its place on the clock, and one that is late
//                            follows the last at once, so the rate holds
//   report                   prints argc, every argv, pid, pgid, sid, the open
//                            descriptors, what stdin/stdout/stderr are, the
//                            working directory, $QUORVEL_TEST_MARK, the
//                            blocked signals and the signals whose
//                            disposition is not the default
//   term MODE                SIGTERM disposition: default, ignore, report
//                            (print "got SIGTERM <pid>" and keep running)
//                            or report-exit (print it, then exit)
//   sigpipe MODE             SIGPIPE disposition: default or ignore (then
//                            writes to a pipe nobody reads just fail)
//   child MODE               fork a child in our group that sets term MODE,
//                            prints "child <pid>" and waits forever
//   childlisten PORT MODE    fork a child in our group that sets term MODE
//                            and listens on 127.0.0.1:PORT (a resource a
//                            restart needs, as a VPN engine's tunnel
//                            device is); then print "child <pid> listening
//                            PORT", or, when the port is taken, "listen
//                            failed: <why>" to stderr and exit 1
//   exec PROGRAM ARGS...     replace ourselves with PROGRAM (an absolute
//                            path), as a wrapper script's exec does
//   linger MS                fork a child that leaves our group and session,
//                            keeps stdout/stderr open, prints
//                            "linger <pid>", then sleeps MS and exits
//   closepipes               close stdout and stderr, keep running
//   waitfile PATH            wait until PATH exists
//   catconfig                open the config file (-c) again and print
//                            each of its lines as "config: LINE"
//   sleep MS                 sleep
//   pause                    wait forever (until a signal ends us)
//   exit CODE                exit now
//
// The end of the script exits with status 0.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testdata/escape_heavy.h"

namespace {

void writeAll(int fd, std::string_view s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string unescape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
    }
  }
  return out;
}

void sleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void waitForever() {
  while (true) pause();
}

void onTermReport(int) {
  char buf[64];
  int n =
      snprintf(buf, sizeof buf, "got SIGTERM %d\n", static_cast<int>(getpid()));
  if (n > 0) (void)!write(STDOUT_FILENO, buf, static_cast<size_t>(n));
}

void onTermReportExit(int sig) {
  onTermReport(sig);
  _exit(0);
}

void setTerm(const std::string& mode) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  if (mode == "ignore") {
    sa.sa_handler = SIG_IGN;
  } else if (mode == "report") {
    sa.sa_handler = onTermReport;
  } else if (mode == "report-exit") {
    sa.sa_handler = onTermReportExit;
  } else {
    sa.sa_handler = SIG_DFL;
  }
  sigaction(SIGTERM, &sa, nullptr);
}

std::string openFds() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd != dirfd(d)) fds.push_back(fd);
    }
    closedir(d);
  } else {
    for (int fd = 0; fd < 1024; fd++) {
      if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    }
  }
  std::sort(fds.begin(), fds.end());
  std::string s;
  for (int fd : fds) {
    if (!s.empty()) s += ',';
    s += std::to_string(fd);
  }
  return s;
}

void report(int argc, char** argv) {
  std::string r = "argc " + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; i++) {
    r += "argv " + std::to_string(i) + " " + argv[i] + "\n";
  }
  r += "pid " + std::to_string(getpid()) + "\n";
  r += "pgid " + std::to_string(getpgrp()) + "\n";
  r += "sid " + std::to_string(getsid(0)) + "\n";
  r += "fds " + openFds() + "\n";
  struct stat devNull, st;
  stat("/dev/null", &devNull);
  for (int fd = 0; fd < 3; fd++) {
    std::string kind = "other";
    if (fstat(fd, &st) != 0) {
      kind = "closed";
    } else if (st.st_dev == devNull.st_dev && st.st_ino == devNull.st_ino) {
      kind = "null";
    } else if (S_ISFIFO(st.st_mode)) {
      kind = "pipe";
    }
    r += "stream " + std::to_string(fd) + " " + kind + "\n";
  }
  char cwd[4096];
  r += std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  const char* mark = getenv("QUORVEL_TEST_MARK");
  r += std::string("mark ") + (mark ? mark : "") + "\n";
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string b, nd;
  for (int s = 1; s < NSIG; s++) {
    if (sigismember(&blocked, s) == 1) {
      b += ' ';
      b += std::to_string(s);
    }
    struct sigaction sa;
    if (s == SIGKILL || s == SIGSTOP || sigaction(s, nullptr, &sa) != 0) {
      continue;
    }
    if (sa.sa_handler != SIG_DFL) {
      nd += ' ';
      nd += std::to_string(s);
    }
  }
  r += "blocked" + b + "\n";
  r += "nondefault" + nd + "\n";
  writeAll(STDOUT_FILENO, r);
}

// Forks a child that listens on 127.0.0.1:port and waits forever; reports
// on stdout once it listens, or exits 1 when the port is taken.
void listenInChild(int port, const std::string& termMode) {
  int ready[2];
  if (pipe(ready) != 0) _exit(2);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    setTerm(termMode);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = 0;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s, 1) != 0) {
      err = errno != 0 ? errno : EIO;
    }
    (void)!write(ready[1], &err, sizeof err);
    close(ready[1]);
    if (err != 0) _exit(1);
    waitForever();
  }
  close(ready[1]);
  int err = EIO;
  if (read(ready[0], &err, sizeof err) != sizeof err) err = EIO;
  close(ready[0]);
  if (err != 0) {
    writeAll(STDERR_FILENO,
             std::string("listen failed: ") + strerror(err) + "\n");
    exit(1);
  }
  writeAll(STDOUT_FILENO, "child " + std::to_string(child) + " listening " +
                              std::to_string(port) + "\n");
}

// Replaces the process with the program and arguments of a blank-separated
// command line.
[[noreturn]] void execProgram(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (!words.empty()) execv(argv[0], argv.data());
  writeAll(STDERR_FILENO,
           std::string("exec failed: ") + strerror(errno) + "\n");
  _exit(127);
}

void flood(long lines, long len) {
  std::string line(static_cast<size_t>(len - 1), 'f');
  line += '\n';
  long perChunk = std::max(1L, 65536 / len);
  std::string chunk;
  for (long i = 0; i < perChunk; i++) chunk += line;
  long done = 0;
  for (; done + perChunk <= lines; done += perChunk)
    writeAll(STDOUT_FILENO, chunk);
  for (; done < lines; done++) writeAll(STDOUT_FILENO, line);
}

// Writes lines numbered so that a reader can tell loss and reordering
// apart, perWrite at a time; before each write, calls pace(lines written).
template <typename Pace>
void numbered(long lines, long len, bool escapes, long perWrite, Pace pace) {
  len = std::max(len, 12L);
  std::string line(static_cast<size_t>(len - 1), 'f');
  if (escapes) {
    line.replace(11, std::string::npos,
                 quorvel::testdata::EscapeHeavyText(line.size() - 11));
  }
  line += '\n';
  std::string chunk;
  for (long i = 0; i < perWrite; i++) chunk += line;
  for (long done = 0; done < lines; done += perWrite) {
    long n = std::min(perWrite, lines - done);
    for (long i = 0; i < n; i++) {
      char digits[24];  // room for any long, though 10 digits are written
      snprintf(digits, sizeof digits, "%010ld ", done + i);
      memcpy(&chunk[static_cast<size_t>(i * len)], digits, 11);
    }
    pace(done);
    writeAll(STDOUT_FILENO,
             std::string_view(chunk).substr(0, static_cast<size_t>(n * len)));
  }
}

void seqflood(long lines, long len, bool escapes) {
  numbered(lines, len, escapes, std::max(1L, 65536 / std::max(len, 12L)),
           [](long) {});
}

void seqpace(long lines, long len, long rate, long perWrite) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  numbered(lines, len, false, perWrite, [&](long done) {
    // Line `done` is due done/rate seconds after the start.
    std::this_thread::sleep_until(
        start + std::chrono::nanoseconds(static_cast<long long>(done) *
                                         1000000000LL / rate));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s run --disable-color -c SCRIPT\n", argv[0]);
    return 2;
  }
  // Read whole and closed first, so the script adds no descriptor of its
  // own to what "report" sees.
  std::vector<std::string> lines;
  {
    std::ifstream script(argv[4]);
    if (!script) {
      fprintf(stderr, "cannot open %s\n", argv[4]);
      return 2;
    }
    std::string line;
    while (std::getline(script, line)) lines.push_back(line);
  }
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "out" || cmd == "err") {
      writeAll(cmd == "out" ? 1 : 2, unescape(arg) + "\n");
    } else if (cmd == "rawout" || cmd == "rawerr") {
      writeAll(cmd == "rawout" ? 1 : 2, unescape(arg));
    } else if (cmd == "bytes") {
      char stream[8], c;
      long n;
      if (sscanf(arg.c_str(), "%7s %ld %c", stream, &n, &c) == 3) {
        writeAll(strcmp(stream, "err") == 0 ? 2 : 1,
                 std::string(static_cast<size_t>(n), c));
      }
    } else if (cmd == "seqflood") {
      long n, len;
      char mix[16] = "";
      if (sscanf(arg.c_str(), "%ld %ld %15s", &n, &len, mix) >= 2) {
        seqflood(n, len, strcmp(mix, "escapes") == 0);
      }
    } else if (cmd == "seqpace") {
      long n, len, rate, per = 5;
      if (sscanf(arg.c_str(), "%ld %ld %ld %ld", &n, &len, &rate, &per) >= 3 &&
          rate > 0 && per > 0) {
        seqpace(n, len, rate, per);
      }
    } else if (cmd == "flood") {
      long n = 0, len = 0;
      if (sscanf(arg.c_str(), "%ld %ld", &n, &len) == 2 && len > 0) {
        flood(n, len);
      }
    } else if (cmd == "report") {
      report(argc, argv);
    } else if (cmd == "term") {
      setTerm(arg);
    } else if (cmd == "sigpipe") {
      signal(SIGPIPE, arg == "ignore" ? SIG_IGN : SIG_DFL);
    } else if (cmd == "child") {
      if (fork() == 0) {
        setTerm(arg);
        writeAll(STDOUT_FILENO, "child " + std::to_string(getpid()) + "\n");
        waitForever();
      }
    } else if (cmd == "childlisten") {
      char mode[32] = "default";
      int port = 0;
      if (sscanf(arg.c_str(), "%d %31s", &port, mode) < 1) return 2;
      listenInChild(port, mode);
    } else if (cmd == "exec") {
      execProgram(arg);
    } else if (cmd == "linger") {
      if (fork() == 0) {
        setsid();
        writeAll(STDOUT_FILENO, "linger " + std::to_string(getpid()) + "\n");
        sleepMs(atol(arg.c_str()));
        _exit(0);
      }
    } else if (cmd == "closepipes") {
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    } else if (cmd == "waitfile") {
      struct stat st;
      while (stat(arg.c_str(), &st) != 0) sleepMs(10);
    } else if (cmd == "catconfig") {
      // The config read again, now, each line as "config: LINE".
      std::ifstream again(argv[4]);
      std::string text;
      if (!again) writeAll(STDOUT_FILENO, "config: cannot open\n");
      while (std::getline(again, text)) {
        writeAll(STDOUT_FILENO, "config: " + text + "\n");
      }
    } else if (cmd == "sleep") {
      sleepMs(atol(arg.c_str()));
    } else if (cmd == "pause") {
      waitForever();
    } else if (cmd == "exit") {
      return atoi(arg.c_str());
    }
  }
  return 0;
}
