#include "internal/testing/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "internal/platform/fd.h"

namespace quorvel::testing {
namespace {

std::mutex mu;
// The open transcript, guarded by mu. Close-on-exec, as every descriptor:
// the helper and tools the tests start must not inherit it.
platform::UniqueFd out;

}  // namespace

void StartTranscript(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  out = platform::UniqueFd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

void RecordLine(bool sent, std::string_view line) {
  std::lock_guard<std::mutex> lock(mu);
  if (!out) return;
  std::string record = sent ? "> " : "< ";
  record += line;
  record += '\n';
  std::string_view left = record;
  while (!left.empty()) {
    ssize_t n = ::write(out.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

void StopTranscript() {
  std::lock_guard<std::mutex> lock(mu);
  out.Reset();
}

}  // namespace quorvel::testing
