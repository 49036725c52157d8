// The Manager's messages one at a time, for tests and benchmarks that look
// at each on its own: the Manager hands them over in batches of borrowed
// texts (process::LogBatchCallback). Header only, so that a benchmark uses
// it without the test library.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>

#include "internal/process/log_level.h"

namespace quorvel::testing {

// Receives one message: its level ("info", "error" or "warn") and its text,
// both owned.
using EachLineCallback =
    std::function<void(std::string level, std::string text)>;

// A batch receiver that calls each once per message of a batch, in order;
// empty when each is.
inline std::function<void(std::span<const process::LogLine>)> EachLine(
    EachLineCallback each) {
  if (!each) return nullptr;
  return [each = std::move(each)](std::span<const process::LogLine> batch) {
    for (const process::LogLine& line : batch) {
      each(std::string(process::LevelName(line.level)),
           std::string(line.message));
    }
  };
}

}  // namespace quorvel::testing
