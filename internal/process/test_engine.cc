#include "internal/process/test_engine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/spawn.h"

namespace quorvel::process::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/quorvel-test-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content,
                           unsigned mode) const {
  std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // The temporary stream is already closed here; chmod applies the exact mode despite the umask or
  // an existing file's mode.
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string EnginePath() { return QUORVEL_TEST_ENGINE; }

std::string EngineLink(const TempDir& dir, const std::string& name) {
  std::string p = dir.path() + "/" + name;
  std::filesystem::create_symlink(EnginePath(), p);
  return p;
}

std::vector<int> OpenFds() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; fd++) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

bool ProcessEnded(long pid) {
  auto ps =
      platform::RunTool("/bin/ps", {"-o", "stat=", "-p", std::to_string(pid)});
  if (!ps.ok() || ps->exitStatus != 0) return true;
  // A zombie is still listed by ps, with a state such as "Z+", so its exit status alone cannot
  // tell.
  return ps->out.find('Z') != std::string::npos;
}

}  // namespace quorvel::process::testing
