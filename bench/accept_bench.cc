// What one user's connect-and-close loop costs everyone else: the round
// trip of another client's "status" (connect, ask, answer, close) against
// an in-process server, while 8 processes of another user (nobody) connect
// and close in a loop, each either refused (that user already holds its
// share of connections) or accepted (it does not). Prints the median and
// 90th percentile of each load. Needs root, to connect as another user.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/process/manager.h"
#include "internal/server/server.h"

namespace quorvel::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoopers = 8;
constexpr int kRoundTrips = 400;

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child running as user: holds `hold` connections, then (when loop)
// connects and closes until killed.
pid_t child(const std::string& path, uid_t uid, gid_t gid, int hold,
            bool loop) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  std::vector<int> held;
  for (int i = 0; i < hold; i++) held.push_back(connectTo(path));
  for (;;) {
    if (!loop) {
      ::pause();
      continue;
    }
    int fd = connectTo(path);
    if (fd >= 0) ::close(fd);
  }
}

// Milliseconds of each of kRoundTrips status round trips, as root.
std::vector<double> roundTrips(const std::string& path) {
  const std::string line = R"({"id":1,"method":"status"})"
                           "\n";
  std::vector<double> ms;
  for (int i = 0; i < kRoundTrips; i++) {
    const auto t0 = Clock::now();
    int fd = connectTo(path);
    if (fd < 0) continue;
    (void)::write(fd, line.data(), line.size());
    char buf[512];
    std::string got;
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void report(const char* load, const std::vector<double>& ms) {
  if (ms.empty()) return;
  std::printf("%-40s median %7.3f ms   p90 %7.3f ms   (%zu round trips)\n",
              load, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.size());
}

int run() {
  if (::geteuid() != 0) {
    std::printf("accept bench: needs root (connects as another user)\n");
    return 0;
  }
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return 1;
  char tmpl[] = "/tmp/quorvel-accept-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  const std::string path = dir + "/s";
  // The daemon log goes nowhere: what it writes is not what is timed.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::SetLogFdForTesting(devnull);

  auto manager = process::NewManager(dir + "/state");
  Options opts;
  opts.socketPath = path;
  auto server = New(*manager, opts);
  if (!server->Start().ok()) return 1;

  report("idle", roundTrips(path));
  for (bool refused : {true, false}) {
    std::vector<pid_t> kids;
    // The holder takes the user's whole share, so that every connection
    // of the loops is refused.
    if (refused) {
      kids.push_back(child(path, nobody->pw_uid, nobody->pw_gid,
                           static_cast<int>(kMaxClientsPerUser), false));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int i = 0; i < kLoopers; i++) {
      kids.push_back(child(path, nobody->pw_uid, nobody->pw_gid, 0, true));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    report(refused ? "8 loops of a user at its share (refused)"
                   : "8 loops of a user under its share",
           roundTrips(path));
    for (pid_t k : kids) ::kill(k, SIGKILL);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  server->Stop();
  server.reset();
  base::SetLogFdForTesting(-1);
  ::close(devnull);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace quorvel::server

int main() { return quorvel::server::run(); }
