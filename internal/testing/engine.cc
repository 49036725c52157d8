#include "internal/testing/engine.h"

#include <filesystem>

namespace quorvel::testing {

std::string EnginePath() { return QUORVEL_TEST_ENGINE; }

std::string EngineLink(const std::string& dir, const std::string& name) {
  std::string p = dir + "/" + name;
  std::filesystem::create_symlink(EnginePath(), p);
  return p;
}

}  // namespace quorvel::testing
