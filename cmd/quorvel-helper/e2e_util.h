// The fixture of the tests that run the real quorvel-helper process (the
// quorvel-helper-e2e build, whose paths lie under E2E_DIR), and a look at
// the helper's usage through /proc. Starting and waiting for processes, and
// the rest, come from the test support library (internal/testing).
//
// E2E_DIR lies in the build tree, which other users may be unable to enter
// (a checkout under a private directory). So each test makes E2E_DIR a
// symbolic link to a fresh directory of its own under /tmp, mode 0755, and a
// test acting as another user reaches what it needs there by its real path.
// The helper makes the directory of its socket and state file itself.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/platform/socket.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/processes.h"
#include "internal/testing/temp_dir.h"

namespace quorvel::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using testing::LogMessages;
using testing::ProcessRunning;
using testing::ReadFile;

inline const std::string kDir = E2E_DIR;
inline const std::string kRunDir = kDir + "/run";
inline const std::string kSocket = kRunDir + "/helper.sock";
inline const std::string kState = kRunDir + "/helper.state";
inline const std::string kLog = kDir + "/helper.log";

using testing::SpawnLogged;
using testing::WaitExit;

// How many daemon log messages in log begin with prefix.
inline size_t countMessages(const std::string& log, const std::string& prefix) {
  size_t n = 0;
  for (const auto& m : LogMessages(log)) n += m.rfind(prefix, 0) == 0;
  return n;
}

// What /proc shows of a running process: its open descriptors, its
// threads and its resident memory. All -1 when pid cannot be looked at.
struct Usage {
  long fds = -1;
  long threads = -1;
  long rssKb = -1;
};

inline Usage usageOf(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  long fds = 0;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    fds++;
  }
  if (!ec) u.fds = fds;
  std::istringstream status(ReadFile(dir + "/status"));
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("Threads:", 0) == 0) u.threads = std::atol(l.c_str() + 8);
    if (l.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(l.c_str() + 6);
  }
  return u;
}

// A test that runs the helper (HELPER_BIN): a fresh directory for its paths
// (see above), and the helper killed at the end if the test left it running.
class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kDir);  // a link from an earlier test
    ASSERT_FALSE(real.path().empty());
    realDir = real.path();
    ASSERT_EQ(chmod(realDir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(realDir.c_str(), kDir.c_str()), 0);
  }
  void TearDown() override {
    if (helper > 0) {
      kill(helper, SIGKILL);
      waitpid(helper, nullptr, 0);
      helper = -1;
    }
    if (!realDir.empty()) std::filesystem::remove(kDir);
  }

  // The real path of path under kDir: reachable for every user.
  std::string reachable(const std::string& path) const {
    return realDir + path.substr(kDir.size());
  }

  // A copy of the executable bin that every user may run.
  std::string reachableCopy(const std::string& bin) const {
    const std::string copy =
        realDir + "/bin/" + std::filesystem::path(bin).filename().string();
    std::filesystem::create_directories(realDir + "/bin");
    std::filesystem::copy_file(
        bin, copy, std::filesystem::copy_options::overwrite_existing);
    chmod((realDir + "/bin").c_str(), 0755);
    chmod(copy.c_str(), 0755);
    return copy;
  }

  // Starts the helper and waits until it accepts connections.
  void startHelper(const std::vector<std::string>& env = {}) {
    helper = SpawnLogged({HELPER_BIN}, kLog, env);
    ASSERT_TRUE(
        Eventually([] { return platform::ConnectUnix(kSocket).ok(); }, 10s))
        << ReadFile(kLog);
  }

  pid_t helper = -1;
  testing::TempDir real;  // what kDir links to, removed after the test
  std::string realDir;    // its path, once linked
};

}  // namespace quorvel::e2e
