#include "internal/testing/processes.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "internal/platform/spawn.h"
#include "internal/testing/temp_dir.h"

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

}  // namespace quorvel::testing
