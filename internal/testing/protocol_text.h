// Request and answer lines of the control protocol, spelled out as bytes
// so that tests compare what goes over the wire. Header only, so that the
// fuzz targets use the same text (StartLine's default engine needs the
// library).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"
#include "internal/testing/engine.h"

namespace quorvel::testing {

// The answer to a line that does not decode, without its line feed.
inline constexpr char kInvalid[] =
    R"({"error":{"code":-32600,"message":"Invalid JSON"}})";

// The "version" result object, with this build's version and identity.
inline std::string VersionResult() {
  return std::string(R"({"version":")") + protocol::kHelperVersion +
         R"(","protocol":1,"build":")" + protocol::kHelperBuild + R"("})";
}

// A "version" request line, with its line feed.
inline std::string VersionLine(int64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"version"})" + "\n";
}

// The answer to VersionLine(id), without its line feed.
inline std::string VersionAnswer(int64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":)" + VersionResult() +
         "}";
}

// A "start" request line with its line feed, for configPath and tarnixPath
// as they are (neither may need escaping); by default the stand-in engine.
inline std::string StartLine(int64_t id, const std::string& configPath,
                             const std::string& tarnixPath = EnginePath()) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"start","params":{"tarnixPath":")" + tarnixPath +
         R"(","configPath":")" + configPath + "\"}}\n";
}

// A "log" notification line without its line feed; message as it travels
// (escaped).
inline std::string LogLine(std::string_view level, std::string_view message) {
  return R"({"method":"log","params":{"level":")" + std::string(level) +
         R"(","message":")" + std::string(message) + "\"}}";
}

}  // namespace quorvel::testing
