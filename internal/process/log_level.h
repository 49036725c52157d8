// LogLevel and LogLine: how the engine side hands its messages to a receiver.
//
// The Manager tags each message with a level: kInfo for a line of the
// engine's standard output, for its exit notice and for the notice of a
// restart to come ("Restarting tarnix in ..."); kError for a line of its
// standard error and for the restart notices of failure ("Failed to restart
// tarnix: ...", "Not restarting tarnix: ..."); kWarn for the notice before
// SIGKILL. On the wire the level is the text LevelName gives.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::process {

enum class LogLevel : uint8_t { kInfo, kError, kWarn };

constexpr std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warn";
  }
  return "info";
}

// One message. The text is borrowed: valid only while the call that hands
// it over runs.
struct LogLine {
  LogLevel level = LogLevel::kInfo;
  std::string_view message;
};

}  // namespace quorvel::process
