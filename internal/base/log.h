// The daemon log: one process-wide logger writing to standard error.
//
// Each line reads "YYYY/MM/DD HH:MM:SS file.cc:LINE: message\n" in local
// time, with the base name of the source file that holds the logging
// statement. A line feed is added unless the message ends in one. Each line
// leaves in a single write(2), so lines from different threads never
// interleave. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::base {

// Formats one log line for the given source position and message. Exposed
// so tests can check the format without capturing stderr.
std::string FormatLogLine(std::string_view file, int line,
                          std::string_view message);

// Writes one formatted line to the log's descriptor.
void LogLine(std::string_view file, int line, std::string_view message);

// printf-style logging; prefer the QLOG macro, which fills in the position.
void Logf(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Redirects the log to another descriptor (tests); -1 restores stderr.
// The caller keeps ownership of fd and must keep it open while logging.
void SetLogFdForTesting(int fd);

}  // namespace quorvel::base

#define QLOG(...) ::quorvel::base::Logf(__FILE__, __LINE__, __VA_ARGS__)
