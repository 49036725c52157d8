#include "internal/testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>  // mkdtemp on macOS (stdlib.h on Linux)

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/quorvel-test-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir = tmpl;
}

TempDir::~TempDir() {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content,
                           unsigned mode) const {
  return WriteFile(dir + "/" + name, content, mode);
}

std::string WriteFile(const std::string& path, std::string_view content,
                      unsigned mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvel::testing
