#include "internal/testing/transcript.h"

#include <fstream>
#include <memory>
#include <mutex>

namespace quorvel::testing {
namespace {

std::mutex mu;
std::unique_ptr<std::ofstream> out;  // guarded by mu; the open transcript

}  // namespace

void StartTranscript(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  out =
      std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
}

void RecordLine(bool sent, std::string_view line) {
  std::lock_guard<std::mutex> lock(mu);
  if (out == nullptr) return;
  *out << (sent ? "> " : "< ") << line << '\n';
  out->flush();
}

void StopTranscript() {
  std::lock_guard<std::mutex> lock(mu);
  out.reset();
}

}  // namespace quorvel::testing
