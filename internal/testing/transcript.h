// A record of the protocol lines a test sends and receives, for the check
// of every line against the protocol's schema (docs/protocol/schema.json).
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testing {

// Starts recording to path (truncated): "> " and a line sent, or "< " and a
// line received, one a line. Thread-safe, as are the others.
void StartTranscript(const std::string& path);

// Records one line while a transcript is open; does nothing otherwise.
// Fits LineClient::SetObserver.
void RecordLine(bool sent, std::string_view line);

// Stops recording and closes the file.
void StopTranscript();

}  // namespace quorvel::testing
