#include "internal/testing/processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/spawn.h"
#include "internal/testing/temp_dir.h"

// The environment, which POSIX leaves to the program to declare.
extern "C" char** environ;

namespace quorvel::testing {

std::vector<int> OpenFds() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; fd++) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

bool ProcessRunning(long pid) {
  if (pid < 1) return false;
  // Signal 0 only checks that the process exists (EPERM: it does, as
  // someone else's).
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // Linux: the state is the field after the parenthesised name.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.empty()) {
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ||
           stat[close + 2] != 'Z';
  }
  // No /proc (macOS), or it ended just now: ask ps, which fails for a pid
  // that names no process.
  auto ps =
      platform::RunTool("/bin/ps", {"-o", "stat=", "-p", std::to_string(pid)});
  if (!ps.ok() || ps->exitStatus != 0) return false;
  return ps->out.find('Z') == std::string::npos;
}

pid_t SpawnLogged(const std::vector<std::string>& argv,
                  const std::string& logPath,
                  const std::vector<std::string>& env, bool closedStreams) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& add : env) {
      replaced |= entry.substr(0, entry.find('=') + 1) ==
                  std::string_view(add).substr(0, add.find('=') + 1);
    }
    if (!replaced) envText.emplace_back(entry);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (closedStreams) {
      for (int fd = 0; fd <= 2; fd++) close(fd);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int nullfd = open("/dev/null", O_RDONLY);
    dup2(nullfd, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

int FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

}  // namespace quorvel::testing
