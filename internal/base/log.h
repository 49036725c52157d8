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

// Text from outside the helper (a client's paths), made safe to put in a log
// line: the result holds no line break or other control character, so it
// can neither end the line early nor forge another one, and it maps back to
// exactly one input. Printable ASCII stays as it is, except the backslash,
// which becomes "\\". Each of the following bytes becomes "\x" and two
// lowercase hexadecimal digits: the bytes below 0x20 and 0x7F; every byte
// that is not part of a valid UTF-8 sequence; and the bytes of the UTF-8
// sequences of the C1 controls (U+0080 to U+009F), the line and paragraph
// separators (U+2028, U+2029) and the characters that reorder text on
// display (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069). Every other
// valid UTF-8 sequence stays as it is. quorvelctl prints what the helper
// passes on (paths, engine lines, error wording) through it too, so that
// the same text is safe on a terminal: change it with both readers in mind.
std::string EscapeForLog(std::string_view text);

// Redirects the log to another descriptor (tests); -1 restores stderr.
// The caller keeps ownership of fd and must keep it open while logging.
void SetLogFdForTesting(int fd);

}  // namespace quorvel::base

#define QLOG(...) ::quorvel::base::Logf(__FILE__, __LINE__, __VA_ARGS__)
