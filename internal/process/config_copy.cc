#include "internal/process/config_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/platform/files.h"

namespace quorvel::process {
namespace {

constexpr size_t kMaxExtension = 16;

// ".<ext>" for a last path component "<name>.<ext>" whose ext is 1 to
// kMaxExtension letters and digits; empty otherwise.
std::string_view plainExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = base.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtension) return {};
  const bool plain = std::all_of(ext.begin(), ext.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
  return plain ? base.substr(dot) : std::string_view();
}

}  // namespace

std::string ConfigCopyDir(const std::string& statePath) {
  return statePath + ".configs";
}

base::Result<ConfigCopy> ConfigCopy::Write(const std::string& dir,
                                           std::string_view bytes,
                                           std::string_view clientPath) {
  if (base::Error err = platform::MakePrivateDir(dir); !err.ok()) return err;
  auto path = platform::WriteUniqueFile(
      dir, "config-", plainExtension(clientPath), bytes, 0600);
  if (!path.ok()) return path.error();
  return ConfigCopy(std::move(path.value()));
}

ConfigCopy::ConfigCopy(ConfigCopy&& other) noexcept
    : file(std::exchange(other.file, {})) {}

ConfigCopy& ConfigCopy::operator=(ConfigCopy&& other) noexcept {
  if (this != &other) {
    Remove();
    file = std::exchange(other.file, {});
  }
  return *this;
}

void ConfigCopy::Remove() {
  if (file.empty()) return;
  ::unlink(file.c_str());
  file.clear();
}

base::Error SweepConfigCopies(const std::string& dir) {
  return platform::RemoveDirEntries(dir);
}

}  // namespace quorvel::process
